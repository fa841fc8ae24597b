#pragma once
// One line of the profile's [URL Rewrite] section:
//
//   <url regex> <replacement> [header|302|307|reject...]
//   <url regex> reject|reject-200|reject-img|reject-dict|reject-array|reject-tinygif
//
// A line reads and writes itself, tests URLs against its pattern, computes
// where a map-remote ("header") line sends a request and builds the replies
// of the redirect and reject lines; the callers decide which of those to use
// for their kind of connection.

#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "QVLine.h"

class QVHTTPHeader;
class QVRegularExpression;

enum : uint64_t {
    QVURLRewriteTypeHeader = 0,
    QVURLRewriteType302 = 1,
    QVURLRewriteType307 = 2,
    QVURLRewriteTypeReject = 3,
    QVURLRewriteTypeReject200 = 4,
    QVURLRewriteTypeRejectImg = 5,
    QVURLRewriteTypeRejectDict = 6,
    QVURLRewriteTypeRejectArray = 7,
    QVURLRewriteTypeRejectTinyGif = 8,
};

// Where a map-remote line sends one request.
struct QVURLRewriteTarget {
    std::string absoluteURL;  // the rewritten URL
    std::string host;         // without brackets
    int64_t port = 0;
    bool SSL = false;
    bool destinationChanged = false;  // host, port or scheme differ from the request's
    std::string path;                 // "/" at least; query and fragment kept
    std::string description() const;
};

class QVURLRewrite : public QVLine {
public:
    std::string urlRegex;
    std::shared_ptr<const QVRegularExpression> regex;
    uint64_t type = QVURLRewriteTypeHeader;
    std::string content;

    using QVLine::initWithString;
    bool initWithString(std::string_view text) override;
    std::string toString() const override;
    // Unanchored, case-insensitive search; never for an empty string.
    bool matchesURLString(std::string_view url) const;
    // The keyword of a type; "" above 8.
    static std::string keywordForType(uint64_t type);

    // Rewritten URLs longer than this are not made.
    static constexpr size_t kMaxRewrittenURLBytes = 65536;
    // Matches against the request target as the request line carries it.
    bool canHandleHTTPHeader(const QVHTTPHeader& header) const;
    // `url` with every match replaced by `content` ($0-$9, backslash
    // escapes); nullopt without a match.
    std::optional<std::string> rewrittenURLForURLString(std::string_view url) const;
    // For a map-remote line: the destination of a request for `url` that
    // currently goes to currentHost:currentPort (a port of 0 or less stands
    // for the scheme's default). nullopt when the line is no map-remote line,
    // nothing matched, or the replacement is no dialable http(s) URL or
    // absolute path (each logged).
    std::optional<QVURLRewriteTarget> mapRemoteTargetForRequestURL(std::string_view url,
                                                                   std::string_view currentHost,
                                                                   int64_t currentPort,
                                                                   bool currentSSL) const;
    // Points the request head at the target: relative path, host, port and
    // Host field. The head's TLS flag stays; a scheme change is the caller's.
    static void applyMapRemoteTarget(const QVURLRewriteTarget& target, QVHTTPHeader& header);

    // Complete HTTP/1.1 replies. The redirect's Location is the rewritten
    // request URL, or `content` as written when that gives nothing.
    std::vector<uint8_t> handleHTTP302WithRequestURL(std::string_view requestURL) const;
    std::vector<uint8_t> handleHTTP307WithRequestURL(std::string_view requestURL) const;
    std::vector<uint8_t> handleHTTP302() const { return handleHTTP302WithRequestURL({}); }
    std::vector<uint8_t> handleHTTP307() const { return handleHTTP307WithRequestURL({}); }
    std::vector<uint8_t> handleReject200() const;
    std::vector<uint8_t> handleRejectImg() const;
    std::vector<uint8_t> handleRejectDict() const;
    std::vector<uint8_t> handleRejectArray() const;
    std::vector<uint8_t> handleRejectTinyGif() const { return handleRejectImg(); }

protected:
    std::shared_ptr<QVLine> newInstance() const override {
        return std::make_shared<QVURLRewrite>();
    }
};

