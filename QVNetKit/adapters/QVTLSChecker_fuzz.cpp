// Fuzz target for the TLS record checker: the input is cut into client and
// server chunks (the first of each side after a jump) and walked as the XTLS
// socket walks a tunnelled connection.
#include <cstddef>
#include <cstdint>
#include <span>

#include "QVTLSChecker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QVTLSChecker checker;
    bool firstClient = true, firstServer = true;
    for (size_t i = 0; i + 2 <= size;) {
        const bool client = data[i] & 1;
        const size_t length = std::min<size_t>(data[i + 1] * 8u + 1, size - i - 2);
        const std::span<const uint8_t> chunk(data + i + 2, length);
        const int64_t jump = (data[i] >> 1) & 0x3F;
        if (client) {
            checker.appendClientData(chunk, firstClient ? jump : 0);
            firstClient = false;
        } else {
            checker.appendServerData(chunk, firstServer ? jump : 0);
            firstServer = false;
        }
        i += 2 + length;
    }
    (void)QVTLSChecker::checkPacketValidAndComplete(std::span<const uint8_t>(data, size));
    return 0;
}
