#pragma once
// The fixture of the relay tests that carry real loopback traffic: a
// registry of its own, a listener whose connections become test inbound
// legs, rules installed per test, a blocking client, and the final records
// the registry publishes.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <any>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "PolicyDirectoryTestSupport.h"
#include "QVDirectAdapterFactory.h"
#include "QVEngineState.h"
#include "QVRejectAdapterFactory.h"
#include "QVRuleManager.h"
#include "QVRuleManagerTestSupport.h"
#include "QVTunnel.h"
#include "QVTunnelManager.h"
#include "QVTunnelRecord.h"
#include "QVTunnelRecordPushQueue.h"
#include "RelayTestSupport.h"
#include "SocketTestPeers.h"

namespace relaytest {

using namespace std::chrono_literals;

// A connected blocking client socket with generous time-outs.
inline int connectLoopback(uint16_t port) {
    int fd = sockettest::connectLoopback(port);
    if (fd < 0) return fd;
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

inline bool sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Order-sensitive checksum (FNV-1a) of a byte stream, fed in any chunking.
class StreamChecksum {
public:
    void add(const uint8_t* data, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            hash_ ^= data[i];
            hash_ *= 0x100000001b3ull;
        }
        bytes_ += length;
    }
    uint64_t hash() const { return hash_; }
    uint64_t bytes() const { return bytes_; }

private:
    uint64_t hash_ = 0xcbf29ce484222325ull;
    uint64_t bytes_ = 0;
};

// Sends `total` bytes of the stream seeded with `seed`, `chunkSize` at a
// time, each chunk added to `sent` before it goes and what each send took
// added to `taken` (when given); false when a send fails.
inline bool sendStream(int fd, size_t total, uint64_t seed, StreamChecksum& sent,
                       size_t chunkSize = 256 * 1024, std::atomic<uint64_t>* taken = nullptr) {
    sockettest::ByteStream source(seed);
    std::vector<uint8_t> chunk(chunkSize);
    for (size_t done = 0; done < total; done += chunk.size()) {
        source.fill(chunk.data(), chunk.size());
        sent.add(chunk.data(), chunk.size());
        size_t off = 0;
        while (off < chunk.size()) {
            ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
            if (taken) *taken += uint64_t(n);
        }
    }
    return true;
}

// Adds what arrives to `received` until `total` bytes came, the peer closed,
// or a read failed or timed out.
inline void receiveStream(int fd, size_t total, StreamChecksum& received) {
    std::vector<uint8_t> buffer(256 * 1024);
    while (received.bytes() < total) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received.add(buffer.data(), size_t(n));
    }
}

// Reads until `length` bytes came, the peer closed, or a read timed out.
inline std::string receive(int fd, size_t length) {
    std::string out;
    char chunk[4096];
    while (out.size() < length) {
        ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, length - out.size()), 0);
        if (n <= 0) break;
        out.append(chunk, size_t(n));
    }
    return out;
}

// Whether the peer closed (end of stream) within the socket's time-out.
inline bool closedByPeer(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

// The destination a test connection names.
inline InboundLeg::Options destination(std::string host, int64_t port,
                                       QVProxySocketKind kind = QVProxySocketKind::TUN,
                                       std::string answer = std::string()) {
    InboundLeg::Options options;
    options.host = std::move(host);
    options.port = port;
    options.kind = kind;
    options.answer = std::move(answer);
    return options;
}

// Stands in for the resolver: answers names from a table, notes every
// question, and what the tunnel reports it used.
class FakeResolver {
public:
    struct Question {
        std::string host;
        uint64_t recordType;
        int64_t role;
    };

    void install() {
        QVTunnel::setResolverForTesting([this](const std::string& host, uint64_t recordType,
                                               int64_t role, QVDNSLookupCompletion complete) {
            std::vector<std::string> addresses;
            {
                std::lock_guard lock(lock_);
                questions_.push_back({host, recordType, role});
                auto found = answers_.find(host);
                if (found != answers_.end()) addresses = found->second;
            }
            const bool success = !addresses.empty();
            complete(success, false, std::move(addresses), [this](const std::string& used) {
                std::lock_guard lock(lock_);
                used_.push_back(used);
            });
        });
    }
    void answer(const std::string& host, std::vector<std::string> addresses) {
        std::lock_guard lock(lock_);
        answers_[host] = std::move(addresses);
    }
    std::vector<Question> questions() {
        std::lock_guard lock(lock_);
        return questions_;
    }
    std::vector<std::string> used() {
        std::lock_guard lock(lock_);
        return used_;
    }

private:
    std::mutex lock_;
    std::map<std::string, std::vector<std::string>> answers_;
    std::vector<Question> questions_;
    std::vector<std::string> used_;
};

// A policy named `name` whose legs `make` hands out.
inline std::shared_ptr<ScriptedFactory> registerScripted(
    const std::string& name, std::function<std::shared_ptr<QVAdapterSocket>()> make) {
    auto factory = std::make_shared<ScriptedFactory>();
    factory->make = std::move(make);
    policytest::directory().registerFactory(name, factory);
    return factory;
}

// The newest leg a scripted policy handed out: set on the relay's queue,
// read by the test's thread.
class NewestLeg {
public:
    void set(std::shared_ptr<ScriptedAdapterSocket> leg) {
        std::lock_guard lock(mutex_);
        leg_ = std::move(leg);
    }
    std::shared_ptr<ScriptedAdapterSocket> get() const {
        std::lock_guard lock(mutex_);
        return leg_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ScriptedAdapterSocket> leg_;
};

// A policy named `name` whose legs connect at once and then do `onStart`;
// `last`, when given, is told of the newest leg while the test holds it. Held
// weakly: the leg leads back to this factory, so a strong hold would make a
// cycle that outlives the test and leaks.
inline std::shared_ptr<ScriptedFactory> registerScriptedPolicy(
    const std::string& name,
    ScriptedAdapterSocket::Start onStart = ScriptedAdapterSocket::Start::Ready,
    std::shared_ptr<NewestLeg> last = nullptr) {
    return registerScripted(name, [name, onStart, weakLast = std::weak_ptr<NewestLeg>(last)] {
        auto leg = std::make_shared<ScriptedAdapterSocket>(name, true, onStart);
        if (auto last = weakLast.lock()) last->set(leg);
        return leg;
    });
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        QVRejectAdapterFactory::resetEscalations();
        QVEngineState::shared().setOutboundMode(0);
        QVEngineState::shared().setOptimisticDNS(false);
        QVEngineState::shared().setInterruptExistConnections(false);
        manager_ = QVTunnelManager::create();
        observer_ = qv::NotificationCenter::defaultCenter().addObserver(
            QVTunnelRecordUpdateNotification, nullptr, [this](const qv::Notification& n) {
                const auto* record = std::any_cast<std::shared_ptr<QVTunnelRecord>>(&n.object);
                if (!record || !*record || (*record)->endId_() == 0) return;
                std::lock_guard lock(recordsLock_);
                finals_[(*record)->id_()] = *record;
            });
    }

    void TearDown() override {
        listener_.reset();
        manager_->closeAllTunnelAndDrainWithTimeout(5.0);
        QVTunnelRecordPushQueue::sharedInstance().drainForTesting();
        qv::NotificationCenter::defaultCenter().removeObserver(observer_);
        QVTunnel::setAdapterSelectTimeoutForTesting(0);
        QVTunnel::setResolverForTesting(nullptr);
        QVEngineState::shared().setOutboundMode(0);
        QVEngineState::shared().setBlockQUIC(0);
        registry_->unload();
        QVEngineState::shared().setOptimisticDNS(false);
        QVEngineState::shared().setInterruptExistConnections(false);
    }

    void useRules(const std::vector<std::string>& lines) {
        QVRuleManager::sharedInstance().reloadWithRules(qv::test::rules(lines));
    }

    // Connections to the listener name `options`' destination.
    uint16_t listen(InboundLeg::Options options) {
        listener_ = Listener::start([this, options](std::shared_ptr<QVGCDTCPSocket> socket) {
            auto leg = InboundLeg::create(std::move(socket), options);
            {
                std::lock_guard lock(legsLock_);
                legs_.push_back(leg);
            }
            manager_->openTunnelWith(leg);
        });
        EXPECT_TRUE(listener_);
        return listener_ ? listener_->port() : 0;
    }

    // The only listed tunnel, once there is one.
    std::shared_ptr<QVTunnel> onlyTunnel() {
        std::shared_ptr<QVTunnel> found;
        sockettest::waitUntil(
            [&] {
                auto listed = manager_->tunnels();
                if (listed.size() == 1) found = listed.front();
                return found != nullptr;
            },
            10s);
        return found;
    }

    // Whether a listed tunnel selected a leg of policy `name` in time; its
    // record names the policy from then on. A leg connects before its tunnel
    // selects it, so the leg's own state says less.
    bool waitForSelectedLeg(const std::string& name) {
        return sockettest::waitUntil(
            [&] {
                for (const auto& tunnel : manager_->tunnels()) {
                    auto leg = tunnel->adapterSocket();
                    if (leg && leg->name() == name) return true;
                }
                return false;
            },
            10s);
    }

    // The final record of tunnel `id` (1 for the first connection).
    std::shared_ptr<QVTunnelRecord> finalRecord(int64_t id = 1) {
        std::shared_ptr<QVTunnelRecord> found;
        sockettest::waitUntil(
            [&] {
                std::lock_guard lock(recordsLock_);
                auto it = finals_.find(id);
                if (it != finals_.end()) found = it->second;
                return found != nullptr;
            },
            15s);
        return found;
    }

    // The policy registry the relay looks names up in; outlives the tunnels.
    qv::test::StandInRegistry<QVDirectAdapterFactory, QVRejectAdapterFactory> registry_;
    std::shared_ptr<QVTunnelManager> manager_;
    std::shared_ptr<Listener> listener_;
    std::mutex legsLock_;
    std::vector<std::shared_ptr<InboundLeg>> legs_;
    std::mutex recordsLock_;
    std::map<int64_t, std::shared_ptr<QVTunnelRecord>> finals_;
    qv::NotificationCenter::Token observer_ = 0;
};

}  // namespace relaytest
