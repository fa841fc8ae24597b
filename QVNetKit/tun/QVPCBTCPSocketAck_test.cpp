// The TUN stream socket against a peer whose every segment the test writes
// itself, so that acknowledgements can cover part of a write.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "QVPCBTCPSocket.h"
#include "QVTUNAcceptTesting.h"
#include "QVTUNManager.h"
#include "lwip_test_packets.h"

namespace {

using namespace std::chrono_literals;
using namespace qv_lwip_test;

// The machine's side of the TUN device: keeps what the stack sends.
class ScriptedPeer : public QVTUNManagerDelegate {
public:
    void sendDataToTUN(const std::vector<uint8_t>& packet, int) override {
        std::lock_guard lock(mutex_);
        if (auto parsed = parse(packet)) segments_.push_back(parsed->seg);
        changed_.notify_all();
    }
    void sendDatasToTUN(const std::vector<std::vector<uint8_t>>& packets,
                        const std::vector<int>& families) override {
        for (size_t i = 0; i < packets.size(); ++i) sendDataToTUN(packets[i], families[i]);
    }
    // The next segment the stack sent that `match` accepts; earlier ones
    // that it does not accept are dropped.
    template <class Match>
    std::optional<Segment> next(Match match) {
        std::unique_lock lock(mutex_);
        std::optional<Segment> found;
        changed_.wait_for(lock, 20s, [&] {
            while (!segments_.empty()) {
                Segment s = segments_.front();
                segments_.pop_front();
                if (match(s)) {
                    found = s;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Segment> segments_;
};

class Tags : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override {}
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didWriteTag(int64_t tag, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        tags.push_back(tag);
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {}
    std::vector<int64_t> completed() {
        std::lock_guard lock(mutex);
        return tags;
    }
    std::mutex mutex;
    std::vector<int64_t> tags;
};

TEST(PCBSocketAcknowledgement, APartialAcknowledgementCompletesOnlyTheWritesItCovers) {
    auto& manager = QVTUNManager::sharedInstance();
    auto peer = std::make_shared<ScriptedPeer>();
    manager.setDelegate(peer);
    manager.start();
    std::shared_ptr<QVPCBTCPSocket> socket;
    auto owner = std::make_shared<Tags>();
    QVTUNManager::performOnLwipQueueSync([&] {
        QVTUNAcceptTesting::setSocketHandler([&](std::shared_ptr<QVPCBTCPSocket> s) {
            s->setDelegate(owner);
            socket = std::move(s);
        });
    });

    Segment client;
    client.src = addr("198.18.0.1");
    client.dst = addr("10.20.30.40");
    static uint16_t nextPort = 40000;  // a fresh connection on every run
    client.sport = nextPort++;
    client.dport = 80;
    auto send = [&](uint32_t seq, uint32_t ack, uint8_t flags, std::vector<uint8_t> options = {}) {
        Segment s = client;
        s.seq = seq;
        s.ack = ack;
        s.flags = flags;
        s.options = std::move(options);
        manager.receiveDataFromTUN(build(s));
        // The segment has been through the stack, and what the socket told
        // its owner because of it has been delivered.
        QVTUNManager::performOnLwipQueueSync([] {});
        if (socket) socket->_queue()->sync([] {});
    };
    const uint32_t isn = 5000;
    // A maximum segment size of 200: the writes span several segments.
    send(isn, 0, kSyn, {2, 4, 0x00, 0xC8});
    auto synAck = peer->next([](const Segment& s) { return s.flags == (kSyn | kAck); });
    ASSERT_TRUE(synAck);
    const uint32_t server = synAck->seq + 1;
    send(isn + 1, server, kAck);
    ASSERT_TRUE(socket);

    socket->write(std::vector<uint8_t>(100, 'a'), 1);
    socket->write(std::vector<uint8_t>(200, 'b'), 2);
    socket->write(std::vector<uint8_t>(300, 'c'), 3);
    // lwIP holds small segments back while one is unacknowledged (Nagle):
    // the first write goes alone, the other two once it is acknowledged.
    auto first = peer->next([](const Segment& s) { return !s.payload.empty(); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.size(), 100u);
    EXPECT_TRUE(owner->completed().empty());
    send(isn + 1, server + 60, kAck);
    EXPECT_TRUE(owner->completed().empty());
    send(isn + 1, server + 100, kAck);
    EXPECT_EQ(owner->completed(), std::vector<int64_t>{1});
    uint32_t sent = 100;
    // The last 100 bytes are held back again until the rest is acknowledged.
    while (sent < 500) {
        auto data = peer->next(
            [&](const Segment& s) { return s.seq == server + sent && !s.payload.empty(); });
        ASSERT_TRUE(data);
        sent += uint32_t(data->payload.size());
    }
    // lwIP reports acknowledgements by whole segments (bytes 100-300, then
    // 300-500): the end of the first completes the second write, the end of
    // the next is still inside the third.
    send(isn + 1, server + 300, kAck);
    EXPECT_EQ(owner->completed(), (std::vector<int64_t>{1, 2}));
    send(isn + 1, server + 500, kAck);
    EXPECT_EQ(owner->completed(), (std::vector<int64_t>{1, 2}));
    auto last = peer->next([&](const Segment& s) { return s.seq == server + 500; });
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload.size(), 100u);
    send(isn + 1, server + 600, kAck);
    EXPECT_EQ(owner->completed(), (std::vector<int64_t>{1, 2, 3}));

    QVTUNManager::performOnLwipQueueSync([] { QVTUNAcceptTesting::setSocketHandler({}); });
    socket->abortWithReset();
    manager.stop();
    QVTUNManager::performOnLwipQueueSync([] {});
    manager.setDelegate({});
}

}  // namespace
