// The plaintext a server sends reaches the owner through the read buffer in
// whatever pieces the records cut it into, while the owner asks for any
// bytes, exact lengths, delimiters or at most a length: every chunk taken
// must be what was asked for, bytes come out once and in order, and only
// framed reads ever overflow.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QVuTLSSocket.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::vector<uint8_t> take(size_t n) {
        n = std::min(n, size - std::min(size, at));
        std::vector<uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    QVuTLSReadBuffer buffer;
    // Small limits so that overflows are reachable.
    buffer.setMaximumBufferedLength(in.byte() % 4 == 0 ? 0 : 1 + in.byte());
    std::vector<uint8_t> appended, taken, delimiter;
    uint64_t length = 0;
    while (!in.empty()) {
        const uint8_t op = in.byte();
        switch (op % 3) {
            case 0: {
                auto piece = in.take(op / 3 % 64);
                buffer.appendData(piece);
                appended.insert(appended.end(), piece.begin(), piece.end());
                break;
            }
            case 1: {
                const auto mode = static_cast<QVuTLSReadBuffer::Mode>(in.byte() % 5);
                length = in.byte();
                delimiter = in.take(in.byte() % 4);
                buffer.requestMode(mode, length, delimiter);
                break;
            }
            default: {
                const auto mode = buffer.mode();
                const uint64_t before = buffer.bufferedLength();
                const bool overflowed = buffer.isOverflowed();
                if (overflowed && mode != QVuTLSReadBuffer::ModeExactLength &&
                    mode != QVuTLSReadBuffer::ModeDelimiter)
                    abort();
                auto chunk = buffer.takeSatisfiedChunk();
                if (!chunk) {
                    if (buffer.bufferedLength() != before || buffer.mode() != mode) abort();
                    if (mode == QVuTLSReadBuffer::ModeAny && before > 0) abort();
                    break;
                }
                if (chunk->empty() || chunk->size() > before || buffer.hasPendingRequest()) abort();
                if (buffer.bufferedLength() != before - chunk->size()) abort();
                if (mode == QVuTLSReadBuffer::ModeAny && chunk->size() != before) abort();
                if (mode == QVuTLSReadBuffer::ModeExactLength && chunk->size() != length) abort();
                if (mode == QVuTLSReadBuffer::ModeMaxLength &&
                    chunk->size() != std::min<uint64_t>(length, before))
                    abort();
                if (mode == QVuTLSReadBuffer::ModeDelimiter &&
                    (chunk->size() < delimiter.size() ||
                     std::search(chunk->begin(), chunk->end(), delimiter.begin(),
                                 delimiter.end()) != chunk->end() - ptrdiff_t(delimiter.size())))
                    abort();
                taken.insert(taken.end(), chunk->begin(), chunk->end());
                break;
            }
        }
        if (taken.size() + buffer.bufferedLength() != appended.size()) abort();
    }
    // Bytes come out once and in order.
    if (!std::equal(taken.begin(), taken.end(), appended.begin())) abort();
    buffer.reset();
    if (buffer.bufferedLength() != 0 || buffer.hasPendingRequest()) abort();
    return 0;
}
