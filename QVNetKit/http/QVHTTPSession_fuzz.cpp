// One connection of the engine's HTTP server whose client sends anything:
// the session reads the head, then a body framed by Content-Length or
// chunked coding (chunk lines, extensions, trailers), against its size
// limits and the server's byte budget, hands the request to a handler and
// writes one response, or refuses. The first byte picks how the client's
// bytes arrive (odd: in pieces of the sizes the input names) and a small
// body limit (bit 1). Nothing crashes, every session ends, and a response
// is always one HTTP/1.1 status line and head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "QVHTTPSession.h"
#include "QVLogManager.h"
#include "ScriptedStreamSocket.h"

namespace {

class Handler : public QVHTTPSessionDelegate {
public:
    QVHTTPSessionResponse::Ptr responseMethod(
        const std::string& method, const std::string&,
        const std::optional<std::vector<uint8_t>>& body) override {
        return QVHTTPSessionResponse::initWithString(
            method + " " + std::to_string(body ? body->size() : 0), "text/plain");
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused request logs: kept out, the run stays fast.
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 256 * 1024) return 0;
    static const auto handler = std::make_shared<Handler>();
    auto socket = std::make_shared<ScriptedStreamSocket>(
        std::span(data + 1, size - 1),
        data[0] & 1 ? ScriptedStreamSocket::Pieces : ScriptedStreamSocket::Exact);
    auto session = QVHTTPSession::initWithSocket(socket);
    session->setDelegate(handler);
    if (data[0] & 2) {
        session->maxRequestBodySize = 4096;
        session->maxRequestHeaderSize = 1024;
    }
    session->open();
    socket->run();
    session->forceDisconnect();
    const auto written = socket->written();
    const std::string_view response(reinterpret_cast<const char*>(written.data()), written.size());
    if (!response.empty() && (response.rfind("HTTP/1.1 ", 0) != 0 ||
                              response.find("\r\n\r\n") == std::string_view::npos))
        std::abort();
    return 0;
}
