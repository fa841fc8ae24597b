// Fuzz target for the SOCKS5 client's readers of server input: the TCP
// handshake (method choice, authentication status, CONNECT reply) fed in
// pieces of varying size, and the head of relayed UDP datagrams.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "AdapterTestSupport.h"
#include "QVSocks5AdapterSocket.h"
#include "QVSocks5UDPAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    QVSocks5UDPHeader header;
    if (QVSocks5UDPAdapter::parseReplyDatagram(input, &header) ==
        QVSocks5UDPAdapter::ParseResult::Ok) {
        if (header.payloadOffset > input.size()) __builtin_trap();
    }

    auto transport = std::make_shared<adaptertest::FakeTransport>();
    auto owner = std::make_shared<adaptertest::LegOwner>();
    auto adapter = QVSocks5AdapterSocket::initHost("192.0.2.1", 1080, (data[0] & 1) ? "u" : "", "p",
                                                   false, "", false, false);
    adapter->setSocket(transport);
    adapter->setDelegate(owner);
    adapter->openSocketWith(adaptertest::sessionTo("example.com", 443));
    adapter->startAdapter();
    const size_t piece = size_t(data[0] >> 1) % 19 + 1;
    for (size_t offset = 0; offset < input.size(); offset += piece) {
        const auto part = input.subspan(offset, std::min(piece, input.size() - offset));
        adapter->didRead(std::vector<uint8_t>(part.begin(), part.end()), transport.get());
    }
    return 0;
}
