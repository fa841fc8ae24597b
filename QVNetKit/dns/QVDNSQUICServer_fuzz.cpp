// The DoQ client on reply streams of any content: one query goes out on a
// scripted connection whose server answers with the input, cut into reads
// at points it names, and (odd first byte) ends the stream with FIN. At most
// one reply reaches the resolver, a whole DNS message with the query's ID;
// whatever happened, the query ends and every byte counted is released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "QVDNSQUICServer.h"
#include "QVLogManager.h"

namespace {

struct Resolver : QVDNDServerDelegate {
    int replies = 0;
    void service(QVDNDServerProtocol*, std::vector<uint8_t> data, const std::string&,
                 int64_t) override {
        if (++replies > 1 || data.size() < 12 || data[0] != 0x12 || data[1] != 0x34) std::abort();
    }
};

struct Connection : QVDNSQUICConnection {
    std::weak_ptr<QVDNSQUICConnectionDelegate> owner;
    void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactoryProtocol>) override {}
    void setDelegate(std::weak_ptr<QVDNSQUICConnectionDelegate> d) override { owner = d; }
    void setAutoOpenDefaultStream(bool) override {}
    void connect() override {}
    bool isConnected() const override { return true; }
    int64_t openBidirectionalStream() override { return 0; }
    void writeData(std::span<const uint8_t>, int64_t, int64_t) override {}
    void closeStreamWithFIN(int64_t) override {}
    void closeStreamID(int64_t) override {}
    void forceDisconnect() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused stream logs a warning: kept out, the run stays fast.
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 200 * 1024) return 0;
    auto resolver = std::make_shared<Resolver>();
    auto connection = std::make_shared<Connection>();
    auto client = QVDNSQUICServer::initWithDelegate(
        resolver, [&](const std::string&, int64_t, const std::string&, bool,
                      const std::vector<std::string>&) { return connection; });
    std::vector<uint8_t> query(29, 0);
    query[0] = 0x12;
    query[1] = 0x34;
    client->sendData(query, "127.0.0.1", 853, "dns.test");
    client->didConnectRawSocket(connection.get());
    const size_t step = (data[0] >> 1) == 0 ? size : (data[0] >> 1) * 64;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    for (size_t offset = 0; offset < stream.size(); offset += step) {
        const auto read = stream.subspan(offset, std::min(step, stream.size() - offset));
        client->didReceiveStreamData({read.begin(), read.end()}, 0, connection.get());
    }
    if (data[0] & 1) client->didReceiveStreamFINForStreamID(0, connection.get());
    client->didCloseStreamID(0, std::nullopt, connection.get());
    auto counts = client->counts();
    if (counts.decoderRetainedBytes > 65537 || counts.inFlightRequests > 1) std::abort();
    client->expiredCheckWithTime(1e12);
    counts = client->counts();
    if (counts.unfinishedRequests != 0 || counts.outstandingBytes != 0 ||
        counts.decoderRetainedBytes != 0)
        std::abort();
    client->networkChanged();
    client->counts();
    return 0;
}
