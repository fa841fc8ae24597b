// The reply side of VMess UDP: a UDP-mode VMess leg (each response chunk is
// one datagram) fed a response of any content in pieces of varying size,
// as the transport would deliver them. The response either follows an
// authentic response header, with the input cut into chunks sealed under
// the right keys (so that datagrams, empty chunks and bad lengths all
// occur), or is the input as it is. Every datagram handed on fits one chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "AdapterTestSupport.h"
#include "QVLogManager.h"
#include "QVVMessAdapterSocket.h"
#include "VMessTestServer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused response logs a warning: kept out, the run stays fast.
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const char* kMethods[] = {"aes-128-gcm", "chacha20-poly1305", "none", "aes-128-cfb"};
    QVVMessSettings settings;
    settings.serverHost = "192.0.2.30";
    settings.serverPort = 443;
    settings.uuid = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc";
    settings.method = kMethods[data[0] % 4];
    auto socket = QVVMessAdapterSocket::initWithSettings(settings);
    socket->setUdpMode(true);
    auto transport = std::make_shared<adaptertest::FakeTransport>();
    auto owner = std::make_shared<adaptertest::DatagramOwner>();
    socket->setSocket(transport);
    socket->setDelegate(owner);
    socket->openSocketWith(adaptertest::sessionTo("192.0.2.53", 53));
    socket->startAdapter();
    const auto& processor = *socket->processor();

    const bool sealed = data[1] & 1;
    const size_t piece = size_t(data[2] % 97) + 1;
    const std::span<const uint8_t> input(data + 3, size - 3);
    std::vector<uint8_t> stream;
    if (sealed) {
        stream = vmesstest::responseHeader(processor);
        std::vector<std::vector<uint8_t>> datagrams;
        for (size_t i = 0; i < input.size();) {
            const size_t length = std::min<size_t>(input[i], input.size() - i - 1);
            datagrams.emplace_back(input.begin() + ptrdiff_t(i + 1),
                                   input.begin() + ptrdiff_t(i + 1 + length));
            i += 1 + length;
        }
        const auto body = processor.method() == QVVMessProcessor::QVVMessSecurityAES128CFB
                              ? vmesstest::responseCFB(processor, datagrams)
                              : vmesstest::responseChunks(processor, datagrams);
        stream.insert(stream.end(), body.begin(), body.end());
    } else {
        stream.assign(input.begin(), input.end());
    }
    for (size_t offset = 0; offset < stream.size(); offset += piece) {
        const auto part = std::span<const uint8_t>(stream).subspan(
            offset, std::min(piece, stream.size() - offset));
        socket->didRead(std::vector<uint8_t>(part.begin(), part.end()), transport.get());
    }
    for (const auto& datagram : owner->datagrams())
        if (datagram.size() > QVVMessProcessor::kMaximumChunkPayload) std::abort();
    return 0;
}
