#pragma once
// Between the fields of an HTTP/2 header block and an HTTP/1-style head, so
// that rewrites, scripts and capture treat an HTTP/2 stream like an HTTP/1.1
// message, and back again for submission. Stateless.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QVHTTPHeader;

class QVHTTP2HeaderConverter {
public:
    // Pseudo-header fields by name (":method", ":path", ":scheme",
    // ":authority", ":status").
    using PseudoHeaders = std::map<std::string, std::string>;
    // Regular fields in order; a repeated name stays as separate pairs.
    using HeaderFields = std::vector<std::pair<std::string, std::string>>;

    // The head, or nullptr when a required pseudo-header is missing (":status"
    // for a response, ":method" and ":path" for a request) or a field cannot
    // be written as an HTTP/1 line (CR, LF or NUL anywhere, a colon or blank
    // in a name, blanks in the method or path).
    static std::shared_ptr<QVHTTPHeader> HTTP1HeaderFromPseudoHeaders(
        const PseudoHeaders& pseudoHeaders, const HeaderFields& headerFields, bool isResponse);
    // The same from a dictionary of regular fields, in its order.
    static std::shared_ptr<QVHTTPHeader> HTTP1HeaderFromPseudoHeaders(
        const PseudoHeaders& pseudoHeaders,
        const std::map<std::string, std::string>& regularHeaders, bool isResponse);

    // The pseudo-header fields and the regular fields (names lower-cased,
    // connection-specific fields dropped) of a head.
    static void convertHTTP1Header(const QVHTTPHeader& header, PseudoHeaders* outPseudoHeaders,
                                   HeaderFields* outHeaderFields);
    // As above; a repeated name keeps its first value.
    static void convertHTTP1Header(const QVHTTPHeader& header, PseudoHeaders* outPseudoHeaders,
                                   std::map<std::string, std::string>* outRegularHeaders);
};
