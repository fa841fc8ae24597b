// Many relayed connections at once, idle after their first exchange, then
// closed: nothing of them may stay behind (descriptors, admissions, listed
// tunnels; the sanitizer's leak check at exit covers memory). The peer runs
// in a process of its own. The larger run with the memory measurement is
// the relay benchmark's (4000 connections: the cleanup admission of 8192
// legs holds at most 4096 at once); here 1000 keeps a sanitizer build on a
// small machine quick (VEYRA_RELAY_TEST_CONNECTIONS changes it).

#include <dirent.h>

#include <cstdlib>

#include "QVTunnelCleanup.h"
#include "RelayTestFixture.h"

namespace relaytest {
namespace {

size_t openDescriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

size_t connectionCount() {
    const char* value = std::getenv("VEYRA_RELAY_TEST_CONNECTIONS");
    const long parsed = value ? std::strtol(value, nullptr, 10) : 0;
    return parsed > 0 ? size_t(parsed) : 1000;
}

TEST_F(RelayTest, ManyIdleRelayedConnectionsLeaveNothingBehindWhenClosed) {
    PeerProcess peer(std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/relay/testdata/relay_peer.py");
    ASSERT_TRUE(peer.running());
    auto greeting = peer.readLine(30s);
    ASSERT_TRUE(greeting && greeting->rfind("echo ", 0) == 0) << greeting.value_or("(none)");
    const int echoPort = std::stoi(greeting->substr(5));

    useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    const uint16_t port = listen(destination("127.0.0.1", echoPort));
    const size_t descriptors = openDescriptors();
    const uint64_t admissions = QVTunnelCleanupReservation::outstanding();
    const size_t count = connectionCount();

    peer.send("connect " + std::to_string(port) + " " + std::to_string(count));
    auto ready = peer.readLine(600s);
    ASSERT_EQ(ready.value_or("(none)"), "ready " + std::to_string(count));
    ASSERT_EQ(manager_->count(), count);
    size_t forwarding = 0;
    for (const auto& tunnel : manager_->tunnels())
        forwarding += tunnel->status() == QVTunnelStatusForwarding;
    EXPECT_EQ(forwarding, count);
    EXPECT_EQ(openDescriptors(), descriptors + 2 * count);

    peer.send("close");
    ASSERT_EQ(peer.readLine(120s).value_or("(none)"), "closed");
    EXPECT_TRUE(sockettest::waitUntil([&] { return manager_->count() == 0; }, 120s))
        << manager_->count() << " still listed";
    EXPECT_TRUE(sockettest::waitUntil(
        [&] { return QVTunnelCleanupReservation::outstanding() == admissions; }, 60s));
    EXPECT_TRUE(sockettest::waitUntil([&] { return openDescriptors() == descriptors; }, 60s))
        << openDescriptors() - descriptors << " descriptors left";
    std::lock_guard lock(legsLock_);
    legs_.clear();
}

}  // namespace
}  // namespace relaytest
