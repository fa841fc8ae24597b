#include "QVTunnelRecord.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "QVUDPTunnelRecord.h"

using nlohmann::json;

namespace {

json parsed(const std::optional<std::string>& text) {
    EXPECT_TRUE(text.has_value());
    return json::parse(text.value_or("null"));
}

TEST(QVProxySocketRecordTest, IdentifiersGrowAndCopiesKeepTheirs) {
    QVProxySocketRecord a;
    QVProxySocketRecord b;
    QVProxySocketRecord c;
    EXPECT_EQ(b.id_(), a.id_() + 1);
    EXPECT_EQ(c.id_(), b.id_() + 1);
    a.setHost("example.test");
    auto copy = a.copy();
    EXPECT_EQ(copy->id_(), a.id_());
    EXPECT_EQ(copy->host(), "example.test");

    // Every thread draws distinct identifiers.
    std::vector<int64_t> drawn(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i)
                drawn[t * 1000 + i] = QVProxySocketRecordHelper::sharedInstance().socketId();
        });
    for (auto& thread : threads) thread.join();
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(std::adjacent_find(drawn.begin(), drawn.end()), drawn.end());
}

TEST(QVProxySocketRecordTest, ResponseCodeComesFromTheStatusLine) {
    struct Case {
        const char* head;
        const char* code;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", "200"},
        {"HTTP/2 404", "404"},
        {"HTTP/1.1 099 Odd", ""},
        {"HTTP/1.1 1000 Big", ""},
        {"ICY 200 OK", ""},
        {"HTTP/1.1", ""},
        {"HTTP/1.1 20x", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVProxySocketRecord::responseCodeForHeader(c.head), c.code) << c.head;

    QVProxySocketRecord record(1);
    record.setResponseHeader("HTTP/1.1 301 Moved\r\n\r\n");
    EXPECT_EQ(record.responseCode(), "301");
    record.setResponseHeader("");
    EXPECT_EQ(record.responseCode(), "");
    record.setSSLResponseHeader("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(record.SSLResponseCode(), "204");
}

TEST(QVProxySocketRecordTest, RewriteHitsKeepTheFirstAndCountAll) {
    QVProxySocketRecord record(1);
    for (int i = 0; i < 17; ++i)
        record.appendRewriteHit({"mock", "rule " + std::to_string(i), 1.0 * i, "", "", ""}, 16);
    EXPECT_EQ(record.rewriteHitCount(), 17);
    ASSERT_EQ(record.rewriteHits().size(), 16u);
    EXPECT_EQ(record.rewriteHits().back().rule, "rule 15");
}

TEST(QVProxySocketRecordTest, EndpointDescriptions) {
    QVProxySocketRecord record(1);
    EXPECT_EQ(record.serverDescription(), "");
    record.setServerHost("::1");
    record.setServerPort(8000);
    EXPECT_EQ(record.serverDescription(), "[::1]:8000");
    record.setFromHost("10.0.0.2");
    record.setFromPort(5000);
    EXPECT_EQ(record.fromDescription(), "10.0.0.2:5000");
}

TEST(QVTunnelRecordTest, NewRecordEncodesItsDefaults) {
    QVTunnelRecord record;
    json object = parsed(record.toJSON());
    EXPECT_EQ(object["status"], 0);
    EXPECT_EQ(object["closeReason"], 0);
    EXPECT_EQ(object["endId"], 0);
    EXPECT_EQ(object["notice"], "");
    EXPECT_EQ(object["dnsSource"], "unknown");
    EXPECT_EQ(object["scriptRuleResult"], "none");
    EXPECT_EQ(object["dnsCacheHit"], false);
    EXPECT_FALSE(object.contains("ips"));
    EXPECT_FALSE(object.contains("processName"));
    EXPECT_GE(object["t_start"].get<double>(), 0.0);
    for (const char* key : {"t_server_ready", "t_dns_resolved", "t_rule_found", "t_proxy_selected",
                            "t_proxy_ready", "t_close", "t_end"})
        EXPECT_EQ(object[key], -1) << key;

    record.setIps({});
    EXPECT_FALSE(parsed(record.toJSON()).contains("ips"));
    record.setIps({"192.0.2.1"});
    EXPECT_EQ(parsed(record.toJSON())["ips"], json::array({"192.0.2.1"}));
    // Emptied fallbacks still write their defaults.
    record.setDnsSource("");
    record.setScriptRuleResult("");
    EXPECT_EQ(parsed(record.toJSON())["dnsSource"], "unknown");
    EXPECT_EQ(parsed(record.toJSON())["scriptRuleResult"], "none");
}

TEST(QVTunnelRecordTest, JSONRoundTripsEveryField) {
    QVTunnelRecord record;
    record.setId_(42);
    record.setEndId_(7);
    record.setStatus(QVTunnelStatusClosed);
    record.setCloseReason(QVTunnelCloseReasonProxy);
    record.appendNotice("first");
    record.setIps({"2001:db8::1", "192.0.2.1"});
    record.setIpAddr("192.0.2.1");
    record.setHost("connection.example");
    record.setPort(80);
    record.setOutboundMode("RULE MODE");
    record.setRuleInfo("DOMAIN-SUFFIX,example");
    record.setPolicyName("Proxy A");
    record.setRuleMatchSource("cache");
    record.setMatchedRuleString("DOMAIN-SUFFIX,example,Proxy A");
    record.setMatchedRuleType("DOMAIN-SUFFIX");
    record.setRuleSetSource("set.list");
    record.setDnsSource("udp");
    record.setDnsCacheHit(true);
    record.setSelectedPolicyName("Group");
    record.setSelectedAdapterName("Proxy A");
    record.setChainPath("Group → Proxy A");
    record.setScriptRuleResult("ok");
    record.setRx(1000);
    record.setTx(500);
    record.setRx_speed(10);
    record.setTx_speed(5);
    record.setRx_max_speed(100);
    record.setTx_max_speed(50);
    record.setT_start(1.5);
    record.setT_server_ready(1.6);
    record.setT_dns_resolved(1.7);
    record.setT_rule_found(1.8);
    record.setT_proxy_selected(1.9);
    record.setT_proxy_ready(2.0);
    record.setT_close(3.0);
    record.setT_end(3.5);
    auto inbound = std::make_shared<QVProxySocketRecord>();
    inbound->setType(QVProxySocketRecord::TypeHTTPS);
    inbound->setServerHost("127.0.0.1");
    inbound->setServerPort(6152);
    inbound->setFromHost("127.0.0.1");
    inbound->setFromPort(50000);
    inbound->setProcessName("curl");
    inbound->setProcessIdentifier(1234);
    inbound->setProcessPath("/usr/bin/curl");
    inbound->setBundleIdentifier("org.curl");
    inbound->setPath("inbound.example:443");
    inbound->setHost("inbound.example");
    inbound->setPort(443);
    inbound->setHeaderString("CONNECT inbound.example:443 HTTP/1.1\r\n\r\n");
    inbound->setHeaderModified(true);
    inbound->setModifiedHeaderString("m");
    inbound->setResponseHeader("HTTP/1.1 200 Connection established\r\n\r\n");
    inbound->setResponseModified(true);
    inbound->setSSLHost("inbound.example");
    inbound->setSSLHeaderString("GET / HTTP/1.1\r\n\r\n");
    inbound->setSSLHeaderModified(true);
    inbound->setSSLModifiedHeaderString("sm");
    inbound->setSSLResponseHeader("HTTP/1.1 500 Error\r\n\r\n");
    inbound->setSSLResponseModified(true);
    inbound->setHasSend(true);
    inbound->setHasReceive(true);
    inbound->setBodyModified(true);
    inbound->appendRewriteHit(
        {"url-rewrite", "^http://a http://b", 1.7e9, "302", "request", "http://a/"}, 16);
    record.setProxyRecord(inbound);

    json object = parsed(record.toJSON());
    // The inbound destination replaces the connection's own.
    EXPECT_EQ(object["host"], "inbound.example");
    EXPECT_EQ(object["port"], 443);
    EXPECT_EQ(object["rewriteHitCount"], 1);
    EXPECT_EQ(object["rewriteHits"][0]["url"], "http://a/");

    auto decoded = QVTunnelRecord::createWithJSON(*record.toJSON());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->host(), "inbound.example");
    EXPECT_EQ(decoded->port(), 443);
    ASSERT_TRUE(decoded->proxyRecord());
    // A decoded inbound record draws a new identifier.
    EXPECT_NE(decoded->proxyRecord()->id_(), inbound->id_());
    // Apart from the connection's host and port, the text is reproduced.
    EXPECT_EQ(parsed(decoded->toJSON()), object);
    EXPECT_EQ(decoded->proxyRecord()->rewriteHits(), inbound->rewriteHits());
    EXPECT_EQ(decoded->proxyRecord()->SSLResponseCode(), "500");
}

TEST(QVTunnelRecordTest, DecodingFallsBackAndRefusesNonObjects) {
    auto empty = QVTunnelRecord::createWithJSON("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->rx(), 0);
    EXPECT_EQ(empty->t_end(), 0);
    EXPECT_EQ(empty->t_start(), 0);
    EXPECT_EQ(empty->dnsSource(), "unknown");
    EXPECT_EQ(empty->scriptRuleResult(), "none");
    EXPECT_TRUE(empty->proxyRecord());

    for (const char* text : {"", "not json", "[1,2]", "\"text\"", "{\"id\":"})
        EXPECT_FALSE(QVTunnelRecord::createWithJSON(text)) << text;

    // Members of the wrong type read as their defaults.
    auto odd = QVTunnelRecord::createWithJSON(
        R"({"id":"x","rx":null,"ips":[1,"192.0.2.9"],"host":7,"rewriteHits":{"kind":"mock"},)"
        R"("dnsCacheHit":"yes","t_end":[2],"port":443.9})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->id_(), 0);
    EXPECT_EQ(odd->rx(), 0);
    EXPECT_EQ(odd->ips(), std::vector<std::string>{"192.0.2.9"});
    EXPECT_EQ(odd->host(), "");
    EXPECT_EQ(odd->port(), 443);
    EXPECT_FALSE(odd->dnsCacheHit());
    EXPECT_EQ(odd->t_end(), 0);
    EXPECT_TRUE(odd->proxyRecord()->rewriteHits().empty());
}

TEST(QVTunnelRecordTest, NoticesDescriptionsAndCopies) {
    QVTunnelRecord record;
    record.appendNotice("");
    EXPECT_EQ(record.notice(), "");
    record.appendNotice("one");
    record.appendNotice("two");
    EXPECT_EQ(record.notice(), "one\n\ntwo");

    EXPECT_FALSE(record.ipDescription());
    record.setIpAddr("2001:DB8::1");
    record.setPort(443);
    EXPECT_EQ(record.ipDescription(), "[2001:db8::1]:443");

    record.setT_start(1.0);
    record.setT_server_ready(1.5);
    record.setT_end(3.0);
    record.setCloseReason(QVTunnelCloseReasonTimeout);
    record.setIpAddr("");
    std::string line = record.toDescription();
    EXPECT_NE(line.find("[4] |"), std::string::npos) << line;
    EXPECT_NE(line.find("IP --|"), std::string::npos) << line;
    EXPECT_NE(line.find("SR 0.500000|"), std::string::npos) << line;
    EXPECT_NE(line.find("DT -1.000000|"), std::string::npos) << line;
    EXPECT_NE(line.find("AT 2.000000|"), std::string::npos) << line;
    EXPECT_NE(line.find("RI (null)|"), std::string::npos) << line;

    auto inbound = std::make_shared<QVProxySocketRecord>();
    record.setProxyRecord(inbound);
    auto copy = record.copy();
    EXPECT_EQ(copy->notice(), record.notice());
    ASSERT_TRUE(copy->proxyRecord());
    EXPECT_NE(copy->proxyRecord(), inbound);
    EXPECT_EQ(copy->proxyRecord()->id_(), inbound->id_());
    copy->setRx(99);
    EXPECT_EQ(record.rx(), 0);
    EXPECT_STREQ(QVTunnelStatusLabel(QVTunnelStatusForwarding), "Forwarding");
    EXPECT_STREQ(QVTunnelCloseReasonLabel(QVTunnelCloseReasonAdapterFail),
                 "Outbound Connection Failed");
}

TEST(QVUDPTunnelRecordTest, JSONFormAndDecoding) {
    QVUDPTunnelRecord record;
    json object = parsed(record.toJSON());
    EXPECT_EQ(object["id"], 0);
    EXPECT_EQ(object["status"], 0);
    EXPECT_EQ(object["direction"], 0);
    for (const char* key : {"fromHost", "host", "outboundMode", "ruleInfo", "policyName"})
        EXPECT_EQ(object[key], "") << key;
    EXPECT_FALSE(object.contains("chainPath"));
    EXPECT_EQ(object["t_time"], 0);

    record.id_ = 9;
    record.status = QVUDPTunnelRecord::StatusSent;
    record.chainPath = "A → B";
    record.policyName = "B";
    record.t_time = 2.5;
    auto decoded = QVUDPTunnelRecord::createWithJSON(*record.toJSON());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id_, 9);
    EXPECT_EQ(decoded->status, 1u);
    EXPECT_EQ(decoded->chainPath, "A → B");
    EXPECT_EQ(decoded->t_time, 2.5);

    EXPECT_EQ(QVUDPTunnelRecord::createWithJSON(R"({"t_start":12.5})")->t_time, 12.5);
    EXPECT_EQ(QVUDPTunnelRecord::createWithJSON(R"({"t_start":12.5,"t_time":3})")->t_time, 3);
    EXPECT_EQ(QVUDPTunnelRecord::createWithJSON(R"({"chainPath":5})")->chainPath, "");
    EXPECT_EQ(QVUDPTunnelRecord::createWithJSON(R"({"chainPath":""})")->chainPath, "");
    EXPECT_FALSE(QVUDPTunnelRecord::createWithJSON("[]"));
    EXPECT_FALSE(QVUDPTunnelRecord::createWithJSON("garbage"));
}

TEST(QVUDPTunnelRecordTest, EveryFieldRoundTripsThroughTheJSONForm) {
    QVUDPTunnelRecord full;
    full.id_ = 4242;
    full.status = QVUDPTunnelRecord::StatusTimedOut;
    full.direction = QVUDPTunnelRecord::DirectionIncoming;
    full.fromHost = "fd12:1:1:1:898::1:1:e";
    full.fromPort = 53124;
    full.host = "quic.example.test";
    full.port = 443;
    full.outboundMode = "PROXY MODE";
    full.ruleInfo = "DOMAIN-SUFFIX,example.test";
    full.policyName = "Proxy \"α\"";
    full.chainPath = "Group → Proxy";
    full.t_time = 12.25;
    full.t_rule_found = 12.5;
    full.t_end = 132.75;
    for (const auto& record : {full, QVUDPTunnelRecord()}) {
        auto text = record.toJSON();
        ASSERT_TRUE(text);
        auto decoded = QVUDPTunnelRecord::createWithJSON(*text);
        ASSERT_TRUE(decoded) << *text;
        EXPECT_EQ(*decoded, record) << *text;
        EXPECT_EQ(decoded->toJSON(), text);
    }
    // Mistyped members fall back to their defaults, the rest still reads.
    auto mixed = QVUDPTunnelRecord::createWithJSON(
        R"({"id":"7","status":1,"host":5,"port":8.0,"t_end":"x","policyName":"P"})");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->id_, 0);
    EXPECT_EQ(mixed->status, 1u);
    EXPECT_EQ(mixed->host, "");
    EXPECT_EQ(mixed->port, 8);
    EXPECT_EQ(mixed->t_end, 0);
    EXPECT_EQ(mixed->policyName, "P");
}

}  // namespace
