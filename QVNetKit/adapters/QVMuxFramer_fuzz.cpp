// The three mux decoders on an arbitrary byte stream, decoded frame after
// frame the way a connection walks its read buffer. A decoded frame must lie
// inside the buffer; the engine's own framing, which passes every kind
// through, must also give back the very bytes when it encodes the frame
// again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "QVMuxFramer.h"

namespace {

void walk(const QVMuxFramer& framer, std::span<const uint8_t> input) {
    while (!input.empty()) {
        QVMuxFrame frame;
        size_t consumed = 0;
        if (!framer.decodeFrameFromBuffer(input, frame, consumed)) {
            if (consumed != 0) std::abort();
            return;
        }
        if (consumed == 0 || consumed > input.size()) std::abort();
        if (frame.payload && frame.payload->empty()) std::abort();
        (void)framer.encodeFrame(frame);
        input = input.subspan(consumed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    walk(QVSMUXFramer(), input);
    walk(QVVeyraMuxFramer(), input);
    walk(QVXTLSMuxFramer(), input);
    QVVeyraMuxFramer own;
    QVMuxFrame frame;
    size_t consumed = 0;
    if (own.decodeFrameFromBuffer(input, frame, consumed)) {
        const auto again = own.encodeFrame(frame);
        if (!again || again->size() != consumed ||
            !std::equal(again->begin(), again->end(), input.begin()))
            std::abort();
    }
    return 0;
}
