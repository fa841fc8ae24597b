#include "QVConnectSession.h"

#include <gtest/gtest.h>

#include "QVHTTPHeader.h"

namespace {

std::shared_ptr<QVHTTPHeader> makeHeader(
    std::initializer_list<std::pair<std::string, std::string>> fields) {
    auto header = std::make_shared<QVHTTPHeader>();
    for (const auto& [name, value] : fields) header->addHeaderKeyMultiValue(name, value);
    return header;
}

TEST(QVConnectSessionTest, SetHostLowerCasesNonEmptyText) {
    QVConnectSession s;
    s.setHost("WWW.Example.COM");
    EXPECT_EQ(s.host(), "www.example.com");
    s.setHost("\xC3\x84PFEL.example");  // "ÄPFEL": non-ASCII letters too
    EXPECT_EQ(s.host(), "\xC3\xA4pfel.example");
    s.setHost("");
    EXPECT_EQ(s.host(), "");
}

TEST(QVConnectSessionTest, FreshSessionKeyHasPrefixAndThirteenEmptyItems) {
    QVConnectSession s;
    std::string expected = "ip=0|dst=0|tr=0|";
    for (int i = 0; i < 13; ++i) expected += "0:|";
    EXPECT_EQ(s.qv_ruleCacheKeyWithFieldMask(0), expected);
}

TEST(QVConnectSessionTest, MaskSelectsOptionalFieldsInOrder) {
    QVConnectSession s;
    s.oriIsIP = true;
    s.transport = 2;
    s.port = 443;
    s.proxy_port = 6152;
    s.setHost("a.example");
    s.ipAddress = "10.0.0.1";
    s.src_ip = "192.168.1.2";
    s.src_port = 50000;
    s.matchURL = "http://a.example/";
    s.HTTPheader = makeHeader({{"User-Agent", "UA/1"}, {"host", "a.example:80"}});
    std::string key = s.qv_ruleCacheKeyWithFieldMask(QVRuleCacheFieldAll);
    std::string expected =
        "ip=1|dst=0|tr=2|port=443|proxy=6152|9:a.example|8:10.0.0.1|"
        "11:192.168.1.2|";
    for (int i = 0; i < 11; ++i) expected += "0:|";
    expected += "5:50000|17:http://a.example/|4:UA/1|12:a.example:80|";
    EXPECT_EQ(key, expected);
}

TEST(QVConnectSessionTest, PortOnlyCountsWhenItsBitIsSet) {
    QVConnectSession a, b;
    a.port = 80;
    b.port = 443;
    EXPECT_EQ(a.qv_ruleCacheKeyWithFieldMask(0), b.qv_ruleCacheKeyWithFieldMask(0));
    EXPECT_NE(a.qv_ruleCacheKeyWithFieldMask(QVRuleCacheFieldPort),
              b.qv_ruleCacheKeyWithFieldMask(QVRuleCacheFieldPort));
}

TEST(QVConnectSessionTest, LengthPrefixesKeepSplitsApart) {
    // Same characters over host and address, split differently.
    QVConnectSession a, b;
    a.setHost("x|1:y");
    a.ipAddress = "";
    b.setHost("x");
    b.ipAddress = "y";
    EXPECT_NE(a.qv_ruleCacheKeyWithFieldMask(0), b.qv_ruleCacheKeyWithFieldMask(0));
    // Lengths count UTF-16 code units: one for "é", two for an emoji.
    QVConnectSession c;
    c.processName = "\xC3\xA9\xF0\x9F\x98\x80";
    EXPECT_NE(c.qv_ruleCacheKeyWithFieldMask(0).find("3:\xC3\xA9\xF0\x9F\x98\x80|"),
              std::string::npos);
}

TEST(QVConnectSessionTest, KeyWritesSignedNumbersAndCountsMalformedUTF8ByLeadBytes) {
    QVConnectSession s;
    s.ipAddressFromDestination = true;
    s.transport = UINT64_MAX;
    s.port = -1;
    s.proxy_port = INT64_MIN;
    s.src_port = -42;
    // A two-byte lead before an ASCII byte takes that byte as its own; a
    // four-byte lead cut short at the end counts one unit, as do stray
    // continuation bytes.
    s.processName =
        "\xC3"
        "A\x80";
    s.processPath = "a\xF0\x9F";
    std::string expected =
        "ip=0|dst=1|tr=18446744073709551615|port=-1|proxy=-9223372036854775808|0:|0:|"
        "2:\xC3"
        "A\x80|3:a\xF0\x9F|";
    for (int i = 0; i < 9; ++i) expected += "0:|";
    expected += "3:-42|";
    EXPECT_EQ(s.qv_ruleCacheKeyWithFieldMask(QVRuleCacheFieldPort | QVRuleCacheFieldProxyPort |
                                             QVRuleCacheFieldSourcePort),
              expected);
}

TEST(QVConnectSessionTest, CopyIsShallowAndKeepsEveryField) {
    QVConnectSession s;
    s.fromTUN = true;
    s.dnsCacheHit = true;
    s.setHost("A.example");
    s.HTTPheader = makeHeader({{"Host", "a.example"}});
    auto c = s.copy();
    EXPECT_TRUE(c->fromTUN);
    EXPECT_TRUE(c->dnsCacheHit);
    EXPECT_EQ(c->host(), "a.example");
    EXPECT_EQ(c->HTTPheader.get(), s.HTTPheader.get());
    s.HTTPheader->addHeaderKey("Host", "b.example");
    EXPECT_EQ(c->HTTPheaderField("Host"), "b.example");
}

TEST(QVConnectSessionTest, ResolvedFamily) {
    QVConnectSession s;
    EXPECT_FALSE(s.resolvedIsIPv4());
    EXPECT_FALSE(s.resolvedIsIPv6());
    s.ipAddress = "10.0.0.1";
    EXPECT_TRUE(s.resolvedIsIPv4());
    EXPECT_FALSE(s.resolvedIsIPv6());
    s.ipAddress = "::1";
    EXPECT_FALSE(s.resolvedIsIPv4());
    EXPECT_TRUE(s.resolvedIsIPv6());
}

}  // namespace
