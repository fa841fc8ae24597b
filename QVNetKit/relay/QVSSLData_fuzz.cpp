// Fuzz target for the TLS record and ClientHello parser: any bytes as a
// record (full parse and header-only), and as an extension block.
#include <cstddef>
#include <cstdint>
#include <span>

#include "QVSSLData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    if (auto record = QVSSLData::initWithData(input, 1)) {
        if (record->extension) (void)record->extension->hostnames.size();
    }
    (void)QVSSLData::initWithEncryptData(input, 1);
    (void)QVSSLExtension::initWithData(input);
    return 0;
}
