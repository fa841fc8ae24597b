// Fuzz target for the VMess response reader: the AEAD response header and
// the chunk reader of every method, fed in pieces of varying size. The
// input either follows an authentic response header (so the chunk framing
// is reached) or is read as the header itself; with AEAD methods it may
// also be cut into chunks sealed under the right keys, so that opened
// chunks, empty chunks and length errors all occur.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "QVLogManager.h"
#include "VMessTestServer.h"

// Every refused input logs a warning: kept out, the run stays fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const int64_t kMethods[] = {1, 3, 4, 5};
    const int64_t method = kMethods[data[0] % 4];
    const uint8_t mode = data[1] % 3;
    const size_t piece = size_t(data[2] % 97) + 1;
    const std::span<const uint8_t> input(data + 3, size - 3);
    auto processor = QVVMessProcessor::initWithUUID("5d8d2dd5-1664-4893-b39f-a6ee64b642fc", method);
    if (!processor) return 0;

    std::vector<uint8_t> stream;
    if (mode > 0) stream = vmesstest::responseHeader(*processor);
    if (mode == 2 && (method == 3 || method == 4)) {
        // Chunks of the lengths the input's bytes name, sealed.
        std::vector<std::vector<uint8_t>> chunks;
        for (size_t i = 0; i < input.size();) {
            const size_t length = std::min<size_t>(input[i], input.size() - i - 1);
            chunks.emplace_back(input.begin() + ptrdiff_t(i + 1),
                                input.begin() + ptrdiff_t(i + 1 + length));
            i += 1 + length;
        }
        const auto sealed = vmesstest::responseChunks(*processor, chunks);
        stream.insert(stream.end(), sealed.begin(), sealed.end());
    } else {
        stream.insert(stream.end(), input.begin(), input.end());
    }
    bool joined = false;
    for (size_t offset = 0; offset < stream.size(); offset += piece) {
        const auto part = std::span<const uint8_t>(stream).subspan(
            offset, std::min(piece, stream.size() - offset));
        if ((joined = !joined))
            (void)processor->decryptData(part);
        else
            (void)processor->decryptChunks(part);
    }
    return 0;
}
