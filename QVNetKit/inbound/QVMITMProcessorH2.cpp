// HTTP/2 streams of an intercepted connection: each request and each final
// response arrives whole (or, past the hold limit, as its head and start)
// and is decided on its own; nothing here closes the connection.

#include "QVMITMProcessorImpl.h"

QVHTTP2RequestProcessingResult QVMITMProcessorImpl::processDecryptedH2ClientData(
    Bytes body, QVHTTPHeader& head, int32_t streamID, bool bodyComplete) {
    (void)head, (void)streamID;
    if (!bodyComplete) return QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
    return QVHTTP2RequestProcessingResult::forwardWithBody(std::move(body));
}

QVHTTP2ResponseProcessingResult QVMITMProcessorImpl::processDecryptedH2ServerData(
    Bytes body, QVHTTPHeader& head, int32_t streamID, bool bodyComplete) {
    (void)head, (void)streamID;
    if (!bodyComplete) return QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
    return QVHTTP2ResponseProcessingResult::forwardWithBody(std::move(body));
}
