// The Mux.Cool frame reader on arbitrary bytes cut at arbitrary places: it
// never reads past what it was given, consumes only whole frames, and a
// stream cut anywhere unframes to the same data as the stream whole.
#include <vector>

#include "QVShadowsocksMuxCoolSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t cut = data[0] % (size);
    std::span<const uint8_t> stream(data + 1, size - 1);
    using U = QVShadowsocksMuxCoolSocket::Unframe;

    std::vector<uint8_t> whole;
    size_t consumed = 0;
    const U wholeResult = QVShadowsocksMuxCoolSocket::unframe(stream, consumed, whole);
    if (consumed > stream.size() || whole.size() > stream.size()) __builtin_trap();

    // The same bytes in two reads, the remainder carried over as the socket does.
    std::vector<uint8_t> pieces,
        held(stream.begin(), stream.begin() + std::min(cut, stream.size()));
    size_t used = 0;
    U result = QVShadowsocksMuxCoolSocket::unframe(held, used, pieces);
    if (result == U::Incomplete) {
        held.erase(held.begin(), held.begin() + ptrdiff_t(used));
        held.insert(held.end(), stream.begin() + std::min(cut, stream.size()), stream.end());
        used = 0;
        result = QVShadowsocksMuxCoolSocket::unframe(held, used, pieces);
    }
    if (result != wholeResult) __builtin_trap();
    if (result != U::Failed && pieces != whole) __builtin_trap();
    return 0;
}
