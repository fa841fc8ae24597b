#pragma once
// QVHTTPHeader: one HTTP/1 message head, a request line or a status line and
// the header fields under it, parsed from text or bytes, read and edited in
// place, and written back.
//
// Field names are kept in canonical form ("content-type" and "CONTENT-TYPE"
// are both "Content-Type"), so every field operation is case-insensitive and
// every name is written back canonically. The values of one name keep their
// order and are written as separate lines; names are written in the order they
// first appeared. A parsed request also carries its destination (`host`,
// `port`; an IPv6 literal without brackets), the CONNECT and TLS flags and the
// credentials of a Basic Proxy-Authorization field.
//
// Also here: QVHTTPURL (the small URL splitter request parsing falls back on),
// the scheme test `http_url_has_scheme` and the reason-phrase table
// `http_reason_phrase`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum QVHTTPTransferCoding : uint64_t {
    QVHTTPTransferCodingOther = 0,
    QVHTTPTransferCodingNone = 1,
    QVHTTPTransferCodingChunked = 2,
    QVHTTPTransferCodingCompress = 3,
    QVHTTPTransferCodingDeflate = 4,
    QVHTTPTransferCodingGzip = 5,
};

enum QVHTTPContentCoding : uint64_t {
    QVHTTPContentCodingOther = 0,
    QVHTTPContentCodingNone = 1,
    QVHTTPContentCodingAes128gcm = 2,
    QVHTTPContentCodingBr = 3,
    QVHTTPContentCodingCompress = 4,
    QVHTTPContentCodingDeflate = 5,
    QVHTTPContentCodingExi = 6,
    QVHTTPContentCodingGzip = 7,
    QVHTTPContentCodingZstd = 8,
};

// True for a text longer than three characters that starts with an ASCII
// letter, continues with letters, digits, "+", "-" or "." up to its first ":",
// and has "//" right after that ":".
bool http_url_has_scheme(std::string_view text);
// The reason phrase of a status code, or "" for a code outside the table.
std::string http_reason_phrase(int64_t code);

// Splits "scheme://host:port/rest" (every part optional; host of word
// characters and "." only).
class QVHTTPURL {
public:
    static std::optional<QVHTTPURL> initWithUrl(std::string_view url);

    std::optional<std::string> scheme;
    std::optional<std::string> host;
    int64_t port = -1;
    std::string relativePath;
};

class QVHTTPHeader {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    QVHTTPHeader() = default;
    // nullptr when the head is refused.
    static std::shared_ptr<QVHTTPHeader> initWithHeaderString(std::string_view text,
                                                              bool isResponse);
    // Drops invalid UTF-8 first; keeps the bytes as given in `rawHeader`.
    static std::shared_ptr<QVHTTPHeader> initWithHeaderData(std::span<const uint8_t> data,
                                                            bool isResponse);

    // ---- Start line and derived request values --------------------------
    bool isConnect = false;
    bool SSL = false;
    bool isResponse = false;
    std::vector<uint8_t> rawHeader;
    std::string HTTPVersion;
    std::string method;
    std::string path;
    int64_t code = 0;
    std::string status;
    std::string host;
    int64_t port = 0;
    std::string username;
    std::string password;

    // ---- Writing --------------------------------------------------------
    std::string toString() const;
    std::vector<uint8_t> toData() const;

    // ---- Field access (names canonicalised first) ----------------------
    bool hasHeaderKey(std::string_view name) const;
    std::optional<std::string> headerForKey(std::string_view name) const;
    std::optional<std::vector<std::string>> headersForKey(std::string_view name) const;
    // Every name with its first value.
    std::map<std::string, std::string> allHeaders() const;
    // One [name, value] pair per value, values of one name in order.
    Fields headerFields() const;
    // Replace all values of the name with this one.
    void addHeader(std::string_view value, std::string_view name);
    void addHeaderKey(std::string_view name, std::string_view value);
    // Append one value.
    void addMultiHeader(std::string_view value, std::string_view name);
    void addHeaderKeyMultiValue(std::string_view name, std::string_view value);
    void setHeaderValues(const std::vector<std::string>& values, std::string_view name);
    std::optional<std::string> removeHeaderKey(std::string_view name);

    // ---- Edits ----------------------------------------------------------
    void removeProxyHeader();
    void pipeliningModify();
    void replaceStatusCode(int64_t newCode);
    void removeLengthFieldsForAnswerStatus();
    void setContentLength(int64_t length);
    void rewriteToRelativePath();

    // ---- Readers --------------------------------------------------------
    std::string relativePath() const;
    // The validated Content-Length, or -1.
    int64_t contentLength() const;
    // 1 for keep-alive without close, else 0.
    int64_t getConnection() const;
    QVHTTPTransferCoding getTransferCoding() const;
    bool chunkedTransfer() const { return getTransferCoding() == QVHTTPTransferCodingChunked; }
    QVHTTPContentCoding getContentCoding() const;
    bool acceptContentCoding(uint64_t coding) const;

    // The canonical form of a field name.
    static std::string canonicalName(std::string_view name);

private:
    struct Entry {
        std::string name;
        std::vector<std::string> values;
    };
    bool parse(std::string_view text);
    bool parseRequestDestination();
    void readProxyCredentials(std::string_view value);
    Entry* find(std::string_view canonical);
    const Entry* find(std::string_view canonical) const;
    std::vector<std::string> tokens(std::string_view name, bool split) const;

    std::vector<Entry> fields_;
};
