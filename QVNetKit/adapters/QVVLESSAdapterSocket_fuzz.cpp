// Fuzz target for the VLESS response reader of the adapter socket: the
// response header, Vision unpadding and the UDP-mode datagram reader, fed in
// pieces of varying size as the transport would deliver them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "AdapterTestSupport.h"
#include "QVVLESSAdapterSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    QVVLESSSettings settings;
    settings.serverHost = "192.0.2.20";
    settings.serverPort = 443;
    settings.uuid = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc";
    if (data[0] & 1) settings.flow = QVVLESSAdapterSocket::kVisionFlow;
    auto socket = QVVLESSAdapterSocket::initWithSettings(settings);
    socket->setUdpMode(data[0] & 2);
    auto transport = std::make_shared<adaptertest::FakeTransport>();
    auto owner = std::make_shared<adaptertest::DatagramOwner>();
    socket->setSocket(transport);
    socket->setDelegate(owner);
    socket->openSocketWith(adaptertest::sessionTo("example.com", 443));
    const size_t piece = size_t(data[1] % 97) + 1;
    const std::span<const uint8_t> input(data + 2, size - 2);
    for (size_t offset = 0; offset < input.size(); offset += piece) {
        const auto part = input.subspan(offset, std::min(piece, input.size() - offset));
        socket->didRead(std::vector<uint8_t>(part.begin(), part.end()), transport.get());
    }
    return 0;
}
