// The Trojan UDP reply reader on an arbitrary reply stream. The first byte
// picks how the socket answers each read: with exactly the bytes asked for
// (as a real socket does), or with pieces whose sizes the input names, so
// that reads of the wrong size reach every state too. Nothing may be read
// out of bounds, and every read asked for is one of 1 to 65,535 bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "QVTrojanUDPAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool exact = !(data[0] & 1);
    std::span<const uint8_t> input(data + 1, size - 1);
    QVTrojanUDPReplyReader reader;
    int64_t want = QVTrojanUDPReplyReader::kFirstRead;
    while (!input.empty()) {
        size_t take = size_t(want);
        if (!exact) {
            take = input[0] % 24;
            input = input.subspan(1);
        }
        take = std::min(take, input.size());
        const auto piece = input.first(take);
        input = input.subspan(take);
        const auto step = reader.feed(piece);
        if (step.action == QVTrojanUDPReplyReader::Fail) {
            // The channel is closed after a failure; a new one starts afresh.
            reader.reset();
            want = QVTrojanUDPReplyReader::kFirstRead;
            continue;
        }
        if (step.length < 1 || step.length > 65535) __builtin_trap();
        if (step.action == QVTrojanUDPReplyReader::Deliver && reader.port() > 65535)
            __builtin_trap();
        want = step.length;
    }
    return 0;
}
