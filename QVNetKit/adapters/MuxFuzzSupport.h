#pragma once
// What the multiplexing fuzz targets share: the framing picked by the
// input's first byte, and the rest of the input cut into the chunks it
// names, so that frames reach the receive path split at every kind of place.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "QVMuxFramer.h"

namespace muxfuzz {

inline std::shared_ptr<QVMuxFramer> framerFor(uint8_t pick) {
    switch (pick % 3) {
        case 0:
            return std::make_shared<QVSMUXFramer>();
        case 1:
            return std::make_shared<QVVeyraMuxFramer>();
        default:
            return std::make_shared<QVXTLSMuxFramer>();
    }
}

// Each chunk: one byte naming its size (times 97, plus 1), then that many
// bytes (fewer at the end).
template <typename Deliver>
void feedInChunks(std::span<const uint8_t> input, const Deliver& deliver) {
    while (!input.empty()) {
        const size_t take = std::min<size_t>(input.size(), size_t(input[0]) * 97 + 1);
        input = input.subspan(1);
        const auto piece = input.first(std::min(take, input.size()));
        input = input.subspan(piece.size());
        deliver(std::vector<uint8_t>(piece.begin(), piece.end()));
    }
}

}  // namespace muxfuzz
