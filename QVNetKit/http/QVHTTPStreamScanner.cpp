#include "QVHTTPStreamScanner.h"

#include <algorithm>
#include <cinttypes>

#include "QVHTTPText.h"
#include "QVUtils.h"

using namespace qv::detail;

namespace {

QVHTTPScanResult content(std::vector<uint8_t> data) {
    QVHTTPScanResult r;
    r.type = "content";
    r.content = std::move(data);
    return r;
}

bool isValidUTF8(const std::vector<uint8_t>& data) {
    return QVUtils::cleanUTF8(data).size() == data.size();
}

// RFC 9110 token characters.
bool isTokenChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What RFC 9112 refuses in a request head that the head model reads
// leniently, with the status that answers it; nullopt for a sound head. The
// head ends with its blank line.
std::optional<std::pair<std::string, int64_t>> headSyntaxError(std::string_view head) {
    auto refuse = [](std::string reason, int64_t code = 400) {
        return std::optional<std::pair<std::string, int64_t>>({std::move(reason), code});
    };
    for (size_t i = 0; i < head.size(); ++i) {
        bool lf = head[i] == '\n', cr = head[i] == '\r';
        if ((lf && (i == 0 || head[i - 1] != '\r')) ||
            (cr && (i + 1 == head.size() || head[i + 1] != '\n')))
            return refuse("bare CR or LF in the request head");
    }
    size_t end = head.find("\r\n");
    if (end == std::string_view::npos) return refuse("request line without CR LF");
    // request-line = method SP request-target SP HTTP-version
    std::string_view line = head.substr(0, end);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return refuse("malformed request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!isToken(method)) return refuse("malformed request method");
    if (target.empty()) return refuse("empty request target");
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f) return refuse("control character in the request target");
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return refuse("malformed HTTP version");
    if (version[5] != '1') return refuse("unsupported HTTP version", 505);
    // field-line = field-name ":" OWS field-value OWS
    size_t pos = end + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        std::string_view field = head.substr(pos, next - pos);
        pos = next + 2;
        if (field.empty()) break;  // the blank line that ends the head
        if (field[0] == ' ' || field[0] == '\t') return refuse("obsolete line folding");
        size_t colon = field.find(':');
        if (colon == std::string_view::npos) return refuse("field line without a colon");
        if (!isToken(field.substr(0, colon))) return refuse("malformed field name");
        for (unsigned char c : field.substr(colon + 1))
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return refuse("control character in a field value");
    }
    return std::nullopt;
}

// Framing that the field values make ambiguous (RFC 9112, sections 3.2 and 6).
std::optional<std::string> framingError(const QVHTTPHeader& head) {
    auto hosts = head.headersForKey("Host");
    if (hosts && hosts->size() > 1) return std::string("more than one Host field");
    if (!hosts && head.HTTPVersion == "HTTP/1.1" && !head.isConnect)
        return std::string("HTTP/1.1 request without a Host field");
    auto codings = head.headersForKey("Transfer-Encoding");
    if (!codings) return std::nullopt;
    if (head.hasHeaderKey("Content-Length"))
        return std::string("both Transfer-Encoding and Content-Length");
    if (head.HTTPVersion == "HTTP/1.0") return std::string("Transfer-Encoding in HTTP/1.0");
    std::vector<std::string> list;
    for (const auto& value : *codings) {
        std::string_view rest = value;
        while (true) {
            size_t comma = rest.find(',');
            std::string_view piece = httpTrimWhitespaceAndNewlines(rest.substr(0, comma));
            if (!piece.empty()) list.push_back(httpLowercased(piece.substr(0, piece.find(';'))));
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    if (list.empty() || list.back() != "chunked")
        return std::string("final transfer coding is not chunked");
    if (std::count(list.begin(), list.end(), "chunked") > 1)
        return std::string("chunked applied more than once");
    return std::nullopt;
}

}  // namespace

std::nullopt_t QVHTTPStreamScanner::fail(std::string reason, int64_t statusCode) {
    nextAction = QVHTTPScanActionError;
    lastErrorReason = std::move(reason);
    lastErrorStatusCode = statusCode;
    return std::nullopt;
}

bool QVHTTPStreamScanner::chunkedStream() const {
    return currentHeader && currentHeader->chunkedTransfer() && !isConnect;
}

std::optional<QVHTTPScanResult> QVHTTPStreamScanner::input(std::vector<uint8_t> data) {
    lastErrorReason.clear();
    lastErrorStatusCode = 0;
    requestBodyLengthOverflow = false;
    if (nextAction == QVHTTPScanActionReadBody) return bodyStep(std::move(data));
    if (nextAction == QVHTTPScanActionReadHeader) return headStep(std::move(data));
    return std::nullopt;
}

std::optional<QVHTTPScanResult> QVHTTPStreamScanner::headStep(std::vector<uint8_t> data) {
    if (auto error = headSyntaxError(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
        return fail("invalid HTTP header: " + error->first, error->second);
    auto head = QVHTTPHeader::initWithHeaderData(data, false);
    if (!head) return fail("invalid HTTP header");
    if (auto error = framingError(*head)) return fail("ambiguous HTTP framing: " + *error);

    bool later = currentHeader != nullptr;
    if (later && head->host != currentHeader->host) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "HTTP scanner host changed from %s to %s, continuing with new request",
                     QVLogManager::boundedString(currentHeader->host, 253).c_str(),
                     QVLogManager::boundedString(head->host, 253).c_str());
    }
    readingChunkData = false;
    readingChunkDataTerminator = false;
    readingChunkTrailer = false;
    chunkedMessageComplete = false;

    auto lengthRule = [&]() -> int64_t {
        return head->hasHeaderKey("Content-Length") ? head->contentLength() : 0;
    };
    int64_t length = 0;
    if (later) {
        if (head->chunkedTransfer()) {
            length = -1;
        } else {
            length = lengthRule();
            if (length < 0) return fail("invalid Content-Length");
        }
    } else if (head->isConnect) {
        isConnect = true;
        length = -1;
    } else {
        isConnect = false;
        if (head->chunkedTransfer()) {
            length = -1;
        } else {
            length = lengthRule();
            if (length < 0) return fail("invalid Content-Length");
            if (length == 0 && !head->hasHeaderKey("Content-Length") &&
                !head->hasHeaderKey("Transfer-Encoding")) {
                std::string m = httpUppercased(head->method);
                if (m != "GET" && m != "HEAD" && m != "DELETE" && m != "OPTIONS")
                    return fail("request body method without Content-Length or Transfer-Encoding");
            }
        }
    }
    remainContentLength = length;
    currentHeader = head;
    setNextActionWith(true);
    QVHTTPScanResult r;
    r.type = "header";
    r.header = std::move(head);
    return r;
}

bool QVHTTPStreamScanner::readChunkSize(const std::vector<uint8_t>& line, int64_t* size) {
    if (line.empty() || !isValidUTF8(line)) {
        fail("invalid chunk size line encoding");
        return false;
    }
    std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    std::string_view trimmed = httpTrimWhitespaceAndNewlines(text);
    if (trimmed.empty()) {
        fail("empty chunk size line");
        return false;
    }
    // chunk-size = 1*HEXDIG, right at the start of the line; only spaces or
    // tabs may follow before the extensions (or the line's end). No "0x",
    // sign or inner blank: a size read two ways frames two messages.
    std::string_view number = text.substr(0, text.find(';'));
    if (number.size() >= 2 && number.substr(number.size() - 2) == "\r\n") number.remove_suffix(2);
    size_t i = 0;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < number.size() && isHexDigit(number[i]); ++i) {
        char c = number[i];
        int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (value > (UINT64_MAX >> 4)) overflow = true;
        value = (value << 4) | uint64_t(d);
    }
    bool ok = i > 0;
    for (; ok && i < number.size(); ++i) ok = number[i] == ' ' || number[i] == '\t';
    if (!ok) {
        fail("invalid chunk size: " + std::string(trimmed));
        return false;
    }
    if (overflow || value >= (uint64_t(1) << 63)) {
        requestBodyLengthOverflow = true;
        fail("HTTP chunk size exceeds the supported request body length", 413);
        return false;
    }
    *size = static_cast<int64_t>(value);
    return true;
}

std::optional<QVHTTPScanResult> QVHTTPStreamScanner::bodyStep(std::vector<uint8_t> data) {
    int64_t n = static_cast<int64_t>(data.size());
    if (chunkedStream()) {
        if (readingChunkData) {
            int64_t left = remainContentLength - n;
            if (left < 0) {
                char reason[96];
                snprintf(reason, sizeof reason, "unexpected HTTP chunk length: %" PRId64, left);
                return fail(reason);
            }
            remainContentLength = left;
            if (left == 0) {
                readingChunkData = false;
                readingChunkDataTerminator = true;
            }
        } else if (readingChunkDataTerminator) {
            if (!(data.size() == 2 && data[0] == '\r' && data[1] == '\n'))
                return fail("invalid HTTP chunk data terminator");
            readingChunkDataTerminator = false;
        } else if (readingChunkTrailer) {
            if (data.size() == 2 && data[0] == '\r' && data[1] == '\n') {
                readingChunkTrailer = false;
                chunkedMessageComplete = true;
            } else {
                return content(std::move(data));
            }
        } else {
            int64_t size = 0;
            if (!readChunkSize(data, &size)) return std::nullopt;
            remainContentLength = size;
            if (size > 0)
                readingChunkData = true;
            else
                readingChunkTrailer = true;
        }
        setNextActionWith(false);
        return content(std::move(data));
    }

    // Saturating: a CONNECT stream only counts further below zero.
    int64_t left = remainContentLength < INT64_MIN + n ? INT64_MIN : remainContentLength - n;
    remainContentLength = left;
    if (!isConnect && left < 0) {
        char reason[96];
        snprintf(reason, sizeof reason, "unexpected HTTP body length: %" PRId64, left);
        return fail(reason);
    }
    setNextActionWith(false);
    return content(std::move(data));
}

void QVHTTPStreamScanner::setNextActionWith(bool afterHead) {
    if (chunkedStream()) {
        nextAction = QVHTTPScanActionReadBody;
        if (afterHead) {
            readCount = -1;
        } else if (readingChunkData) {
            readCount = remainContentLength;
        } else if (readingChunkDataTerminator) {
            readCount = 2;
        } else if (readingChunkTrailer) {
            readCount = -1;
        } else if (chunkedMessageComplete) {
            nextAction = QVHTTPScanActionReadHeader;
            readCount = 0;
        } else {
            readCount = -1;
        }
        return;
    }
    if (remainContentLength == 0) {
        nextAction = afterHead ? QVHTTPScanActionHeaderOnly : QVHTTPScanActionReadHeader;
    } else if (remainContentLength < 0) {
        nextAction = QVHTTPScanActionReadBody;
        readCount = -1;
    } else {
        nextAction = QVHTTPScanActionReadBody;
        readCount = remainContentLength;
    }
}
