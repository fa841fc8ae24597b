#pragma once
// What the HTTP proxy leg needs around its request and response hooks
// (scripts, header and URL rewrites, mocks, body rewrites) that does not
// depend on the leg's state: the URLs lines are matched against, local
// answers built from a script's result, the body tests that decide whether
// a body can be held whole, and the body decoding given to scripts.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QVHTTPHeader.h"

namespace qv::proxyhooks {

// The largest body held whole for a body rewrite or a body script.
constexpr int64_t kMaxHeldBody = 131072;

// The absolute URL, then the relative target; empty texts and repeats out.
std::vector<std::string> matchURLsForHeader(const QVHTTPHeader& head, std::string_view scheme);
// A copy of the head whose target is its absolute URL, for lines that are
// matched against the absolute URL alone (mocks).
std::shared_ptr<QVHTTPHeader> matchingHeaderForHeader(const QVHTTPHeader& head,
                                                      std::string_view scheme);

// The whole answer a script's "response" dictionary describes: its status
// (200 unless 200 to 599), its header fields but Content-Length, a
// text/plain Content-Type when it gives none, and its body.
std::vector<uint8_t> buildSyntheticResponse(const nlohmann::json& response);
// A script's "body" value as bytes: none for absent or null, a text as
// UTF-8, an object or array as JSON, anything else as its JSON text.
std::optional<std::vector<uint8_t>> bodyDataFromJSValue(const nlohmann::json* value);
// The member `key` of a script result; none when the result is not an
// object or lacks it.
const nlohmann::json* jsonMember(const nlohmann::json& object, const char* key);
// The body a response script's result gives: its "body", or an empty one
// when it only redirects ("url"); none otherwise.
std::optional<std::vector<uint8_t>> responseBodyFromScriptResult(const nlohmann::json& result);
// Fits a head to a new plain body: no transfer or content coding, its length.
void prepareHeaderForBodyData(QVHTTPHeader& head, size_t length);
// The body of a complete, well-formed chunked coding; none otherwise.
std::optional<std::vector<uint8_t>> decodedChunkedBodyData(std::span<const uint8_t> body);
// The body as a script reads it: de-chunked, then gunzipped or inflated
// into at most four times the held-body bound; each step leaves the bytes
// as they were when it fails.
std::vector<uint8_t> decodedBodyDataForJS(std::span<const uint8_t> body,
                                          const QVHTTPHeader* head);

// The Accept-Encoding a request goes out with when its response body is to
// be rewritten: of what the client accepts, only the codings the rewrite
// can decode (gzip, deflate) and identity. None when the client named no
// coding: the origin then sends none, and a client must never get a coding
// it did not ask for.
std::optional<std::string> acceptEncodingForBodyRewrite(const QVHTTPHeader& request);

bool headerHasExpectContinue(const QVHTTPHeader& head);
// Chunked, or a Content-Length above 0.
bool requestHeaderMayHaveBody(const QVHTTPHeader& head);
// Whether a body that large may be held (an unknown length may).
bool bodyCanBeHeld(const QVHTTPHeader& head);
bool responseCanHaveBody(const QVHTTPHeader& response, const QVHTTPHeader& request);
bool responseMayHaveBody(const QVHTTPHeader& response, const QVHTTPHeader& request);

// A script's result on a response head: "status", "headers", "url".
void applyScriptResponseModifications(const nlohmann::json& result, QVHTTPHeader& response);
// Sets or replaces fields from a script's "headers" dictionary.
void applyScriptHeaders(const nlohmann::json& headers, QVHTTPHeader& head);

}  // namespace qv::proxyhooks
