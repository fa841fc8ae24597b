// Fuzzes the gRPC message decoder with arbitrary server bytes in both modes:
// whatever arrives, decoding stays inside its bounds, a split feed decodes
// the same chunks as a whole one, and every decoded chunk re-encodes into a
// message that decodes back to itself.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "QVGRPCFrameCoder.h"

namespace {

std::vector<std::vector<uint8_t>> drain(QVGRPCFrameCoder& coder) {
    std::vector<std::vector<uint8_t>> out;
    uint64_t total = 0;
    while (auto chunk = coder.nextFrame()) {
        total += chunk->size();
        out.push_back(std::move(*chunk));
    }
    if (out.size() > QVGRPCFrameCoder::kMaximumChunks ||
        total > QVGRPCFrameCoder::kMaximumBodyBytes)
        std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool multi = data[0] & 1;
    const size_t split = size > 1 ? data[0] % size : 0;
    std::span<const uint8_t> input(data + 1, size - 1);

    QVGRPCFrameCoder whole(multi);
    whole.feedBytes(input);
    auto a = drain(whole);

    QVGRPCFrameCoder pieces(multi);
    const size_t cut = std::min(split, input.size());
    pieces.feedBytes(input.first(cut));
    pieces.feedBytes(input.subspan(cut));
    auto b = drain(pieces);
    // A failure drops what was decoded, so only healthy runs must agree.
    if (!whole.decoderError() && !pieces.decoderError() && a != b) std::abort();
    if (static_cast<bool>(whole.decoderError()) != static_cast<bool>(pieces.decoderError()))
        std::abort();

    if (!a.empty()) {
        auto message = multi ? QVGRPCFrameCoder::encodeMultiFrame(a)
                             : QVGRPCFrameCoder::encodeFrame(a.front());
        if (!message) std::abort();
        QVGRPCFrameCoder again(multi);
        again.feedBytes(*message);
        auto c = drain(again);
        if (again.decoderError()) std::abort();
        if (multi ? c != a : (c.size() != 1 || c.front() != a.front())) std::abort();
    }
    whole.reset();
    if (whole.decoderError() || whole.hasBufferedData()) std::abort();
    return 0;
}
