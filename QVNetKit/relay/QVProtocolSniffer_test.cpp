#include "QVProtocolSniffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::optional<QVProtocolSniffResult> sniff(const std::string& text) {
    return QVProtocolSniffer::sniffData(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(QVProtocolSniffer, HTTPHostsAndTheirOutcomes) {
    struct Case {
        std::string bytes;
        std::optional<std::string> host;  // none: no result
        bool needMore = false;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: www.example.test:8080\r\n\r\n", "www.example.test"},
        {"POST /x HTTP/1.1\nHost:  a.test \n\n", "a.test"},
        {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "2001:db8::1"},
        {"GET / HTTP/1.1\r\nHost: [x\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: partial.te", "partial.te"},
        {"GET / HTTP/1.1\r\nUser-Agent: x\r\n", std::nullopt, true},
        {"GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nhost: lower.test\r\n\r\n", std::nullopt},
        {"Get / HTTP/1.1\r\nHost: a.test\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: \r\n\r\n", std::nullopt},
        {"\x16\x03\x01", std::nullopt, true},
        {"\x17\x03\x03\x00\x01x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = sniff(c.bytes);
        if (c.needMore) {
            ASSERT_TRUE(result) << c.bytes;
            EXPECT_TRUE(result->needMore) << c.bytes;
        } else if (!c.host) {
            EXPECT_TRUE(!result) << c.bytes;
        } else {
            ASSERT_TRUE(result) << c.bytes;
            EXPECT_EQ(result->protocol, "http");
            EXPECT_EQ(result->hostname, c.host) << c.bytes;
        }
    }
}

TEST(QVProtocolSniffer, TLSClientHelloGivesItsServerName) {
    // A minimal ClientHello with the server name "a.test", cut at every
    // length: need-more until it is whole.
    std::vector<uint8_t> hello{0x03, 0x03};
    hello.insert(hello.end(), 32, 0);
    hello.insert(hello.end(), {0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
    const std::vector<uint8_t> sni{0x00, 0x00, 0x00, 0x0b, 0x00, 0x09, 0x00, 0x00,
                                   0x06, 'a',  '.',  't',  'e',  's',  't'};
    hello.insert(hello.end(), {0x00, uint8_t(sni.size())});
    hello.insert(hello.end(), sni.begin(), sni.end());
    std::vector<uint8_t> record{
        0x16, 0x03, 0x01, 0x00, uint8_t(hello.size() + 4), 0x01, 0x00, 0x00, uint8_t(hello.size())};
    record.insert(record.end(), hello.begin(), hello.end());
    for (size_t keep = 1; keep < record.size(); ++keep) {
        auto partial = QVProtocolSniffer::sniffData(std::span(record.data(), keep));
        ASSERT_TRUE(partial && partial->needMore) << keep;
    }
    auto whole = QVProtocolSniffer::sniffData(record);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->needMore);
    EXPECT_EQ(whole->protocol, "tls");
    EXPECT_EQ(whole->hostname, "a.test");
}

TEST(QVProtocolSniffer, QUICHeaders) {
    std::vector<uint8_t> initialV1{0xC3, 0, 0, 0, 1};
    std::vector<uint8_t> v2{0xD0, 0x6b, 0x33, 0x43, 0xcf};
    std::vector<uint8_t> draft{0xC0, 0xff, 0, 0, 29};
    std::vector<uint8_t> unknown{0xC0, 0x12, 0, 0, 1};
    std::vector<uint8_t> shortHeader(21, 0x41);
    EXPECT_TRUE(QVProtocolSniffer::isQUICData(initialV1));
    EXPECT_TRUE(QVProtocolSniffer::isQUICData(v2));
    EXPECT_TRUE(QVProtocolSniffer::isQUICData(draft));
    EXPECT_FALSE(QVProtocolSniffer::isQUICData(unknown));
    EXPECT_FALSE(QVProtocolSniffer::isQUICData(shortHeader, 80));
    EXPECT_TRUE(QVProtocolSniffer::isQUICData(shortHeader, 443));
    shortHeader.pop_back();
    EXPECT_FALSE(QVProtocolSniffer::isQUICData(shortHeader, 443));
}

}  // namespace
