// Fuzz target for the WebSocket client's readers of server input: the
// upgrade answer, and the frame reader fed in pieces of varying size as the
// socket below would deliver them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "AdapterTestSupport.h"
#include "QVWebSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    auto below = std::make_shared<adaptertest::FakeTransport>();

    auto upgrade = QVWebSocket::initWithSocket(below, "/", {});
    (void)upgrade->_wsRspHeaderData(input);

    auto ws = QVWebSocket::initWithSocket(below, "/", {});
    ws->setIsReady(true);
    const size_t piece = size_t(data[0] % 61) + 1;
    for (size_t offset = 0; offset < input.size(); offset += piece) {
        const auto part = input.subspan(offset, std::min(piece, input.size() - offset));
        ws->didRead(std::vector<uint8_t>(part.begin(), part.end()), below.get());
    }
    return 0;
}
