// Whatever a client sends first, as the middler buffers it before its TLS
// session exists: the ClientHello examination never reads past the bytes,
// and a verdict does not change when more bytes follow a complete hello.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "QVTLSMiddler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input, in a buffer of its own, so any read past it is seen.
    std::vector<uint8_t> bytes(data, data + size);
    const QVClientHelloScan scan = QVScanClientHello(bytes);
    // Below the give-up size a verdict rests on bytes already complete.
    if (scan != QVClientHelloScan::Incomplete && size <= 65536) {
        bytes.push_back(0x17);
        bytes.push_back(0x03);
        if (QVScanClientHello(bytes) != scan) abort();
    }
    return 0;
}
