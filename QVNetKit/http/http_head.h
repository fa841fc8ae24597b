#pragma once
// Stateless helpers around HTTP/1 heads: forcing a connection to close after
// one response and dropping a body a response must not carry, both on raw
// head bytes; the relative target and absolute URL that URL matching uses; and
// reading a status code that a script returned. None of them fails: input they
// cannot read comes back unchanged, or gives the documented default.
// (`http_url_has_scheme` and `http_reason_phrase` live in QVHTTPHeader.h.)

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QVHTTPHeader.h"

class QVURL;

// The head's relative target for matching ("/" for an empty one).
std::string http_header_relative_target(const QVHTTPHeader& header);
// The absolute URL of a request head for `scheme` ("http" or "https").
std::string http_absolute_url_for_header(const QVHTTPHeader& header, std::string_view scheme);
// The request target of a URL: its encoded path ("/" when empty) and query.
std::string http_url_path_with_query(const QVURL& url);

// A number (not a boolean), or a text that is one whole signed decimal
// integer, from 200 to 599. `code` is written only on success.
bool http_parse_status_code(const nlohmann::json& value, int64_t* code);
int64_t http_status_code_or_ok(const nlohmann::json& value);
bool http_status_forbids_body(const nlohmann::json& value);
bool http_response_may_have_body(int64_t code, std::string_view method);

// The head's Connection and Keep-Alive lines replaced by "Connection: close"
// and "Keep-Alive: max=1"; bytes after the head are kept.
std::vector<uint8_t> http_force_connection_close(std::span<const uint8_t> bytes);
// For a response that may carry no body: the head alone (length fields
// dropped for 1xx, 204, 205 and 304), without the bytes after it.
std::vector<uint8_t> http_strip_length_fields_for_bodyless_status(std::span<const uint8_t> bytes,
                                                                  std::string_view method);
