#include "QVBodyRewriteManager.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "QVEngineState.h"
#include "QVGZIPUtils.h"
#include "QVLineText.h"
#include "QVLogManager.h"
#include "QVRewriteHitManager.h"

namespace {

using Bytes = std::vector<uint8_t>;

void warn(const char* message) { QVLOG(QVLogSectionNone, QVLogLevelWarning, "%s", message); }

struct HitNames {
    const char* action;
    const char* direction;
};

HitNames hitNamesOfType(uint64_t type) {
    switch (type) {
        case QVBodyRewriteTypeRequest: return {"request", "request"};
        case QVBodyRewriteTypeJSONPathResponse: return {"jsonpath-response", "response"};
        case QVBodyRewriteTypeJSONPathRequest: return {"jsonpath-request", "request"};
        case QVBodyRewriteTypeJQResponse: return {"jq-response", "response"};
        case QVBodyRewriteTypeJQRequest: return {"jq-request", "request"};
        default: return {"response", "response"};
    }
}

// Inflates one complete stream with at most `limit` bytes of output. Success
// needs the end of the stream (bytes after it are ignored); a stream that
// would decode to more than `limit` fails like a broken one.
std::optional<Bytes> boundedInflate(std::span<const uint8_t> data, int windowBits, size_t limit) {
    if (data.size() > UINT_MAX) return std::nullopt;
    z_stream s{};
    if (inflateInit2(&s, windowBits) != Z_OK) return std::nullopt;
    Bytes out;
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = uInt(data.size());
    uint8_t chunk[16384];
    int ret = Z_OK;
    for (;;) {
        s.next_out = chunk;
        s.avail_out = sizeof chunk;
        ret = inflate(&s, Z_NO_FLUSH);
        const size_t produced = sizeof chunk - s.avail_out;
        if (out.size() + produced > limit) {
            ret = Z_MEM_ERROR;
            break;
        }
        out.insert(out.end(), chunk, chunk + produced);
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK) break;
        if (produced == 0 && s.avail_in == 0) {
            ret = Z_BUF_ERROR;  // truncated stream
            break;
        }
    }
    inflateEnd(&s);
    if (ret != Z_STREAM_END) return std::nullopt;
    return out;
}

bool parseHexSize(std::string_view text, uint64_t* size) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Past 60 bits no body holds the chunk; keep it too large.
        value = value > (UINT64_MAX >> 4) ? UINT64_MAX : (value << 4) | uint64_t(digit);
    }
    *size = value;
    return true;
}

}  // namespace

QVBodyRewriteManager& QVBodyRewriteManager::sharedInstance() {
    static QVBodyRewriteManager* instance = new QVBodyRewriteManager();
    return *instance;
}

std::shared_ptr<QVBodyRewrite> QVBodyRewriteManager::select(bool request,
                                                            const std::vector<std::string>& urls) {
    if (!QVEngineState::shared().rewriteEnabled()) return nullptr;
    for (const auto& line : list_.current()) {
        if (!line || line->isRequestType() != request) continue;
        for (const auto& url : urls)
            if (line->canHandleURLString(url)) return line;
    }
    return nullptr;
}

std::shared_ptr<QVBodyRewrite> QVBodyRewriteManager::getRequestBodyRewriteFor(
    const QVHTTPHeader&, const std::vector<std::string>& matchURLs) {
    return select(true, matchURLs);
}

std::shared_ptr<QVBodyRewrite> QVBodyRewriteManager::getResponseBodyRewriteFor(
    const QVHTTPHeader&, const std::vector<std::string>& matchURLs) {
    return select(false, matchURLs);
}

std::optional<Bytes> QVBodyRewriteManager::decodedChunkedBody(std::span<const uint8_t> data) {
    Bytes out;
    size_t offset = 0;
    while (true) {
        if (offset >= data.size()) return std::nullopt;
        size_t lineEnd = offset;
        while (lineEnd + 1 < data.size() && !(data[lineEnd] == '\r' && data[lineEnd + 1] == '\n'))
            ++lineEnd;
        if (lineEnd + 1 >= data.size()) return std::nullopt;
        std::string_view line(reinterpret_cast<const char*>(data.data() + offset),
                              lineEnd - offset);
        if (line.empty() || !qv::detail::isValidUTF8(line)) return std::nullopt;
        std::string_view sizeText = qv::detail::trimWhitespaceAndNewlines(
            line.substr(0, line.find(';')));
        uint64_t size = 0;
        if (!parseHexSize(sizeText, &size)) return std::nullopt;
        offset = lineEnd + 2;
        if (size == 0) {
            const size_t rest = data.size() - offset;
            if (rest == 0 || (rest == 2 && data[offset] == '\r' && data[offset + 1] == '\n'))
                return out;
            return std::nullopt;
        }
        if (size > data.size() - offset) return std::nullopt;
        out.insert(out.end(), data.begin() + offset, data.begin() + offset + size);
        offset += size;
        if (data.size() - offset < 2 || data[offset] != '\r' || data[offset + 1] != '\n')
            return std::nullopt;
        offset += 2;
    }
}

std::optional<Bytes> QVBodyRewriteManager::applyBodyRewrite(const QVBodyRewrite& rewrite,
                                                            std::span<const uint8_t> body,
                                                            QVHTTPHeader& messageHeader,
                                                            QVRewriteHitSink* record) {
    QVHTTPHeader& h = messageHeader;
    const bool chunked = h.chunkedTransfer();
    if (body.empty()) {
        if (h.contentLength() >= 1) {
            warn("BodyRewrite skipped: empty body before declared content length");
            return std::nullopt;
        }
        if (chunked) {
            h.removeHeaderKey("Transfer-Encoding");
            h.removeHeaderKey("Trailer");
        }
        h.setContentLength(0);
        return Bytes();
    }
    const QVHTTPContentCoding coding = h.getContentCoding();
    if (coding != QVHTTPContentCodingNone && coding != QVHTTPContentCodingGzip &&
        coding != QVHTTPContentCodingDeflate) {
        warn("BodyRewrite skipped: unsupported content encoding");
        return std::nullopt;
    }
    Bytes framed;
    std::span<const uint8_t> coded = body;
    if (chunked) {
        auto decoded = decodedChunkedBody(body);
        if (!decoded) {
            warn("BodyRewrite failed: invalid chunked body");
            return std::nullopt;
        }
        framed = std::move(*decoded);
        coded = framed;
    }
    const size_t limit = maxSize() * kDecodedSizeFactor;
    Bytes decoded;
    bool raw = false;
    if (coding == QVHTTPContentCodingGzip) {
        // Bytes that do not start like gzip are taken as they are.
        std::optional<Bytes> out = QVGZIPUtils::isGzippedData(coded)
                                       ? boundedInflate(coded, 15 + 16, limit)
                                       : Bytes(coded.begin(), coded.end());
        if (!out) {
            warn("BodyRewrite failed: gzip decode error");
            return std::nullopt;
        }
        decoded = std::move(*out);
    } else if (coding == QVHTTPContentCodingDeflate) {
        auto out = boundedInflate(coded, 15, limit);
        if (!out) {
            out = boundedInflate(coded, -15, limit);
            raw = true;
        }
        if (!out) {
            warn("BodyRewrite failed: deflate decode error");
            return std::nullopt;
        }
        decoded = std::move(*out);
    } else {
        decoded.assign(coded.begin(), coded.end());
    }
    if (!qv::detail::isValidUTF8(
            std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size()))) {
        warn("BodyRewrite skipped: body is not UTF-8 text");
        return std::nullopt;
    }
    Bytes rewritten = rewrite.applyToData(decoded);
    const bool modified = rewritten != decoded;
    Bytes encoded;
    if (coding == QVHTTPContentCodingGzip) {
        auto out = QVGZIPUtils::gzippedData(rewritten);
        if (!out) {
            warn("BodyRewrite failed: gzip encode error");
            return std::nullopt;
        }
        encoded = std::move(*out);
    } else if (coding == QVHTTPContentCodingDeflate) {
        auto out = QVGZIPUtils::deflatedData(rewritten, raw);
        if (!out) {
            warn("BodyRewrite failed: deflate encode error");
            return std::nullopt;
        }
        encoded = std::move(*out);
    } else {
        encoded = std::move(rewritten);
    }
    if (chunked) {
        h.removeHeaderKey("Transfer-Encoding");
        h.removeHeaderKey("Trailer");
    }
    h.setContentLength(int64_t(encoded.size()));
    const HitNames names = hitNamesOfType(rewrite.type);
    QVRewriteHitManager::sharedInstance().recordHitOfKind(QVRewriteHitManager::KindBodyRewrite,
                                                          rewrite.toString(), names.action,
                                                          names.direction, "", record);
    if (modified && record) record->markBodyModified();
    return encoded;
}
