#pragma once
// A URL record read by RFC 3986 rules (a URI reference: absolute, or relative
// without a scheme). Components keep their percent-encoding as written, except
// the host of an IP literal, which is kept without its brackets. Refuses
// characters that a URL cannot carry unescaped (spaces, controls, non-ASCII,
// "<>\"{}|\\^`") and malformed percent escapes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QVURL {
public:
    static std::optional<QVURL> URLWithString(std::string_view text);
    // A "file" URL for an absolute or relative file-system path.
    static QVURL fileURLWithPath(std::string_view path);

    const std::string& absoluteString() const { return absolute_; }
    // Empty when there is none.
    const std::string& scheme() const { return scheme_; }
    bool hasAuthority() const { return hasAuthority_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // Without brackets for an IP literal; empty when there is none.
    const std::string& host() const { return host_; }
    bool hostIsIPLiteral() const { return hostIsIPLiteral_; }
    // The explicit port (saturated at INT64_MAX), or nullopt.
    std::optional<int64_t> port() const { return port_; }
    // The path as written (percent-encoded).
    const std::string& path() const { return path_; }
    std::optional<std::string> query() const { return query_; }
    std::optional<std::string> fragment() const { return fragment_; }

    bool isFileURL() const;
    // The percent-decoded path of a file URL (also of any other URL).
    std::string filePath() const;
    // The last path component (decoded), and the URL's path without it.
    std::string lastPathComponent() const;

    friend bool operator==(const QVURL& a, const QVURL& b) { return a.absolute_ == b.absolute_; }

private:
    std::string absolute_;
    std::string scheme_;
    bool hasAuthority_ = false;
    std::string user_;
    std::string password_;
    std::string host_;
    bool hostIsIPLiteral_ = false;
    std::optional<int64_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Percent-decodes; invalid escapes stay as written.
std::string QVURLPercentDecode(std::string_view text);
