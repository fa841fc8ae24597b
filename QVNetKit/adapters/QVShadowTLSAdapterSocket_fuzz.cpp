// Fuzz target for the ShadowTLS leg's reader of the SOCKS5 server's replies
// (greeting choice, CONNECT reply, the bytes behind it), fed in pieces of
// varying size with the exchange's write completions in between.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "AdapterTestSupport.h"
#include "QVShadowTLSAdapterSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    auto transport = std::make_shared<adaptertest::FakeTransport>();
    auto owner = std::make_shared<adaptertest::LegOwner>();
    auto adapter = QVShadowTLSAdapterSocket::initHost("192.0.2.1", 443, "pw", "cover.example",
                                                      "chrome", false, false);
    adapter->setSocket(transport);
    adapter->setDelegate(owner);
    adapter->setSession(adaptertest::sessionTo((data[0] & 1) ? "example.com" : "127.0.0.1", 443));
    adapter->startAdapter();
    const size_t piece = size_t(data[0] >> 1) % 23 + 1;
    for (size_t offset = 0; offset < input.size(); offset += piece) {
        adapter->didWrite(nullptr, transport.get());
        const auto part = input.subspan(offset, std::min(piece, input.size() - offset));
        adapter->didRead(std::vector<uint8_t>(part.begin(), part.end()), transport.get());
    }
    adapter->readData();
    // Nothing but the bytes behind the reply reaches the owner.
    if (owner->received().size() >= input.size() && !input.empty()) __builtin_trap();
    return 0;
}
