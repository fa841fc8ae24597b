#include "QVOwnEndpoints.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

TEST(QVOwnEndpoints, AnAddressMatchesTheListenersThatWouldAcceptIt) {
    QVOwnEndpoints own;
    ASSERT_NE(own.add("127.0.0.1", 1000), 0u);
    ASSERT_NE(own.add("localhost", 2000), 0u);
    ASSERT_NE(own.add("0.0.0.0", 3000), 0u);
    ASSERT_NE(own.add("::1", 4000), 0u);
    struct Case {
        const char* address;
        int64_t port;
        bool own;
    } cases[] = {
        {"127.0.0.1", 1000, true},
        {"127.0.0.1", 1001, false},
        // A listener on one loopback address does not take another.
        {"127.0.0.2", 1000, false},
        {"::1", 1000, false},
        {"::ffff:127.0.0.1", 1000, true},
        {"[::ffff:127.0.0.1]", 1000, true},
        // The unspecified address reaches the loopback address.
        {"0.0.0.0", 1000, true},
        {"127.0.0.1", 2000, true},
        {"::1", 2000, true},
        {"[::1]", 2000, true},
        {"127.0.0.2", 2000, false},
        // Every local address of both families reaches a wildcard listener.
        {"127.0.0.1", 3000, true},
        {"127.9.9.9", 3000, true},
        {"::1", 3000, true},
        {"::", 3000, true},
        {"0:0:0:0:0:0:0:1", 3000, true},
        {"192.0.2.1", 3000, false},
        {"2001:db8::1", 3000, false},
        {"::1", 4000, true},
        {"::", 4000, true},
        {"127.0.0.1", 4000, false},
        // Names are never looked up here.
        {"localhost", 2000, false},
        {"", 3000, false},
        {"not an address", 3000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(own.contains(c.address, c.port), c.own) << c.address << " port " << c.port;
    }
}

TEST(QVOwnEndpoints, AWildcardListenerTakesTheMachinesOtherAddresses) {
    QVOwnEndpoints own;
    own.add("*", 5000);
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int checked = 0;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text,
                  sizeof text);
        EXPECT_TRUE(own.contains(text, 5000)) << text;
        EXPECT_FALSE(own.contains(text, 5001)) << text;
        ++checked;
    }
    freeifaddrs(list);
    EXPECT_GT(checked, 0);
}

TEST(QVOwnEndpoints, ARemovedListenerNoLongerMatchesAndBadEntriesAreRefused) {
    QVOwnEndpoints own;
    EXPECT_TRUE(own.empty());
    EXPECT_EQ(own.add("127.0.0.1", 0), 0u);
    EXPECT_EQ(own.add("127.0.0.1", 70000), 0u);
    EXPECT_EQ(own.add("eth0", 80), 0u);
    const uint64_t first = own.add("localhost", 6000);
    const uint64_t second = own.add("127.0.0.1", 6000);
    EXPECT_NE(first, second);
    own.remove(first);
    EXPECT_TRUE(own.contains("127.0.0.1", 6000));
    EXPECT_FALSE(own.contains("::1", 6000));
    own.remove(second);
    own.remove(second);
    own.remove(0);
    EXPECT_FALSE(own.contains("127.0.0.1", 6000));
    EXPECT_TRUE(own.empty());
}

}  // namespace
