// Fuzzes the certificate pin a profile line gives: any text either names a
// digest or is refused, never crashes; a digest it names is written with
// exactly 64 hex digits, and the same digest written another way (upper
// case, colon-separated) reads back as itself.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TLSSession.h"

using qv::detail::TLSSession;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pin = TLSSession::parseCertificatePin(text);
    if (!pin) return 0;
    size_t digits = 0;
    for (char c : text) digits += std::isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
    if (digits != 64) std::abort();
    std::string rewritten;
    for (uint8_t byte : *pin) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X:", byte);
        rewritten += hex;
    }
    rewritten.pop_back();
    if (TLSSession::parseCertificatePin(rewritten) != pin) std::abort();
    return 0;
}
