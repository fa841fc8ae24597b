// The multiplex connection's receive path on arbitrary input, in the
// framing the first byte picks, cut into chunks whose sizes the input
// names; decoding passes beyond the first run from the parse queue, so the
// connection is torn down and its writes waited for before it goes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "MuxFuzzSupport.h"
#include "QVMultiplexConnection.h"

namespace {

// A transport that is connected at once and takes whatever it is given.
class QuietTransport : public QVTCPSocketProtocol {
public:
    void connectTo(const std::string&, int64_t, bool, const std::string&, bool, bool) override {}
    void disconnect() override {}
    void forceDisconnect() override {}
    void write(std::span<const uint8_t>) override {}
    void write(std::span<const uint8_t>, int64_t) override {}
    void readData() override {}
    void readDataToLength(int64_t) override {}
    void readDataToData(std::span<const uint8_t>) override {}
    void readDataToMaxLength(int64_t) override {}
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> d) override { delegate_ = std::move(d); }
    bool isConnected() const override { return true; }
    std::optional<std::string> sourceIPAddress() const override { return std::nullopt; }
    int64_t sourcePort() const override { return -1; }
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override { return std::nullopt; }
    int64_t destinationPort() const override { return -1; }
    qv::dispatch::QueuePtr _queue() const override { return nullptr; }
    void set_queue(qv::dispatch::QueuePtr) override {}

private:
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto transport = std::make_shared<QuietTransport>();
    auto connection = QVMultiplexConnection::initWithSocket(transport, muxfuzz::framerFor(data[0]),
                                                            nullptr, "fuzz", 8);
    connection->didConnectWith(transport.get());
    std::vector<std::shared_ptr<QVMuxStream>> streams;
    for (int i = 0; i < 3; ++i)
        if (auto stream = connection->openStream()) streams.push_back(stream);
    muxfuzz::feedInChunks({data + 1, size - 1}, [&](std::vector<uint8_t> piece) {
        connection->didRead(std::move(piece), transport.get());
    });
    connection->forceDisconnect();
    connection->waitForPendingWrites();
    return 0;
}
