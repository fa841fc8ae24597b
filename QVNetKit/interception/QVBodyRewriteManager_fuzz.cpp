// One body rewrite line applied by the manager to any body in any framing
// and coding. Input: byte 0 picks how the body is framed and coded (below),
// byte 1 the line's form; then the line's pattern part, a line feed, and the
// body. Coded forms are made from the body here, so that decoding reaches the
// line; the "as declared" forms hand the bytes over unchanged, so that
// broken, truncated and bombing streams reach the decoders.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "QVBodyRewriteManager.h"
#include "QVGZIPUtils.h"
#include "QVLogManager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelNone);
    // A looping program costs its deadline once per input.
    QVJQFilter::setRunLimits(0.2, 64 * 1024);
    QVBodyRewriteManager::sharedInstance().setMaxSize(16 * 1024);
    return 0;
}

namespace {

using Bytes = std::vector<uint8_t>;

std::string chunked(const Bytes& body, size_t piece) {
    std::string out;
    for (size_t i = 0; i < body.size(); i += piece) {
        const size_t n = std::min(piece, body.size() - i);
        char size[32];
        std::snprintf(size, sizeof size, "%zx;x=y\r\n", n);
        out += size;
        out.append(reinterpret_cast<const char*>(body.data() + i), n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 8 * 1024) return 0;
    const uint8_t framing = data[0], form = data[1];
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t lf = rest.find('\n');
    const std::string_view spec = rest.substr(0, lf);
    const std::string_view bodyText =
        lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);

    std::string text;
    switch (form % 4) {
        case 0: text = "^http://a/ response regex " + std::string(spec); break;
        case 1: text = "^http://a/ jsonpath-response jsonpath " + std::string(spec); break;
        case 2: text = "http-request-jq ^http://a/ " + std::string(spec); break;
        default: text = std::string(spec); break;
    }
    auto line = QVLine::createWithString<QVBodyRewrite>(text);
    if (!line) return 0;

    const Bytes plain(bodyText.begin(), bodyText.end());
    std::string fields;
    std::optional<Bytes> body;
    switch (framing % 9) {
        case 0: body = plain; break;
        case 1:
            fields = "Content-Encoding: gzip\r\n";
            body = QVGZIPUtils::gzippedData(plain);
            break;
        case 2:
            fields = "Content-Encoding: deflate\r\n";
            body = QVGZIPUtils::deflatedData(plain, (framing >> 4) & 1);
            break;
        case 3:
            fields = "Content-Encoding: gzip\r\n";  // as declared
            body = plain;
            break;
        case 4:
            fields = "Content-Encoding: deflate\r\n";  // as declared
            body = plain;
            break;
        case 5:
            fields = "Transfer-Encoding: chunked\r\n";  // as declared
            body = plain;
            break;
        case 6: {
            fields = "Transfer-Encoding: chunked\r\nTrailer: X\r\nContent-Encoding: gzip\r\n";
            auto gz = QVGZIPUtils::gzippedData(plain);
            if (gz) {
                const std::string framed = chunked(*gz, 1 + (framing >> 4));
                body = Bytes(framed.begin(), framed.end());
            }
            break;
        }
        case 7:
            fields = "Content-Encoding: br\r\n";
            body = plain;
            break;
        default:
            fields = "Content-Length: " + std::to_string(plain.size() + (framing >> 4)) + "\r\n";
            body = plain;
            break;
    }
    if (!body) return 0;
    auto head = QVHTTPHeader::initWithHeaderString("HTTP/1.1 200 OK\r\n" + fields + "\r\n", true);
    if (!head) return 0;
    auto out = QVBodyRewriteManager::sharedInstance().applyBodyRewrite(*line, *body, *head,
                                                                       nullptr);
    if (out && head->contentLength() != int64_t(out->size())) __builtin_trap();
    return 0;
}
