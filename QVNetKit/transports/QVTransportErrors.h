#pragma once
// The errors the engine's own TLS layers report, which the legs above a
// stack read to tell the user why a policy failed.

#include <cstdint>

inline constexpr const char* QVuTLSErrorDomain = "QVuTLS";
enum : int64_t { QVuTLSErrorUnsupportedFingerprint = 105 };
