// The layer base: what a layer that overrides nothing passes down and up,
// what it keeps to itself, and that whatever a layer does override is what
// the base's own routes reach.
#include "QVLayeredSocket.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string text(std::span<const uint8_t> data) { return std::string(data.begin(), data.end()); }

// The socket below: records every call that reaches it.
class RecordingSocket : public QVTCPSocketProtocol {
public:
    std::vector<std::string> calls;

    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override {
        calls.push_back("connect " + host + ":" + std::to_string(port) +
                        " tls=" + std::to_string(enableTLS) + " peer=" + peerName +
                        " skip=" + std::to_string(skipVerify) + " tfo=" + std::to_string(tfo));
    }
    void disconnect() override { calls.push_back("disconnect"); }
    void forceDisconnect() override { calls.push_back("forceDisconnect"); }
    void write(std::span<const uint8_t> data) override { calls.push_back("write " + text(data)); }
    void write(std::span<const uint8_t> data, int64_t tag) override {
        calls.push_back("write " + text(data) + " tag=" + std::to_string(tag));
    }
    void write(std::shared_ptr<const Bytes> data, int64_t tag) override {
        calls.push_back("shared " + (data ? text(*data) : "null") + " tag=" + std::to_string(tag));
    }
    void readData() override { calls.push_back("readData"); }
    void readDataToLength(int64_t length) override {
        calls.push_back("readDataToLength " + std::to_string(length));
    }
    void readDataToData(std::span<const uint8_t> delimiter) override {
        calls.push_back("readDataToData " + text(delimiter));
    }
    bool implementsReadDataToDataMaxLength() const override { return true; }
    void readDataToData(std::span<const uint8_t> delimiter, uint64_t maxLength) override {
        calls.push_back("readDataToData " + text(delimiter) + " max=" + std::to_string(maxLength));
    }
    void readDataToMaxLength(int64_t maximum) override {
        calls.push_back("readDataToMaxLength " + std::to_string(maximum));
    }
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override {
        calls.push_back("setDelegate");
        delegate_ = std::move(delegate);
    }
    bool isConnected() const override { return true; }
    std::optional<std::string> sourceIPAddress() const override { return "10.0.0.1"; }
    int64_t sourcePort() const override { return 1001; }
    std::optional<std::string> proxyIPAddress() const override { return "10.0.0.2"; }
    int64_t proxyPort() const override { return 1002; }
    std::optional<std::string> destinationIPAddress() const override { return "10.0.0.3"; }
    int64_t destinationPort() const override { return 1003; }
    qv::dispatch::QueuePtr _queue() const override { return queue_; }
    void set_queue(qv::dispatch::QueuePtr queue) override {
        calls.push_back("set_queue");
        queue_ = std::move(queue);
    }
    bool enableHalfClose() override {
        calls.push_back("enableHalfClose");
        return true;
    }
    void shutdownWrite() override { calls.push_back("shutdownWrite"); }
    void abortWithReset() override { calls.push_back("abortWithReset"); }

private:
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    qv::dispatch::QueuePtr queue_;
};

// The owner above: records every callback and who sent it.
class RecordingOwner : public QVTCPSocketDelegate {
public:
    std::vector<std::string> events;
    std::vector<const QVTCPSocketProtocol*> senders;

    void didConnectWith(QVTCPSocketProtocol* s) override { note("connected", s); }
    void didRead(Bytes data, QVTCPSocketProtocol* s) override { note("read " + text(data), s); }
    void didWrite(const Bytes*, QVTCPSocketProtocol* s) override { note("wrote", s); }
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* s) override {
        note("tag " + std::to_string(tag), s);
    }
    void didDisconnectWith(QVTCPSocketProtocol* s, const std::optional<QVError>& error) override {
        note(error ? "ended " + error->domain + " " + std::to_string(error->code) : "ended", s);
    }
    void didReceiveFirstData(Bytes, QVTCPSocketProtocol* s) override { note("first data", s); }
    void didCloseReadStreamWith(QVTCPSocketProtocol* s) override { note("read end", s); }

private:
    void note(std::string event, QVTCPSocketProtocol* sender) {
        events.push_back(std::move(event));
        senders.push_back(sender);
    }
};

// A layer that changes nothing.
class PlainLayer : public QVLayeredSocket {
public:
    explicit PlainLayer(std::shared_ptr<QVTCPSocketProtocol> below = nullptr)
        : QVLayeredSocket(std::move(below)) {}
    using QVLayeredSocket::setSocketBelow;
};

// A layer that frames its writes, ends its framing on a close and asks the
// socket below for whole frames: the routes the base keeps must reach these.
class FramingLayer : public QVLayeredSocket {
public:
    explicit FramingLayer(std::shared_ptr<QVTCPSocketProtocol> below)
        : QVLayeredSocket(std::move(below)) {}

    using QVLayeredSocket::write;
    void write(std::span<const uint8_t> data, int64_t tag) override {
        QVLayeredSocket::write(framed(data), tag);
    }
    void disconnect() override {
        QVLayeredSocket::write(framed({}), 0);
        QVLayeredSocket::disconnect();
    }
    void forceDisconnect() override { QVLayeredSocket::readDataToLength(-1); }
    using QVLayeredSocket::readDataToData;
    void readDataToData(std::span<const uint8_t>) override { readDataToLength(4); }

private:
    static Bytes framed(std::span<const uint8_t> data) {
        Bytes out{'['};
        out.insert(out.end(), data.begin(), data.end());
        out.push_back(']');
        return out;
    }
};

const Bytes kData = {'a', 'b', 'c'};
const Bytes kDelimiter = {'\r', '\n'};

struct DownCase {
    const char* name;
    std::function<void(QVTCPSocketProtocol&)> call;
    std::vector<std::string> below;  // what reaches the socket below
};

TEST(QVLayeredSocketTest, PlainLayerPassesEveryCallDownAsItCame) {
    const std::vector<DownCase> cases = {
        {"connect",
         [](QVTCPSocketProtocol& s) {
             s.connectTo("192.0.2.7", 443, true, "example.org", true, true);
         },
         {"connect 192.0.2.7:443 tls=1 peer=example.org skip=1 tfo=1"}},
        {"connect without peer name",
         [](QVTCPSocketProtocol& s) { s.connectTo("192.0.2.7", 80, false, "", false, false); },
         {"connect 192.0.2.7:80 tls=0 peer= skip=0 tfo=0"}},
        {"disconnect", [](QVTCPSocketProtocol& s) { s.disconnect(); }, {"disconnect"}},
        {"forceDisconnect",
         [](QVTCPSocketProtocol& s) { s.forceDisconnect(); },
         {"forceDisconnect"}},
        {"untagged write",
         [](QVTCPSocketProtocol& s) { s.write(std::span(kData)); },
         {"write abc"}},
        {"tagged write",
         [](QVTCPSocketProtocol& s) { s.write(std::span(kData), 9); },
         {"write abc tag=9"}},
        // A shared buffer takes the span write, where a layer that rewrites
        // bytes does so.
        {"shared write",
         [](QVTCPSocketProtocol& s) { s.write(std::make_shared<const Bytes>(kData), 5); },
         {"write abc tag=5"}},
        {"null shared write",
         [](QVTCPSocketProtocol& s) { s.write(std::shared_ptr<const Bytes>(), 5); },
         {}},
        {"readData", [](QVTCPSocketProtocol& s) { s.readData(); }, {"readData"}},
        {"readDataToLength",
         [](QVTCPSocketProtocol& s) { s.readDataToLength(7); },
         {"readDataToLength 7"}},
        {"readDataToData",
         [](QVTCPSocketProtocol& s) { s.readDataToData(kDelimiter); },
         {"readDataToData \r\n"}},
        // The bounded delimiter read is the layer's own delimiter read.
        {"bounded readDataToData",
         [](QVTCPSocketProtocol& s) { s.readDataToData(kDelimiter, 64); },
         {"readDataToData \r\n"}},
        {"readDataToMaxLength",
         [](QVTCPSocketProtocol& s) { s.readDataToMaxLength(11); },
         {"readDataToMaxLength 11"}},
        // Half-close stays off and its calls end this layer, not the one below.
        {"enableHalfClose", [](QVTCPSocketProtocol& s) { EXPECT_FALSE(s.enableHalfClose()); }, {}},
        {"shutdownWrite", [](QVTCPSocketProtocol& s) { s.shutdownWrite(); }, {"disconnect"}},
        {"abortWithReset", [](QVTCPSocketProtocol& s) { s.abortWithReset(); }, {"forceDisconnect"}},
        // The owner and its queue stay with the layer.
        {"setDelegate",
         [](QVTCPSocketProtocol& s) { s.setDelegate(std::make_shared<RecordingOwner>()); },
         {}},
        {"set_queue", [](QVTCPSocketProtocol& s) { s.set_queue(nullptr); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto below = std::make_shared<RecordingSocket>();
        PlainLayer layer(below);
        c.call(layer);
        EXPECT_EQ(below->calls, c.below);
    }
}

TEST(QVLayeredSocketTest, PlainLayerReadsTheSocketBelowAndKeepsItsOwner) {
    auto below = std::make_shared<RecordingSocket>();
    PlainLayer layer(below);
    EXPECT_EQ(layer.socket(), below);
    EXPECT_TRUE(layer.isConnected());
    EXPECT_EQ(layer.sourceIPAddress(), "10.0.0.1");
    EXPECT_EQ(layer.sourcePort(), 1001);
    EXPECT_EQ(layer.proxyIPAddress(), "10.0.0.2");
    EXPECT_EQ(layer.proxyPort(), 1002);
    EXPECT_EQ(layer.destinationIPAddress(), "10.0.0.3");
    EXPECT_EQ(layer.destinationPort(), 1003);
    EXPECT_FALSE(layer.implementsReadDataToDataMaxLength());
    EXPECT_FALSE(layer.sourceAddressIsInsideTunnel());

    auto owner = std::make_shared<RecordingOwner>();
    layer.setDelegate(owner);
    EXPECT_EQ(layer.delegate(), owner);
    EXPECT_EQ(below->delegate(), nullptr);
    owner.reset();
    EXPECT_EQ(layer.delegate(), nullptr);  // held weakly

    auto queue = qv::dispatch::Queue::create("layer test");
    layer.set_queue(queue);
    EXPECT_EQ(layer._queue(), queue);
    EXPECT_EQ(below->_queue(), nullptr);
}

TEST(QVLayeredSocketTest, WithoutASocketBelowEveryCallIsHarmless) {
    PlainLayer layer;
    layer.connectTo("192.0.2.7", 443, false, "", false, false);
    layer.write(std::span(kData));
    layer.write(std::span(kData), 1);
    layer.write(std::make_shared<const Bytes>(kData), 1);
    layer.readData();
    layer.readDataToLength(1);
    layer.readDataToData(kDelimiter);
    layer.readDataToMaxLength(1);
    layer.disconnect();
    layer.forceDisconnect();
    EXPECT_EQ(layer.socket(), nullptr);
    EXPECT_FALSE(layer.isConnected());
    EXPECT_EQ(layer.sourceIPAddress(), std::nullopt);
    EXPECT_EQ(layer.sourcePort(), -1);
    EXPECT_EQ(layer.proxyIPAddress(), std::nullopt);
    EXPECT_EQ(layer.proxyPort(), -1);
    EXPECT_EQ(layer.destinationIPAddress(), std::nullopt);
    EXPECT_EQ(layer.destinationPort(), -1);
}

TEST(QVLayeredSocketTest, ASocketPutBelowLaterTakesTheCalls) {
    auto first = std::make_shared<RecordingSocket>();
    auto second = std::make_shared<RecordingSocket>();
    PlainLayer layer;
    layer.readData();
    layer.setSocketBelow(first);
    layer.readData();
    layer.setSocketBelow(second);
    layer.disconnect();
    EXPECT_EQ(first->calls, std::vector<std::string>{"readData"});
    EXPECT_EQ(second->calls, std::vector<std::string>{"disconnect"});
    // Putting it below does not make the layer its delegate.
    EXPECT_EQ(second->delegate(), nullptr);
}

TEST(QVLayeredSocketTest, CallbacksOfTheSocketBelowReachTheOwnerFromTheLayer) {
    auto below = std::make_shared<RecordingSocket>();
    auto layer = std::make_shared<PlainLayer>(below);
    auto owner = std::make_shared<RecordingOwner>();
    layer->setDelegate(owner);
    QVTCPSocketDelegate& asDelegate = *layer;

    asDelegate.didConnectWith(below.get());
    asDelegate.didRead({'h', 'i'}, below.get());
    const Bytes written = kData;
    asDelegate.didWrite(&written, below.get());
    asDelegate.didWriteTag(-3, below.get());
    // Not passed up: a layer turns half-close on itself.
    asDelegate.didCloseReadStreamWith(below.get());
    asDelegate.didReceiveFirstData({'x'}, below.get());
    asDelegate.didDisconnectWith(below.get(), QVError{"Below", 54, "reset"});

    EXPECT_EQ(owner->events, (std::vector<std::string>{"connected", "read hi", "wrote", "tag -3",
                                                       "ended Below 54"}));
    for (auto* sender : owner->senders) EXPECT_EQ(sender, layer.get());

    // Without an owner the callbacks go nowhere.
    layer->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
    asDelegate.didRead({'h'}, below.get());
    asDelegate.didDisconnectWith(below.get(), std::nullopt);
    EXPECT_EQ(owner->events.size(), 5u);
}

TEST(QVLayeredSocketTest, TheBaseRoutesReachTheLayersOverrides) {
    struct Case {
        const char* name;
        std::function<void(QVTCPSocketProtocol&)> call;
        std::vector<std::string> below;
    };
    const std::vector<Case> cases = {
        {"tagged write",
         [](QVTCPSocketProtocol& s) { s.write(std::span(kData), 2); },
         {"write [abc] tag=2"}},
        {"shared write",
         [](QVTCPSocketProtocol& s) { s.write(std::make_shared<const Bytes>(kData), 4); },
         {"write [abc] tag=4"}},
        {"untagged write is the base's",
         [](QVTCPSocketProtocol& s) { s.write(std::span(kData)); },
         {"write abc"}},
        {"disconnect",
         [](QVTCPSocketProtocol& s) { s.disconnect(); },
         {"write [] tag=0", "disconnect"}},
        {"shutdownWrite",
         [](QVTCPSocketProtocol& s) { s.shutdownWrite(); },
         {"write [] tag=0", "disconnect"}},
        {"abortWithReset",
         [](QVTCPSocketProtocol& s) { s.abortWithReset(); },
         {"readDataToLength -1"}},
        {"delimiter read",
         [](QVTCPSocketProtocol& s) { s.readDataToData(kDelimiter); },
         {"readDataToLength 4"}},
        {"bounded delimiter read",
         [](QVTCPSocketProtocol& s) { s.readDataToData(kDelimiter, 9); },
         {"readDataToLength 4"}},
        {"readData is the base's", [](QVTCPSocketProtocol& s) { s.readData(); }, {"readData"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto below = std::make_shared<RecordingSocket>();
        FramingLayer layer(below);
        c.call(layer);
        EXPECT_EQ(below->calls, c.below);
    }
}

}  // namespace
