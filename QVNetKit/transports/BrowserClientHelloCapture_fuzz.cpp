// The browser capture reassembles whatever the peer on its listener sends:
// any bytes must give a ClientHello body within bounds, a clear refusal, or
// a request for more.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "BrowserClientHelloCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using browsercapture::ReassemblyState;
    const std::span<const uint8_t> stream(data, size);
    const auto result = browsercapture::reassembleClientHello(stream);
    switch (result.state) {
        case ReassemblyState::Complete:
            if (result.body.size() > browsercapture::kMaxClientHelloLength) abort();
            // Every body byte and the 4-byte header came from at least one
            // record of at most 2^14 bytes, each behind 5 header bytes.
            if (result.records == 0 || result.body.size() + 4 + 5 * result.records > size) abort();
            if (result.records * (browsercapture::kMaxRecordLength + 5) < result.body.size() + 4)
                abort();
            if (!result.error.empty()) abort();
            break;
        case ReassemblyState::Invalid:
            if (result.error.empty() || !result.body.empty()) abort();
            break;
        case ReassemblyState::NeedMore:
            if (!result.body.empty()) abort();
            break;
    }
    // A complete ClientHello stays complete, with the same body, whatever
    // follows it.
    if (result.state == ReassemblyState::Complete && size > 0) {
        std::vector<uint8_t> longer(data, data + size);
        longer.push_back(0xff);
        const auto again = browsercapture::reassembleClientHello(longer);
        if (again.state != ReassemblyState::Complete || again.body != result.body) abort();
    }
    return 0;
}
