#pragma once
// What the reply-end tests of the Shadowsocks legs share: a server of the
// test's own that reads the request, sends the sealed reply cut where a case
// says and ends its stream; the owner that drives the leg the tunnel's way;
// and the check of how the leg ended. Only the sealing differs between the
// families.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "GCDStreamSocket.h"
#include "SocketTestPeers.h"
#include "ss2022_test_server.h"

namespace replyendtest {

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + i * 7);
    return out;
}

// Answers one accepted connection: waits (bounded) for the request's first
// `requestBytes` bytes (0: whatever its first read brings), sends the first
// `keep` bytes of the reply `seal` makes for them, ends its stream, then
// waits for the leg to close.
inline void serveCutReply(int fd, size_t requestBytes,
                          const std::function<Bytes(const Bytes& request)>& seal,
                          size_t keep = SIZE_MAX) {
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Bytes request;
    if (requestBytes == 0) {
        request.resize(4096);
        const ssize_t n = ::recv(fd, request.data(), request.size(), 0);
        if (n <= 0) return;
        request.resize(size_t(n));
    } else {
        auto received = ss2022test::receive(fd, requestBytes);
        if (!received) return;
        request = std::move(*received);
    }
    Bytes reply = seal(request);
    reply.resize(std::min(keep, reply.size()));
    if (!ss2022test::sendAll(fd, reply)) return;
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
}

// Drives the leg the tunnel's way: writes once and keeps a read in flight.
class Owner : public adaptertest::LegOwner {
public:
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override {
        adaptertest::LegOwner::didBecomeReadyToForwardWith(socket);
        socket->write({'h', 'i'});
        socket->readData();
    }
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override {
        adaptertest::LegOwner::didRead(std::move(data), from);
        from->readData();
    }
    void didReadEndOfStream(QVSocketProtocol*) override { ++ends; }
    std::atomic<int> ends{0};
};

inline bool orderly(const std::optional<QVError>& error) {
    return !error || (error->domain == GCDStreamSocketErrorDomain &&
                      error->code == GCDStreamSocketClosedError);
}

// How a leg ought to end: failed with the family's cut-reply error when the
// reply stopped inside its framing; otherwise as an end of stream where the
// leg half-closes, else as an orderly close.
struct ExpectedEnd {
    bool cut;
    size_t delivered;  // payload bytes the leg hands up before it ends
    // Unset: as the leg says once it ended (it half-closes only where its
    // transport took half-close on while connecting).
    std::optional<bool> halfCloses;
    std::string errorDomain;
    int64_t cutError;
};

// Opens `adapter` towards 127.0.0.1:80, waits until the leg ends one way or
// the other, checks how, and lets the leg go while its owner still lives.
inline void expectLegEnd(const std::shared_ptr<QVAdapterSocket>& adapter,
                         const ExpectedEnd& expected) {
    auto owner = std::make_shared<Owner>();
    struct Release {
        const std::shared_ptr<QVAdapterSocket>& adapter;
        ~Release() { adapter->forceDisconnect(); }
    } release{adapter};
    owner->open(adapter, adaptertest::sessionTo("127.0.0.1", 80));
    ASSERT_TRUE(sockettest::waitUntil([&] { return owner->disconnects() > 0 || owner->ends > 0; },
                                      std::chrono::milliseconds(10000)));
    EXPECT_EQ(owner->received().size(), expected.delivered);
    if (expected.cut) {
        EXPECT_EQ(owner->ends, 0) << "a cut reply passed on as an end of stream";
        ASSERT_EQ(owner->disconnects(), 1);
        ASSERT_TRUE(owner->error()) << "a cut reply passed on as an orderly close";
        EXPECT_EQ(owner->error()->domain, expected.errorDomain);
        EXPECT_EQ(owner->error()->code, expected.cutError);
    } else if (expected.halfCloses.value_or(adapter->respondsTo(QVSocketCapabilityHalfClose))) {
        EXPECT_EQ(owner->ends, 1);
        EXPECT_EQ(owner->disconnects(), 0);
    } else {
        EXPECT_EQ(owner->ends, 0);
        EXPECT_EQ(owner->disconnects(), 1);
        EXPECT_TRUE(orderly(owner->error())) << owner->error()->domain;
    }
}

}  // namespace replyendtest
