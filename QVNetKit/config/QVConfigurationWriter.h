#pragma once
// Value forms shared by the section renderers and the source-preserving
// writer, so that a setting reads the same whichever way the profile is
// written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::detail {

inline const char* boolText(bool value) { return value ? "true" : "false"; }

// Entries joined with `separator`, each without surrounding white space: the
// reader keeps the blanks after a comma in some lists, and writing them back
// behind a ", " separator would add one more blank at every save.
std::string joinedListValue(const std::vector<std::string>& entries, std::string_view separator);

// Milliseconds of a duration in seconds, cut toward zero. A product that
// lands a hair below a whole number (0.57 * 1000 = 569.99999999999994) is the
// whole number: the value was read from whole milliseconds.
int64_t wholeMillisecondsOfSeconds(double seconds);

// "password@host:port" of an external-controller-access URL, with
// "<redacted>" in place of the password when asked.
std::optional<std::string> externalAccessValue(const std::optional<std::string>& url, bool redact);
// "host:port" of an external-http-controller URL.
std::optional<std::string> externalControllerValue(const std::optional<std::string>& url);

inline constexpr const char* kRedactedMarker = "<redacted>";

}  // namespace qv::detail
