// The debug routes of the control API: the working folders' roots, listings,
// log lines and file downloads with single byte ranges.

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "QVControlHTTPServer.h"
#include "QVControlServiceDebugFiles.h"
#include "QVControlServiceStatus.h"
#include "QVNetworkUtils.h"
#include "QVPath.h"
#include "QVStringExtensions.h"

namespace {

using Ptr = QVHTTPSessionResponse::Ptr;
namespace files = QVControlServiceDebugFiles;

std::optional<std::string> queryItem(const std::map<std::string, std::string>& query,
                                     const char* key) {
    if (auto it = query.find(key); it != query.end()) return it->second;
    return std::nullopt;
}

int64_t lenientQueryInteger(const std::map<std::string, std::string>& query, const char* key) {
    auto text = queryItem(query, key);
    return text ? QVControlHTTPServer::_lenientInteger(*text) : 0;
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Saturates: a number beyond 64 bits lies past the end of any file.
uint64_t unsignedValue(std::string_view digits) {
    uint64_t value = 0;
    for (char c : digits) {
        const uint64_t digit = uint64_t(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

// The code point at `at` and its byte length; a byte that starts no valid
// sequence is one unit of its own (code point -1).
std::pair<int32_t, size_t> codePointAt(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size()) return {-1, 1};
    if (length == 1) return {lead, 1};
    int32_t value = lead & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {-1, 1};
        value = (value << 6) | (next & 0x3F);
    }
    static constexpr int32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {-1, 1};
    return {value, length};
}

// Marks that belong to the character before them.
bool extendsCharacter(int32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200D ||
           (c >= 0xE0100 && c <= 0xE01EF);
}

}  // namespace

QVControlHTTPServer::DebugByteRange QVControlHTTPServer::_debugByteRangeFromHeader(
    const std::optional<std::string>& value, uint64_t size) {
    DebugByteRange none;
    if (!value || value->empty()) return none;
    std::string_view text = qv::detail::trimWhitespaceAndNewlines(*value);
    if (text.size() <= 6 || qv::detail::asciiLowercased(text.substr(0, 6)) != "bytes=") return none;
    std::string_view spec = qv::detail::trimWhitespaceAndNewlines(text.substr(6));
    if (spec.find(',') != std::string_view::npos) return none;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return none;
    std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);

    DebugByteRange unsatisfiable{DebugByteRange::Unsatisfiable, 0, 0};
    if (allDigits(first) && (last.empty() || allDigits(last))) {
        const uint64_t from = unsignedValue(first);
        if (size == 0 || from >= size) return unsatisfiable;
        const uint64_t to = last.empty() ? size - 1 : unsignedValue(last);
        if (to < from) return none;
        return {DebugByteRange::Range, from, std::min(to, size - 1) - from + 1};
    }
    if (first.empty() && allDigits(last)) {
        uint64_t count = unsignedValue(last);
        if (size == 0 || count == 0) return unsatisfiable;
        count = std::min(count, size);
        return {DebugByteRange::Range, size - count, count};
    }
    return none;
}

std::string QVControlHTTPServer::_debugSafeFileName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t at = 0;
    while (at < name.size()) {
        // One composed sequence: a character and the marks that follow it.
        auto [first, length] = codePointAt(name, at);
        size_t end = at + length;
        while (end < name.size()) {
            auto [next, nextLength] = codePointAt(name, end);
            if (!extendsCharacter(next)) break;
            end += nextLength;
        }
        std::string_view sequence = name.substr(at, end - at);
        if (first < 0 || first < 32 || first == 127) {
            // Control characters and stray bytes would break the header.
            out.push_back('_');
        } else if (first == '"' || first == '\\') {
            // Marks after a quote leave it a quote to the header's reader.
            out.push_back('\\');
            out.append(sequence);
        } else {
            out.append(sequence);
        }
        at = end;
    }
    return out;
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_debugResponseFromError(
    const QVError& error) const {
    switch (error.code) {
        case 400:
            return _error("bad_request", error.message, 400, "Bad Request");
        case 404:
            return _error("not_found", error.message, 404, "Not Found");
        case 413:
            return _error("payload_too_large", error.message, 413, "Payload Too Large");
        default:
            return _error("operation_failed", error.message, 500, "Internal Server Error");
    }
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_handleDebugRoute(
    const std::string& path, const std::map<std::string, std::string>& query,
    const QVHTTPHeaders& headers) const {
    const std::string root = queryItem(query, "root").value_or(std::string());
    const auto subpath = queryItem(query, "path");
    QVError error;
    if (path == "/api/debug/roots") return _ok(nlohmann::json{{"roots", files::debugRoots()}});
    if (path == "/api/debug/list") {
        auto listing = files::debugListDirectoryWithRoot(root, subpath, &error);
        return listing ? _ok(*listing) : _debugResponseFromError(error);
    }
    if (path == "/api/debug/log") {
        int64_t limit = lenientQueryInteger(query, "limit");
        if (limit < 1) limit = lenientQueryInteger(query, "lines");
        auto read =
            files::debugReadLogWithRoot(root, subpath, queryItem(query, "mode"),
                                        lenientQueryInteger(query, "offset"), limit, &error);
        return read ? _ok(*read) : _debugResponseFromError(error);
    }
    if (path != "/api/debug/file")
        return _error("not_found", "debug route not found", 404, "Not Found");

    auto metadata = files::debugFileMetadataWithRoot(root, subpath, &error);
    if (!metadata) return _debugResponseFromError(error);
    const uint64_t size = metadata->value("size", uint64_t(0));
    const std::string file = metadata->value("path", std::string());
    const std::string name = metadata->value("name", std::string());
    std::optional<std::string> rangeHeader;
    if (auto it = headers.find("Range"); it != headers.end()) {
        rangeHeader = it->second;
    } else if (auto lower = headers.find("range"); lower != headers.end()) {
        rangeHeader = lower->second;
    }
    const DebugByteRange range = _debugByteRangeFromHeader(rangeHeader, size);
    const uint64_t limit = debugDownloadLimit();
    char text[256];
    if (range.outcome == DebugByteRange::Unsatisfiable) {
        std::snprintf(text, sizeof text, "requested range is outside the %" PRIu64 "-byte file",
                      size);
        auto response = _error("range_not_satisfiable", text, 416, "Range Not Satisfiable");
        std::snprintf(text, sizeof text, "bytes */%" PRIu64, size);
        response->addHeader(text, "Content-Range");
        response->addHeader("bytes", "Accept-Ranges");
        return response;
    }
    if (range.outcome == DebugByteRange::None && size > limit) {
        std::snprintf(text, sizeof text,
                      "file is %" PRIu64
                      " bytes; the per-request limit on this platform is %" PRIu64
                      " bytes \u2014 request it in ranges",
                      size, limit);
        auto response = _error("payload_too_large", text, 413, "Payload Too Large");
        response->addHeader("bytes", "Accept-Ranges");
        response->addHeader(std::to_string(size), "X-Content-Length");
        return response;
    }
    auto response = QVHTTPSessionResponse::initWithFilePath(file, "application/octet-stream");
    // A file gone since its metadata was read is the listener's not-found page.
    if (response->type() != QVHTTPSessionResponseTypeFile) return response;
    response->setForbidContentCoding(true);
    auto layout = QVControlServiceStatus::globalPath();
    auto folder = layout ? layout->debugRootURLForName(root) : std::nullopt;
    response->setFileConfinedToFolder(folder ? folder->string() : file);
    response->addHeader("attachment; filename=\"" + _debugSafeFileName(name) + "\"",
                        "Content-Disposition");
    response->addHeader("bytes", "Accept-Ranges");
    if (range.outcome == DebugByteRange::Range) {
        const uint64_t length = std::min(range.length, limit);
        response->setFileByteRange({range.start, length});
        response->setHeaderCode(206, "Partial Content");
        std::snprintf(text, sizeof text, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, range.start,
                      range.start + length - 1, size);
        response->addHeader(text, "Content-Range");
    }
    return response;
}
