#include "QVSocks5ClientMessages.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Scan = QVSocks5ReplyScan;

Bytes joined(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(Socks5ClientMessagesTest, GreetingOffersWhatTheLegCanAnswer) {
    EXPECT_EQ(QVSocks5Greeting(false), (Bytes{0x05, 0x01, 0x00}));
    EXPECT_EQ(QVSocks5Greeting(true), (Bytes{0x05, 0x02, 0x00, 0x02}));
}

TEST(Socks5ClientMessagesTest, ConnectRequestCarriesTheDestinationOrNothing) {
    const Bytes name11{0x05, 0x01, 0x00, 0x03, 0x0B, 'e', 'x', 'a',  'm',
                       'p',  'l',  'e',  '.',  'c',  'o', 'm', 0x01, 0xBB};
    EXPECT_EQ(QVSocks5ConnectRequest("example.com", 443), name11);
    EXPECT_EQ(QVSocks5ConnectRequest("127.0.0.1", 65535),
              (Bytes{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0xFF, 0xFF}));
    const Bytes v6 = QVSocks5ConnectRequest("::1", 1);
    ASSERT_EQ(v6.size(), 3u + 1 + 16 + 2);
    EXPECT_EQ(v6[3], 0x04);
    EXPECT_EQ(v6[19], 0x01);
    EXPECT_EQ(v6.back(), 0x01);
    const std::string longest(255, 'a');
    EXPECT_EQ(QVSocks5ConnectRequest(longest, 80).size(), 3u + 2 + 255 + 2);
    for (auto [host, port] : {std::pair<std::string, int64_t>{longest + "a", 80},
                              {"example.com", 0},
                              {"example.com", -1},
                              {"example.com", 65536}})
        EXPECT_TRUE(QVSocks5ConnectRequest(host, port).empty()) << host.size() << " " << port;
}

TEST(Socks5ClientMessagesTest, ReplyIsReadInTheOrderItsFieldsAllowIt) {
    Bytes name{0x05, 0x00, 0x00, 0x03, 0x05, 'a', 'b', 'c', 'd', 'e', 0x00, 0x50};
    struct Case {
        const char* label;
        Bytes collected;
        Scan::Outcome outcome;
        size_t length;
    } cases[] = {
        {"nothing", {}, Scan::NeedMore, 0},
        {"three bytes", {0x05, 0x00, 0x00}, Scan::NeedMore, 0},
        {"wrong version", {0x04, 0x00, 0x00, 0x01}, Scan::BadHeader, 0},
        {"reserved byte set", {0x05, 0x00, 0x01, 0x01}, Scan::BadHeader, 0},
        // The address type is not looked at before the shortest reply is in.
        {"unknown type, short", {0x05, 0x00, 0x00, 0x09, 0, 0, 0, 0, 0}, Scan::NeedMore, 0},
        {"unknown type", {0x05, 0x00, 0x00, 0x09, 0, 0, 0, 0, 0, 0}, Scan::UnknownAddressType, 0},
        {"IPv4", {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, Scan::Complete, 10},
        {"IPv4 and payload", {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 'x'}, Scan::Complete, 10},
        {"IPv6, 21 bytes", joined({0x05, 0x00, 0x00, 0x04}, Bytes(17, 0)), Scan::NeedMore, 0},
        {"IPv6", joined({0x05, 0x00, 0x00, 0x04}, Bytes(18, 0)), Scan::Complete, 22},
        {"name, one short", Bytes(name.begin(), name.end() - 1), Scan::NeedMore, 0},
        {"name", name, Scan::Complete, 12},
        {"empty name", {0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x50, 0, 0, 0}, Scan::Complete, 7},
        {"longest name", joined({0x05, 0x00, 0x00, 0x03, 0xFF}, Bytes(257, 0)), Scan::Complete,
         262},
        // The reply code is the caller's to judge.
        {"refused", {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, Scan::Complete, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Scan scan = QVSocks5ScanConnectReply(c.collected);
        EXPECT_EQ(scan.outcome, c.outcome);
        EXPECT_EQ(scan.length, c.length);
    }
}

}  // namespace
