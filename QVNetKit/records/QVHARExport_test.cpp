#include "QVHARExport.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ConfigTestTempDir.h"
#include "QVTunnelRecord.h"

using nlohmann::json;

namespace {

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct Connection {
    std::shared_ptr<QVTunnelRecord> record = std::make_shared<QVTunnelRecord>();
    std::shared_ptr<QVProxySocketRecord> inbound = std::make_shared<QVProxySocketRecord>();
    Connection(int64_t id, const std::string& request, const std::string& response = "") {
        record->setId_(id);
        record->setProxyRecord(inbound);
        record->setT_start(1.0);
        inbound->setHeaderString(request);
        inbound->setResponseHeader(response);
    }
};

json exportOne(const Connection& c, const QVHARExport::Bodies& bodies = {},
               const QVHARExport::Frames& frames = {}) {
    json har = QVHARExport::harWithRecords({c.record}, bodies, frames, 1740835530.0);
    EXPECT_EQ(har["log"]["entries"].size(), 1u) << har.dump();
    return har["log"]["entries"][0];
}

TEST(QVHARExportTest, URLsFromRequestLinesAndRecords) {
    Connection plain(1, "GET /a?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n");
    plain.inbound->setHost("h");
    plain.inbound->setPort(8080);
    json entry = exportOne(plain);
    EXPECT_EQ(entry["request"]["url"], "http://h:8080/a?x=1&y");
    EXPECT_EQ(entry["request"]["queryString"],
              (json{{{"name", "x"}, {"value", "1"}}, {{"name", "y"}, {"value", ""}}}));
    EXPECT_EQ(entry["request"]["headers"], (json{{{"name", "Host"}, {"value", "h"}}}));

    Connection tls(2, "CONNECT h:443 HTTP/1.1\r\n\r\n");
    tls.inbound->setSSLHeaderString("GET /p HTTP/2\r\n\r\n");
    tls.inbound->setSSLHost("h");
    tls.inbound->setPort(443);
    entry = exportOne(tls);
    EXPECT_EQ(entry["request"]["url"], "https://h/p");
    EXPECT_EQ(entry["request"]["httpVersion"], "HTTP/2");

    Connection bare(3, "DELETE\r\n\r\n");
    bare.record->setHost("2001:DB8::1");
    entry = exportOne(bare);
    EXPECT_EQ(entry["request"]["method"], "DELETE");
    EXPECT_EQ(entry["request"]["url"], "http://[2001:db8::1]/");
    EXPECT_EQ(entry["request"]["httpVersion"], "HTTP/1.1");

    Connection proxyStyle(4, "GET http://origin.test:81/x#f HTTP/1.1\r\n\r\n");
    proxyStyle.inbound->setHost("other");
    entry = exportOne(proxyStyle);
    EXPECT_EQ(entry["request"]["url"], "http://origin.test:81/x#f");
    EXPECT_EQ(entry["connection"], "4");
}

TEST(QVHARExportTest, BodiesFromTheCapture) {
    struct Case {
        const char* name;
        std::string requestLine;
        std::string responseHead;
        std::string captured;
        json content;
        std::string comment;
    } cases[] = {
        {"204 with stray bytes",
         "GET / HTTP/1.1",
         "HTTP/1.1 204 No Content\r\n\r\n",
         "HTTP/1.1 204 No Content\r\n\r\nxyz",
         {{"size", 0}, {"mimeType", ""}},
         "response: the capture holds 3 more bytes after this message (keep-alive); only this "
         "message's body is exported"},
        {"HEAD with a length",
         "HEAD / HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
         {{"size", 0}, {"mimeType", ""}},
         ""},
        {"chunked then more",
         "GET / HTTP/1.1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\ncontent-type: text/plain\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "Chunked\r\n\r\n4;x=y\r\nabcd\r\n0\r\n\r\n0123456789",
         {{"size", 4}, {"mimeType", "text/plain"}, {"text", "abcd"}},
         "response: the capture holds 10 more bytes after this message (keep-alive); only this "
         "message's body is exported"},
        {"malformed chunked",
         "GET / HTTP/1.1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 200 OK\r\n\r\nzz\r\nabc",
         {{"size", 7}, {"mimeType", ""}, {"text", "zz\r\nabc"}},
         ""},
        {"read to the end",
         "GET / HTTP/1.1",
         "HTTP/1.0 200 OK\n\n",
         "HTTP/1.0 200 OK\n\nall of it",
         {{"size", 9}, {"mimeType", ""}, {"text", "all of it"}},
         ""},
        {"binary",
         "GET / HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
         std::string("HTTP/1.1 200 OK\r\n\r\n\xff\x00\xfe", 22),
         {{"size", 3}, {"mimeType", ""}, {"encoding", "base64"}, {"text", "/wD+"}},
         ""},
        {"no separator",
         "GET / HTTP/1.1",
         "HTTP/1.1 200 OK\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"size", 0}, {"mimeType", ""}},
         "response: captured bytes contain no header/body separator; body not extracted"},
    };
    for (const auto& c : cases) {
        Connection connection(7, c.requestLine + "\r\n\r\n", c.responseHead);
        QVHARExport::Bodies bodies{{7, {std::nullopt, bytes(c.captured)}}};
        json entry = exportOne(connection, bodies);
        EXPECT_EQ(entry["response"]["content"], c.content) << c.name;
        EXPECT_EQ(entry["response"]["bodySize"], c.content["size"]) << c.name;
        EXPECT_EQ(entry.value("comment", ""), c.comment) << c.name;
    }

    // A request body needs a length; without one nothing is exported.
    Connection post(
        8, "POST /f HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\n");
    json entry =
        exportOne(post, {{8, {bytes("POST /f HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"), {}}}});
    EXPECT_EQ(entry["request"]["postData"],
              (json{{"mimeType", "application/json"}, {"text", "{}"}}));
    EXPECT_EQ(entry["request"]["bodySize"], 2);
    Connection get(9, "GET / HTTP/1.1\r\n\r\n");
    entry = exportOne(get, {{9, {bytes("GET / HTTP/1.1\r\n\r\nleftover"), {}}}});
    EXPECT_FALSE(entry["request"].contains("postData"));
    EXPECT_NE(entry["comment"].get<std::string>().find("request: the capture holds 8 more bytes"),
              std::string::npos);

    // Too large to decode: counted, not exported.
    Connection big(10, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n");
    entry = exportOne(big, {{10, {std::nullopt, std::vector<uint8_t>(524289, 'x')}}});
    EXPECT_EQ(entry["response"]["content"]["size"], 524289);
    EXPECT_FALSE(entry["response"]["content"].contains("text"));
}

TEST(QVHARExportTest, TimingsAndDates) {
    Connection c(1, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n");
    c.record->setT_start(1.0);
    c.record->setT_close(2.5);
    json entry = exportOne(c);
    EXPECT_DOUBLE_EQ(entry["time"].get<double>(), 1500);
    EXPECT_EQ(entry["timings"]["ssl"], -1);
    EXPECT_TRUE(entry["timings"]["ssl"].is_number_integer());

    Connection none(2, "GET / HTTP/1.1\r\n\r\n");
    none.record->setT_start(-1);
    entry = exportOne(none);
    for (const char* key : {"blocked", "dns", "connect"})
        EXPECT_EQ(entry["timings"][key], -1) << key;
    // HAR 1.2 requires these three, non-negative: unknown is 0.
    for (const char* key : {"send", "wait", "receive"})
        EXPECT_EQ(entry["timings"][key], 0) << key;
    EXPECT_EQ(entry["time"], 0);

    Connection framed(3, "GET / HTTP/1.1\r\n\r\n");
    framed.record->setT_start(-1);
    framed.record->setT_server_ready(2.0);
    framed.record->setT_dns_resolved(2.25);
    QVHARFrames frames{{10.0, 10.5}, {11.0, 12.0}, false, true};
    entry = exportOne(framed, {}, {{3, frames}});
    EXPECT_DOUBLE_EQ(entry["timings"]["dns"].get<double>(), 250);
    EXPECT_DOUBLE_EQ(entry["timings"]["send"].get<double>(), 500);
    EXPECT_DOUBLE_EQ(entry["timings"]["wait"].get<double>(), 500);
    EXPECT_DOUBLE_EQ(entry["timings"]["receive"].get<double>(), 1000);
    EXPECT_DOUBLE_EQ(entry["time"].get<double>(), 2250);
    EXPECT_EQ(entry["comment"],
              "send frame index truncated; send timing covers the indexed prefix only");

    const char* previous = getenv("TZ");
    std::string saved = previous ? previous : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    EXPECT_EQ(QVHARExport::ISO8601StringFromWallTime(1740835531.25),
              "2025-03-01T14:25:31.250+01:00");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(QVHARExport::ISO8601StringFromWallTime(1740835531.25), "2025-03-01T13:25:31.250Z");
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(QVHARExportTest, OmittedRecordsAndTheDocumentAViewerLoads) {
    Connection good(1, "GET /index.html HTTP/1.1\r\nHost: site.test\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
    good.record->setPolicyName("Proxy");
    good.record->setRx(10);
    good.inbound->setServerHost("127.0.0.1");
    good.inbound->setProcessName("curl");
    good.inbound->appendRewriteHit({"mock", "rule", 1.0, "", "", ""}, 16);
    Connection empty(2, "");
    EXPECT_TRUE(QVHARExport::canExportRecord(*good.record));
    EXPECT_FALSE(QVHARExport::canExportRecord(*empty.record));
    QVHARExport::Bodies bodies{
        {1, {std::nullopt, bytes("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>hi</p>")}}};
    json har = QVHARExport::harWithRecords({good.record, empty.record, nullptr}, bodies, {});
    EXPECT_EQ(har["log"]["comment"],
              "2 connection(s) omitted: no HTTP request was captured for them");
    const json& entry = har["log"]["entries"][0];
    EXPECT_EQ(entry["serverIPAddress"], "127.0.0.1");
    EXPECT_EQ(entry["_qv"]["policy"], "Proxy");
    EXPECT_EQ(entry["_qv"]["process"], "curl");
    EXPECT_EQ(entry["_qv"]["rewrite_hit_count"], 1);
    EXPECT_EQ(entry["_qv"]["rx"], 10);
    EXPECT_FALSE(entry["_qv"].contains("chain"));

    // The fields and types HAR 1.2 requires of a log, checked by a reader
    // that is not ours.
    qv::test::TempDir dir;
    std::string path = dir.path + "/export.har";
    std::ofstream(path) << har.dump(2, ' ', false, json::error_handler_t::replace);
    std::string script =
        "import json, sys\n"
        "log = json.load(open(sys.argv[1]))['log']\n"
        "assert log['version'] == '1.2' and isinstance(log['creator']['name'], str)\n"
        "for e in log['entries']:\n"
        "    assert isinstance(e['startedDateTime'], str) and e['startedDateTime'][10] == 'T'\n"
        "    assert isinstance(e['time'], (int, float)) and isinstance(e['cache'], dict)\n"
        "    r = e['request']\n"
        "    for k, t in [('method', str), ('url', str), ('httpVersion', str), ('cookies', list),\n"
        "                 ('headers', list), ('queryString', list), ('headersSize', int), "
        "('bodySize', int)]:\n"
        "        assert isinstance(r[k], t), k\n"
        "    s = e['response']\n"
        "    for k, t in [('status', int), ('statusText', str), ('httpVersion', str), ('cookies', "
        "list),\n"
        "                 ('headers', list), ('content', dict), ('redirectURL', str), "
        "('headersSize', int),\n"
        "                 ('bodySize', int)]:\n"
        "        assert isinstance(s[k], t), k\n"
        "    assert isinstance(s['content']['size'], int) and isinstance(s['content']['mimeType'], "
        "str)\n"
        "    for k in ['send', 'wait', 'receive']:\n"
        "        assert isinstance(e['timings'][k], (int, float)), k\n"
        "print('HAR OK')\n";
    dir.write("check.py", script);
    std::string command = "/usr/bin/python3 " + dir.path + "/check.py " + path;
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(QVHARExportTest, ChunkedDecodingRefusesDeviations) {
    auto decode = [](const std::string& text) {
        return QVHARExport::decodeChunked(reinterpret_cast<const uint8_t*>(text.data()),
                                          text.size());
    };
    auto ok = decode("3\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(ok->body.begin(), ok->body.end()), "abcde");
    for (const char* bad : {"", "\r\n", "x\r\nabc\r\n0\r\n\r\n", "3\r\nab", "3\r\nabcX\r\n",
                            "3\r\nabc\r\n", "0\r\n", "0\r\nTrailer: x\r\n", "1000000000000000\r\n"})
        EXPECT_FALSE(decode(bad)) << bad;
}

}  // namespace
