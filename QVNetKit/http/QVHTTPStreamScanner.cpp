#include "QVHTTPStreamScanner.h"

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

}  // namespace

std::nullopt_t QVHTTPStreamScanner::fail(std::string reason) {
    nextAction = QVHTTPScanActionError;
    lastErrorReason = std::move(reason);
    return std::nullopt;
}

bool QVHTTPStreamScanner::chunkedStream() const {
    return currentHeader && currentHeader->chunkedTransfer() && !isConnect;
}

std::optional<QVHTTPScanResult> QVHTTPStreamScanner::input(std::vector<uint8_t> data) {
    lastErrorReason.clear();
    requestBodyLengthOverflow = false;
    if (nextAction == QVHTTPScanActionReadBody) return bodyStep(std::move(data));
    if (nextAction == QVHTTPScanActionReadHeader) return headStep(std::move(data));
    return std::nullopt;
}

std::optional<QVHTTPScanResult> QVHTTPStreamScanner::headStep(std::vector<uint8_t> data) {
    auto head = QVHTTPHeader::initWithHeaderData(data, false);
    if (!head) return fail("invalid HTTP header");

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
    std::string_view number = trimmed.substr(0, trimmed.find(';'));
    size_t i = 0;
    while (i < number.size()) {
        size_t w = httpWhitespaceOrNewlineAt(number, i);
        if (!w) break;
        i += w;
    }
    if (i + 1 < number.size() && number[i] == '0' && (number[i + 1] == 'x' || number[i + 1] == 'X'))
        i += 2;
    size_t digitsStart = i;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < number.size(); ++i) {
        char c = number[i];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) break;
        if (value > (UINT64_MAX >> 4)) overflow = true;
        value = (value << 4) | uint64_t(d);
    }
    bool ok = i > digitsStart;
    while (ok && i < number.size()) {
        size_t w = httpWhitespaceOrNewlineAt(number, i);
        if (!w) ok = false;
        i += w ? w : 1;
    }
    if (!ok) {
        fail("invalid chunk size: " + std::string(trimmed));
        return false;
    }
    if (overflow || value >= (uint64_t(1) << 63)) {
        requestBodyLengthOverflow = true;
        fail("HTTP chunk size exceeds the supported request body length");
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
