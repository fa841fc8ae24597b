#include "QVHTTP2Middler.h"

#include <utility>

QVHTTP2RequestProcessingResult QVHTTP2RequestProcessingResult::forwardWithBody(
    std::optional<std::vector<uint8_t>> body) {
    QVHTTP2RequestProcessingResult result;
    result.requestBody = std::move(body);
    return result;
}

QVHTTP2RequestProcessingResult QVHTTP2RequestProcessingResult::syntheticResponseWithHeader(
    std::shared_ptr<QVHTTPHeader> header, std::optional<std::vector<uint8_t>> body) {
    QVHTTP2RequestProcessingResult result;
    result.shouldSendSyntheticResponse = true;
    result.syntheticResponseHeader = std::move(header);
    result.syntheticResponseBody = std::move(body).value_or(std::vector<uint8_t>());
    return result;
}

QVHTTP2RequestProcessingResult QVHTTP2RequestProcessingResult::resetStream() {
    QVHTTP2RequestProcessingResult result;
    result.shouldResetStream = true;
    return result;
}

QVHTTP2ResponseProcessingResult QVHTTP2ResponseProcessingResult::forwardWithBody(
    std::optional<std::vector<uint8_t>> body) {
    QVHTTP2ResponseProcessingResult result;
    result.responseBody = std::move(body);
    return result;
}

QVHTTP2ResponseProcessingResult QVHTTP2ResponseProcessingResult::resetStream() {
    QVHTTP2ResponseProcessingResult result;
    result.shouldResetStream = true;
    return result;
}
