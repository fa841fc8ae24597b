// Fuzz target for the HTTP/1 parsers of outside input: the head model (request
// and response heads, written back and read again), the request stream
// scanner fed piece by piece as its owner would, the response reader in both
// modes, the raw-head utilities and the URL record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "QVHTTPHeader.h"
#include "QVHTTPResponse.h"
#include "QVHTTPStreamScanner.h"
#include "QVURL.h"
#include "http_head.h"

namespace {

void exerciseHead(std::span<const uint8_t> data, bool isResponse) {
    auto head = QVHTTPHeader::initWithHeaderData(data, isResponse);
    if (!head) return;
    (void)head->contentLength();
    (void)head->getConnection();
    (void)head->getTransferCoding();
    (void)head->getContentCoding();
    (void)head->acceptContentCoding(QVHTTPContentCodingGzip);
    (void)head->relativePath();
    (void)http_header_relative_target(*head);
    (void)http_absolute_url_for_header(*head, "https");
    std::string written = head->toString();
    auto again = QVHTTPHeader::initWithHeaderString(written, isResponse);
    if (again) (void)again->toString();
    head->removeProxyHeader();
    head->pipeliningModify();
    head->rewriteToRelativePath();
}

// Feeds the stream the way a session reads it: a head up to its blank line,
// framing lines up to CR LF, body pieces of at most `readCount` bytes.
void exerciseScanner(std::span<const uint8_t> data) {
    QVHTTPStreamScanner scanner;
    std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
    for (int steps = 0; steps < 10000 && !rest.empty(); ++steps) {
        size_t take = rest.size();
        if (scanner.nextAction == QVHTTPScanActionReadHeader) {
            auto end = rest.find("\r\n\r\n");
            if (end == std::string_view::npos) return;
            take = end + 4;
        } else if (scanner.nextAction == QVHTTPScanActionReadBody) {
            if (scanner.readCount > 0) {
                take = std::min<size_t>(take, size_t(scanner.readCount));
            } else if (!scanner.isConnect) {
                auto end = rest.find("\r\n");
                if (end == std::string_view::npos) return;
                take = end + 2;
            }
        } else {
            return;
        }
        std::vector<uint8_t> piece(rest.begin(), rest.begin() + long(take));
        rest.remove_prefix(take);
        if (!scanner.input(std::move(piece))) return;
    }
}

void exerciseResponseReader(std::span<const uint8_t> data, bool firstResponse) {
    QVHTTPResponse reader;
    reader.stopsAtFirstResponse = firstResponse;
    reader.answersHEAD = !data.empty() && (data[0] & 1);
    size_t step = data.empty() ? 1 : 1 + data[data.size() / 2] % 64;
    for (size_t off = 0; off < data.size(); off += step) {
        reader.addData(data.subspan(off, std::min(step, data.size() - off)));
        if (reader.firstResponseLength > step) __builtin_trap();
    }
    (void)reader.completed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    exerciseHead(bytes, false);
    exerciseHead(bytes, true);
    exerciseScanner(bytes);
    exerciseResponseReader(bytes, false);
    exerciseResponseReader(bytes, true);
    (void)http_force_connection_close(bytes);
    (void)http_strip_length_fields_for_bodyless_status(bytes, "HEAD");
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = QVURL::URLWithString(text)) {
        (void)http_url_path_with_query(*url);
        (void)url->filePath();
    }
    (void)QVHTTPURL::initWithUrl(text);
    return 0;
}
