// Reads arbitrary bytes as a server's answers: the authentication response
// (fed in two pieces, as it may arrive), the TCP response at the start of a
// stream, and a received UDP message. No read passes the end, a complete TCP
// response never claims more bytes than it was given, and a parsed UDP
// message builds back to the bytes it came from when its address-length
// integer was in the shortest form.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QVHysteria2Wire.h"

using namespace qv::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> input(data, data + size);

    const size_t half = size / 2;
    std::vector<uint8_t> buffer(input.begin(), input.begin() + static_cast<ptrdiff_t>(half));
    if (parseAuthResponse(buffer) != ParseResult::Failure) {
        buffer.insert(buffer.end(), input.begin() + static_cast<ptrdiff_t>(half), input.end());
        const size_t before = buffer.size();
        parseAuthResponse(buffer);
        if (buffer.size() > before) std::abort();
    }

    const TCPResponse response = parseTCPResponse(input);
    if (response.result == ParseResult::Success &&
        (response.consumed > size || response.consumed < 3))
        std::abort();
    if (response.result == ParseResult::Failure && response.length <= kTCPFieldLimit) std::abort();

    if (auto message = parseUDPMessage(input)) {
        if (message->fragmentCount == 0 || message->fragmentID >= message->fragmentCount ||
            message->payload.empty())
            std::abort();
        const auto again =
            encodeUDPMessage(message->sessionID, message->packetID, message->fragmentID,
                             message->fragmentCount, message->address, message->payload);
        if (again.size() > size) std::abort();
        if (again.size() == size && again != input) std::abort();
        splitAddress(message->address);
    }
    return 0;
}
