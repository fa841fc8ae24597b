// Fuzz target for the HTTP CONNECT reply reader: the status-line reading on
// its own, and a socket waiting for the proxy's reply that gets the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "AdapterTestSupport.h"
#include "QVHTTPSAdapterSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    (void)QVHTTPSAdapterSocket::statusCodeOfReply(input);

    auto transport = std::make_shared<adaptertest::FakeTransport>();
    auto owner = std::make_shared<adaptertest::LegOwner>();
    auto adapter =
        QVHTTPSAdapterSocket::initHost("192.0.2.1", 8080, "u", "p", false, "", false, false);
    adapter->setSocket(transport);
    adapter->setDelegate(owner);
    adapter->openSocketWith(adaptertest::sessionTo("example.com", 443));
    adapter->startAdapter();
    adapter->didRead(std::vector<uint8_t>(input.begin(), input.end()), transport.get());
    adapter->didRead(std::vector<uint8_t>(input.begin(), input.end()), transport.get());
    return 0;
}
