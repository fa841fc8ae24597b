// The recorded connections through the control API, called with curl as a
// user's script would: history pages and process names after real traffic
// through the engine's listeners, the captured bytes of an intercepted HTTPS
// exchange with nginx, the HAR export checked against a HAR 1.2 schema, and
// the diagnostics archive.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ControlAPITestSupport.h"
#include "HTTPTestPeers.h"
#include "InterceptionAuthorityTestSupport.h"
#include "QVRunManager.h"
#include "QVUtils.h"

using nlohmann::json;
using sockettest::waitUntil;
using namespace std::chrono_literals;

namespace {

std::string randomText(size_t size, uint64_t seed) {
    std::string text(size, '\0');
    sockettest::ByteStream stream(seed);
    stream.fill(reinterpret_cast<uint8_t*>(text.data()), text.size());
    return text;
}

// The bytes curl wrote ("=> Send header", "=> Send data") and read ("<= Recv
// header", "<= Recv data") in the clear, from its --trace file.
struct Trace {
    std::string sent, received;
};

Trace readTrace(const std::string& path) {
    Trace trace;
    std::ifstream in(path);
    std::string line;
    std::string* target = nullptr;
    while (std::getline(in, line)) {
        if (line.starts_with("=> ") || line.starts_with("<= ") || line.starts_with("== ")) {
            target = nullptr;
            if (line.starts_with("=> Send header") || line.starts_with("=> Send data"))
                target = &trace.sent;
            else if (line.starts_with("<= Recv header") || line.starts_with("<= Recv data"))
                target = &trace.received;
            continue;
        }
        const size_t colon = line.find(": ");
        if (!target || colon == std::string::npos) continue;
        // "0000: 47 45 54 20 ...  GET ..." : the hex columns up to the gap.
        std::string hex = line.substr(colon + 2, 3 * 16);
        for (size_t i = 0; i + 1 < hex.size(); i += 3) {
            const int hi = QVUtils::hexDigitValue(hex[i]), lo = QVUtils::hexDigitValue(hex[i + 1]);
            if (hi < 0 || lo < 0) break;
            target->push_back(char(hi * 16 + lo));
        }
    }
    return trace;
}

// HAR 1.2 as its field list has it: every required member with its type,
// "send", "wait" and "receive" non-negative, the other phases -1 or more.
const char* kHARSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "definitions": {
    "pair": {"type": "object", "required": ["name", "value"],
             "properties": {"name": {"type": "string"}, "value": {"type": "string"}}},
    "pairs": {"type": "array", "items": {"$ref": "#/definitions/pair"}},
    "optionalPhase": {"type": "number", "minimum": -1},
    "phase": {"type": "number", "minimum": 0}
  },
  "type": "object", "required": ["log"],
  "properties": {"log": {
    "type": "object", "required": ["version", "creator", "entries"],
    "properties": {
      "version": {"const": "1.2"},
      "creator": {"type": "object", "required": ["name", "version"],
                  "properties": {"name": {"type": "string"}, "version": {"type": "string"}}},
      "pages": {"type": "array"},
      "comment": {"type": "string"},
      "entries": {"type": "array", "items": {
        "type": "object",
        "required": ["startedDateTime", "time", "request", "response", "cache", "timings"],
        "properties": {
          "pageref": {"type": "string"},
          "startedDateTime": {"type": "string",
            "pattern": "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)$"},
          "time": {"type": "number", "minimum": 0},
          "request": {"type": "object",
            "required": ["method", "url", "httpVersion", "cookies", "headers", "queryString",
                         "headersSize", "bodySize"],
            "properties": {
              "method": {"type": "string"}, "url": {"type": "string"},
              "httpVersion": {"type": "string"}, "cookies": {"$ref": "#/definitions/pairs"},
              "headers": {"$ref": "#/definitions/pairs"},
              "queryString": {"$ref": "#/definitions/pairs"},
              "postData": {"type": "object", "required": ["mimeType"],
                           "properties": {"mimeType": {"type": "string"},
                                          "text": {"type": "string"},
                                          "params": {"type": "array"}}},
              "headersSize": {"type": "integer", "minimum": -1},
              "bodySize": {"type": "integer", "minimum": -1}}},
          "response": {"type": "object",
            "required": ["status", "statusText", "httpVersion", "cookies", "headers", "content",
                         "redirectURL", "headersSize", "bodySize"],
            "properties": {
              "status": {"type": "integer"}, "statusText": {"type": "string"},
              "httpVersion": {"type": "string"}, "cookies": {"$ref": "#/definitions/pairs"},
              "headers": {"$ref": "#/definitions/pairs"},
              "content": {"type": "object", "required": ["size", "mimeType"],
                          "properties": {"size": {"type": "integer"},
                                         "compression": {"type": "integer"},
                                         "mimeType": {"type": "string"},
                                         "text": {"type": "string"},
                                         "encoding": {"type": "string"}}},
              "redirectURL": {"type": "string"},
              "headersSize": {"type": "integer", "minimum": -1},
              "bodySize": {"type": "integer", "minimum": -1}}},
          "cache": {"type": "object"},
          "timings": {"type": "object", "required": ["send", "wait", "receive"],
            "properties": {
              "blocked": {"$ref": "#/definitions/optionalPhase"},
              "dns": {"$ref": "#/definitions/optionalPhase"},
              "connect": {"$ref": "#/definitions/optionalPhase"},
              "ssl": {"$ref": "#/definitions/optionalPhase"},
              "send": {"$ref": "#/definitions/phase"},
              "wait": {"$ref": "#/definitions/phase"},
              "receive": {"$ref": "#/definitions/phase"}}},
          "serverIPAddress": {"type": "string"},
          "connection": {"type": "string"},
          "comment": {"type": "string"}}}}}}}
})";

const char* kValidator = R"(import json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
document = json.load(open(sys.argv[2]))
errors = sorted(jsonschema.Draft7Validator(schema).iter_errors(document), key=str)
for error in errors[:10]:
    print(list(error.absolute_path), error.message)
sys.exit(1 if errors else 0)
)";

class ControlAPIRecordsTest : public controltest::ControlAPIEngineTest {
protected:
    int64_t httpPort() const { return QVRunManager::sharedInstance().httpPort(); }
    int64_t socksPort() const { return QVRunManager::sharedInstance().socksPort(); }

    // Runs curl with these arguments (output to a file of the home); its
    // exit status.
    int curl(std::vector<std::string> args) {
        args.insert(args.begin(), {"curl", "-s", "--max-time", "60"});
        return sockettest::runProgram(args, home_.file("curl.out"));
    }

    // Every stored connection, paging with `limit` (none: the default).
    std::vector<json> allHistory(std::optional<int> limit, int* pages = nullptr) {
        std::vector<json> out;
        std::string cursor;
        for (int page = 1; page <= 2000; ++page) {
            std::string target = "/api/connections/history?";
            if (limit) target += "limit=" + std::to_string(*limit) + "&";
            if (!cursor.empty()) target += "cursor=" + cursor;
            const json data = apiData("GET", target);
            if (!data.is_object()) break;
            EXPECT_EQ(data["page_size"].get<size_t>(), data["connections"].size());
            if (limit) {
                EXPECT_LE(data["page_size"].get<int>(), *limit);
            }
            for (const auto& c : data["connections"]) out.push_back(c);
            if (pages) *pages = page;
            if (!data["has_more"].get<bool>()) break;
            cursor = data["next_cursor"].get<std::string>();
        }
        return out;
    }

    static constexpr const char* kInterceptedHost = "www.test.local";

    // The engine intercepting HTTPS to kInterceptedHost (loopback) on this
    // port, recording and capturing its traffic.
    bool startInterceptingEngine(const std::string& port) {
        const std::string host = kInterceptedHost;
        if (!startEngine(engineProfile() + "\n[Host]\n" + host +
                         " = 127.0.0.1\n\n[MITM]\nenable = true\n"
                         "skip-server-cert-verify = true\nhostname = " +
                         host + ":" + port + "\nca-p12 = " + interceptiontest::testCAText() +
                         "\nca-passphrase = " + interceptiontest::kCAPassphrase + "\n"))
            return false;
        apiData("PUT", "/api/features/record-traffic", R"({"enabled":true})");
        return true;
    }

    size_t storedCount() {
        const json data = apiData("GET", "/api/connections/history?limit=1000");
        return data.is_object() ? data["connections"].size() : 0;
    }
};

TEST_F(ControlAPIRecordsTest, CapturedBodiesOfAnInterceptedExchangeAreWhatCurlAndNginxSaw) {
    if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    // A POST to the file is answered with the file, once nginx has read the
    // whole upload: answered earlier, the interception stops forwarding the
    // rest of a body whose response is already on its way, and the capture
    // would rightly hold less than curl sent.
    httptest::Nginx nginx(pki,
                          "    location = /served.bin { mirror /discard; mirror_request_body on;"
                          " error_page 405 =200 $uri; }\n"
                          "    location = /discard { internal; return 204; }\n");
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    const std::string served = randomText(300000, 7);
    nginx.put("served.bin", served);
    const std::string upload = randomText(70000, 8);
    std::ofstream(home_.file("upload.bin"), std::ios::binary) << upload;

    interceptiontest::InterceptionAuthority authority;
    ASSERT_TRUE(authority.ok());
    const std::string host = kInterceptedHost;
    const std::string port = std::to_string(nginx.tlsPort());
    ASSERT_TRUE(startInterceptingEngine(port));

    ASSERT_EQ(curl({"--http1.1", "-x", "http://127.0.0.1:" + std::to_string(httpPort()), "--cacert",
                    authority.caFile(), "--trace", home_.file("trace.txt"), "--data-binary",
                    "@" + home_.file("upload.bin"), "-H", "Content-Type: application/octet-stream",
                    "-o", home_.file("got.bin"), "https://" + host + ":" + port + "/served.bin"}),
              0)
        << sockettest::readFile(home_.file("curl.out"));
    ASSERT_EQ(sockettest::readFile(home_.file("got.bin")), served);
    const Trace trace = readTrace(home_.file("trace.txt"));

    json record;
    ASSERT_TRUE(waitUntil(
        [&] {
            const json page = apiData("GET", "/api/connections/history");
            for (const auto& c : page["connections"])
                if (c.value("host", "") == host) record = c;
            return record.is_object();
        },
        30s));
    const std::string id = std::to_string(record["id"].get<int64_t>());
    auto decoded = [](const json& answer) {
        if (!answer.is_object() || !answer["data"].is_string()) return std::string("<none>");
        auto bytes = QVUtils::base64DecodeData(answer["data"].get<std::string>(), false);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
    };
    // The record is stored when the tunnel closes; the capture store may
    // still be writing the last bytes it was handed then.
    json request, response;
    std::string sent, received;
    waitUntil(
        [&] {
            request = apiData("GET", "/api/connections/" + id + "/request");
            response = apiData("GET", "/api/connections/" + id + "/response");
            sent = decoded(request);
            received = decoded(response);
            return sent.ends_with(upload) && received.ends_with(served);
        },
        30s);
    ASSERT_TRUE(request.is_object() && response.is_object());
    EXPECT_EQ(request["connection_id"], record["id"]);

    // Everything curl sent in the clear (its CONNECT, then the request in
    // the decrypted tunnel), with the interception asking nginx to close
    // after this one exchange.
    const size_t post = trace.sent.find("POST /served.bin HTTP/1.1\r\n");
    ASSERT_NE(post, std::string::npos) << trace.sent.substr(0, 400);
    EXPECT_TRUE(trace.sent.starts_with("CONNECT " + host + ":" + port + " HTTP/1.1\r\n"));
    std::string forwarded = trace.sent;
    forwarded.insert(forwarded.find("\r\n\r\n", post) + 2,
                     "Connection: close\r\nKeep-Alive: max=1\r\n");
    EXPECT_EQ(sent, forwarded);
    EXPECT_TRUE(sent.ends_with("\r\n\r\n" + upload));
    const size_t answer = trace.received.find("HTTP/1.1 200 OK\r\nServer: nginx");
    ASSERT_NE(answer, std::string::npos) << trace.received.substr(0, 400);
    EXPECT_EQ(received, trace.received.substr(answer));
    EXPECT_TRUE(received.ends_with("\r\n\r\n" + served));

    // One past the size limit, and connections that were never captured.
    nginx.put("big.bin", randomText(2200000, 9));
    ASSERT_EQ(curl({"--http1.1", "-x", "http://127.0.0.1:" + std::to_string(httpPort()), "--cacert",
                    authority.caFile(), "-o", home_.file("big.bin"),
                    "https://" + host + ":" + port + "/big.bin"}),
              0);
    json big;
    ASSERT_TRUE(waitUntil(
        [&] {
            const json page = apiData("GET", "/api/connections/history?limit=1");
            if (page["connections"].empty()) return false;
            big = page["connections"][0];
            return big["id"] != record["id"];
        },
        30s));
    // As above, the last bytes may still be on their way to the capture
    // file, which is under the limit until they land.
    const std::string bigResponse =
        "/api/connections/" + std::to_string(big["id"].get<int64_t>()) + "/response";
    auto tooLarge = api("GET", bigResponse);
    waitUntil(
        [&] {
            tooLarge = api("GET", bigResponse);
            return tooLarge.status == 413;
        },
        30s);
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.envelope["error"],
              (json{{"code", "payload_too_large"},
                    {"message", "response data exceeds the 2 MiB payload limit"}}));
    EXPECT_EQ(api("GET", "/api/connections/99999999/response").status, 404);
    EXPECT_EQ(api("GET", "/api/connections/x/request").envelope["error"],
              (json{{"code", "operation_failed"}, {"message", "request data not found"}}));
}

TEST_F(ControlAPIRecordsTest, HistoryPagesEveryConnectionOnceNewestFirstAndNamesCurl) {
    if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    // One request a connection, so each request is one stored connection.
    httptest::Nginx nginx(pki, "    keepalive_timeout 0;\n");
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    nginx.put("a.txt", "hello");
    ASSERT_TRUE(startEngine(engineProfile()));
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/a.txt?[1-250]";
    ASSERT_EQ(curl({"-x", "http://127.0.0.1:" + std::to_string(httpPort()), url}), 0);
    ASSERT_EQ(curl({"-x", "socks5://127.0.0.1:" + std::to_string(socksPort()), url}), 0);
    ASSERT_TRUE(waitUntil([&] { return storedCount() >= 500; }, 60s)) << storedCount();

    const std::vector<json> whole = allHistory(1000);
    ASSERT_EQ(whole.size(), 500u);
    std::set<int64_t> ids;
    for (size_t i = 0; i < whole.size(); ++i) {
        ids.insert(whole[i]["id"].get<int64_t>());
        // Newest first: the order in which they closed, without gaps.
        if (i > 0) {
            EXPECT_EQ(whole[i]["endId"].get<int64_t>(), whole[i - 1]["endId"].get<int64_t>() - 1)
                << i;
        }
    }
    EXPECT_EQ(ids.size(), 500u);
    for (std::optional<int> limit : {std::optional<int>(), std::optional<int>(7)}) {
        int pages = 0;
        const std::vector<json> paged = allHistory(limit, &pages);
        EXPECT_EQ(pages, limit ? 72 : 5);
        ASSERT_EQ(paged.size(), whole.size());
        for (size_t i = 0; i < paged.size(); ++i)
            EXPECT_EQ(paged[i]["endId"], whole[i]["endId"]) << i;
    }
    // "before" is the same cursor; both at once are refused.
    const std::string middle = std::to_string(whole[250]["endId"].get<int64_t>());
    const json before = apiData("GET", "/api/connections/history?limit=2&before=" + middle);
    ASSERT_EQ(before["connections"].size(), 2u);
    EXPECT_EQ(before["connections"][0]["endId"], whole[251]["endId"]);
    EXPECT_EQ(api("GET", "/api/connections/history?cursor=1&before=1").status, 400);

    // The clients ran on this machine: a connection names its process by
    // its command name once the lookup of its socket's owner finished, and
    // by the client's address and port until then.
    std::set<std::string> stored;
    size_t byCurl = 0;
    for (const auto& c : whole) {
        const std::string name = c.value("processName", "");
        const std::string address = "127.0.0.1:" + std::to_string(c.value("fromPort", 0));
        EXPECT_TRUE(name == "curl" || name == address) << name << " " << address;
        byCurl += name == "curl";
        stored.insert(name);
    }
    EXPECT_GT(byCurl, 0u);
    const json processes = apiData("GET", "/api/connections/processes");
    ASSERT_TRUE(processes.is_object());
    EXPECT_EQ(processes["processes"], json(stored));
    EXPECT_EQ(processes["has_more"], false);
    const json two = apiData("GET", "/api/connections/processes?limit=2");
    ASSERT_TRUE(two.is_object());
    EXPECT_EQ(two["processes"],
              json(std::vector<std::string>(stored.begin(), std::next(stored.begin(), 2))));
    EXPECT_EQ(two["next_cursor"], *std::next(stored.begin()));
    EXPECT_EQ(api("GET", "/api/connections/processes?limit=0").status, 400);
}

TEST_F(ControlAPIRecordsTest, TheHARExportOfInterceptedExchangesMeetsHAR12) {
    if (!httptest::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    httptest::Nginx nginx(pki, "    keepalive_timeout 0;\n");
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    const std::string page = "served by nginx\n";
    nginx.put("page.txt", page);
    interceptiontest::InterceptionAuthority authority;
    ASSERT_TRUE(authority.ok());
    const std::string host = kInterceptedHost;
    const std::string port = std::to_string(nginx.tlsPort());
    ASSERT_TRUE(startInterceptingEngine(port));
    ASSERT_EQ(curl({"--http1.1", "-x", "http://127.0.0.1:" + std::to_string(httpPort()), "--cacert",
                    authority.caFile(), "https://" + host + ":" + port + "/page.txt?n=[1-100]"}),
              0)
        << sockettest::readFile(home_.file("curl.out"));
    ASSERT_TRUE(waitUntil([&] { return storedCount() >= 100; }, 60s)) << storedCount();

    const auto answer = api("GET", "/api/connections/export?source=history&limit=1000&bodies=1");
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 400);
    EXPECT_NE(answer.headers.find("content-type: application/json; charset=utf-8"),
              std::string::npos);
    EXPECT_NE(answer.headers.find("content-disposition: attachment; filename=\"connections-"),
              std::string::npos)
        << answer.headers;
    ASSERT_TRUE(answer.envelope.is_object());
    EXPECT_FALSE(answer.envelope.contains("ok"));  // the document, not an envelope
    std::ofstream(home_.file("har.json")) << answer.body;
    std::ofstream(home_.file("har-schema.json")) << kHARSchema;
    std::ofstream(home_.file("check-har.py")) << kValidator;
    EXPECT_EQ(sockettest::runProgram({"/usr/bin/python3", home_.file("check-har.py"),
                                      home_.file("har-schema.json"), home_.file("har.json")},
                                     home_.file("check-har.out")),
              0)
        << sockettest::readFile(home_.file("check-har.out"));

    const json& entries = answer.envelope["log"]["entries"];
    ASSERT_EQ(entries.size(), 100u);
    std::set<std::string> urls;
    for (const auto& entry : entries) {
        urls.insert(entry["request"]["url"].get<std::string>());
        EXPECT_EQ(entry["request"]["method"], "GET");
        EXPECT_EQ(entry["response"]["status"], 200);
        // The captured response body, decrypted.
        EXPECT_EQ(entry["response"]["content"]["text"], page) << entry.dump();
        EXPECT_EQ(entry["response"]["content"]["size"], page.size());
        for (const char* phase : {"send", "wait", "receive"})
            EXPECT_GE(entry["timings"][phase].get<double>(), 0) << phase;
    }
    EXPECT_EQ(urls.size(), 100u);
    EXPECT_TRUE(urls.contains("https://" + host + ":" + port + "/page.txt?n=1"));
    // Oldest first.
    EXPECT_EQ(entries[0]["request"]["url"], "https://" + host + ":" + port + "/page.txt?n=1");

    // Without "bodies" the frames still time the entries, and no body is sent.
    const auto plain = api("GET", "/api/connections/export?source=history&limit=5");
    ASSERT_EQ(plain.envelope["log"]["entries"].size(), 5u);
    for (const auto& entry : plain.envelope["log"]["entries"]) {
        EXPECT_FALSE(entry["response"]["content"].contains("text"));
        EXPECT_GE(entry["timings"]["receive"].get<double>(), 0);
    }
    EXPECT_EQ(api("GET", "/api/connections/export?format=csv").envelope["error"]["message"],
              "only format=har is supported");
}

TEST_F(ControlAPIRecordsTest, TheDiagnosticsArchiveHoldsTheManifestsMembers) {
    ASSERT_TRUE(startEngine(engineProfile()));
    const auto answer =
        api("POST", "/api/diagnostics/bundle", R"({"host":{"os":"linux","case":"records"}})");
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 400);
    EXPECT_NE(answer.headers.find("content-type: application/zip"), std::string::npos);
    EXPECT_NE(answer.headers.find("content-disposition: attachment; filename=\"diagnostics-"),
              std::string::npos)
        << answer.headers;
    const std::string zip = home_.file("bundle.zip");
    std::ofstream(zip, std::ios::binary) << answer.body;
    EXPECT_EQ(sockettest::runProgram({"unzip", "-t", zip}, home_.file("unzip-t.out")), 0)
        << sockettest::readFile(home_.file("unzip-t.out"));
    ASSERT_EQ(sockettest::runProgram({"unzip", "-Z1", zip}, home_.file("members.out")), 0);
    std::set<std::string> members;
    {
        std::ifstream in(home_.file("members.out"));
        for (std::string line; std::getline(in, line);) members.insert(line);
    }
    ASSERT_EQ(
        sockettest::runProgram({"unzip", "-p", zip, "manifest.json"}, home_.file("manifest.json")),
        0);
    const json manifest =
        json::parse(sockettest::readFile(home_.file("manifest.json")), nullptr, false);
    ASSERT_TRUE(manifest.is_object() && manifest["files"].is_array());
    std::set<std::string> listed(manifest["files"].begin(), manifest["files"].end());
    listed.insert("manifest.json");
    EXPECT_EQ(members, listed);
    EXPECT_TRUE(members.contains("host.json"));
    ASSERT_EQ(sockettest::runProgram({"unzip", "-p", zip, "host.json"}, home_.file("host.json")),
              0);
    EXPECT_EQ(json::parse(sockettest::readFile(home_.file("host.json")), nullptr, false),
              (json{{"os", "linux"}, {"case", "records"}}));
    // The engine's views are in it, as the API shows them, not stand-ins.
    ASSERT_EQ(
        sockettest::runProgram({"unzip", "-p", zip, "status.json"}, home_.file("status.json")), 0);
    const json status =
        json::parse(sockettest::readFile(home_.file("status.json")), nullptr, false);
    EXPECT_FALSE(status.contains("unavailable")) << status.dump();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(manifest["run_id"], api("GET", "/api/status").envelope["data"]["run_id"]);
}

}  // namespace
