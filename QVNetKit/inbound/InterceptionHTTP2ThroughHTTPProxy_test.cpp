// HTTPS interception over HTTP/2 through the HTTP listener, end to end: curl
// speaking HTTP/2 through the listener to an HTTP/2 nginx, the connection
// decrypted on both sides. What nginx logs per request (its connection
// serial and protocol) shows what the origin saw.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InboundTestFixture.h"
#include "InterceptionAuthorityTestSupport.h"
#include "MemoryTestSupport.h"
#include "QVHeaderRewrite.h"
#include "QVRewriteManagers.h"

namespace inboundtest {
namespace {

// The echo answers what reached the origin; the upload location keeps each
// body in a file of its own and logs where.
const char* kServer = R"(
    location /echo/ { default_type text/plain;
        return 200 "uri=$request_uri protocol=$server_protocol\n"; }
    location /upload/ { client_max_body_size 128m; client_body_in_file_only on;
        access_log @DIR@/uploads.log bodyfiles;
        access_log @DIR@/connections.log connections;
        proxy_pass http://127.0.0.1:@PORT@/sink/; }
    location /sink/ { client_max_body_size 128m; return 200 "stored\n"; }
)";

// The highest memtest::heldBytes() seen while it lives, sampled every 10 ms.
class PeakSampler {
public:
    PeakSampler() : baseline_(memtest::heldBytes()), peak_(baseline_) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const size_t now = memtest::heldBytes();
                if (now > peak_) peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~PeakSampler() { finish(); }
    size_t growth() {
        finish();
        return peak_ > baseline_ ? peak_ - baseline_ : 0;
    }

private:
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t baseline_;
    std::atomic<size_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string sha256Of(const std::string& file) {
    sockettest::TempDir dir;
    const std::string out = dir.file("sum");
    if (sockettest::runProgram({"sha256sum", file}, out) != 0) return {};
    return sockettest::readFile(out).substr(0, 64);
}

class InterceptionHTTP2Test : public InboundTest {
protected:
    static void SetUpTestSuite() {
        InboundTest::SetUpTestSuite();
        if (pki_ && pki_->ok && httptest::Nginx::available())
            origin_ = new httptest::Nginx(*pki_, kServer, /*http2=*/true);
    }
    static void TearDownTestSuite() {
        delete origin_;
        origin_ = nullptr;
        InboundTest::TearDownTestSuite();
    }
    void SetUp() override {
        InboundTest::SetUp();
        if (IsSkipped()) return;
        if (!origin_ || !origin_->ready()) GTEST_SKIP() << "nginx is not available";
        ASSERT_TRUE(authority_.ok());
        resolver_.answer(kName, {"127.0.0.1"});
        resolver_.install();
        useRules({"DOMAIN-SUFFIX,test.local,DIRECT", "IP-CIDR,127.0.0.0/8,DIRECT",
                  "FINAL,REJECT"});
        authority_.install({std::string(kName) + ":0"});
        authority_.trustOriginsOf(pki_->caCert);
        server_ = listen<QVGCDHTTPProxyServer>();
    }
    void TearDown() override {
        QVHeaderRewriteManager::sharedInstance().cleanAll();
        authority_.uninstall();
        InboundTest::TearDown();
    }

    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    std::string url(uint16_t port, const std::string& path) const {
        return "https://" + std::string(kName) + ":" + std::to_string(port) + path;
    }
    std::string url(const std::string& path) const { return url(origin_->tlsPort(), path); }
    // curl through the listener, trusting only the interception CA.
    int fetch(std::vector<std::string> args, std::string* out = nullptr) {
        std::vector<std::string> command{"-x", proxy(), "--cacert", authority_.caFile()};
        command.insert(command.end(), args.begin(), args.end());
        return curl(command, out);
    }
    // nginx's connection log lines whose URI begins with `prefix`:
    // connection serial → protocols seen.
    static std::map<std::string, std::set<std::string>> connectionsFor(
        const std::string& prefix, const httptest::Nginx& peer = *origin_) {
        std::map<std::string, std::set<std::string>> connections;
        std::istringstream log(peer.connectionLog());
        for (std::string line; std::getline(log, line);) {
            const size_t first = line.find('|');
            const size_t second = line.find('|', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            if (line.compare(second + 1, prefix.size(), prefix) != 0) continue;
            connections[line.substr(0, first)].insert(
                line.substr(first + 1, second - first - 1));
        }
        return connections;
    }
    // `count` files under `folder`, each of its own length and bytes; curl
    // fetches them all at once, up to `parallel` at a time, into `into`.
    static std::vector<std::string> putFiles(httptest::Nginx& peer, const std::string& folder,
                                             int count) {
        std::filesystem::create_directories(peer.file("www/" + folder));
        std::vector<std::string> bodies;
        for (int i = 0; i < count; ++i) {
            bodies.push_back(randomBody(size_t(1000 + 613 * i), unsigned(i + 1)));
            peer.put(folder + "/" + std::to_string(i), bodies.back());
        }
        return bodies;
    }
    int fetchAllAtOnce(const std::string& folder, int count, int parallel,
                       const std::string& into) {
        std::filesystem::create_directories(into);
        std::vector<std::string> args{"--http2", "--parallel", "--parallel-max",
                                      std::to_string(parallel)};
        for (int i = 0; i < count; ++i) {
            args.push_back(url("/" + folder + "/" + std::to_string(i)));
            args.push_back("-o");
            args.push_back(into + "/" + std::to_string(i));
        }
        std::string out;
        const int status = fetch(args, &out);
        if (status != 0) ADD_FAILURE() << "curl: " << out;
        return status;
    }

    static constexpr const char* kName = "www.test.local";
    static inline httptest::Nginx* origin_ = nullptr;
    interceptiontest::InterceptionAuthority authority_;
    relaytest::FakeResolver resolver_;
    std::shared_ptr<QVGCDHTTPProxyServer> server_;
};

TEST_F(InterceptionHTTP2Test, ManyParallelStreamsShareOneConnectionAndKeepTheirBytes) {
    // A response rewrite marks what was decrypted: a tunnel could not add it.
    auto line = QVLine::createWithString<QVHeaderRewrite>(
        "http-response /par/ header-add X-Intercepted yes");
    ASSERT_TRUE(line);
    QVHeaderRewriteManager::sharedInstance().addHeaderRewrite(line);
    const auto bodies = putFiles(*origin_, "par", 200);
    const std::string into = dir_.file("par");
    ASSERT_EQ(fetchAllAtOnce("par", 200, 50, into), 0);
    for (size_t i = 0; i < bodies.size(); ++i)
        EXPECT_TRUE(sockettest::readFile(into + "/" + std::to_string(i)) == bodies[i])
            << "body " << i << " changed";

    const auto connections = connectionsFor("/par/");
    ASSERT_EQ(connections.size(), 1u) << origin_->connectionLog();
    EXPECT_EQ(connections.begin()->second, std::set<std::string>{"HTTP/2.0"});
    std::string head;
    ASSERT_EQ(fetch({"--http2", "-sI", url("/par/3")}, &head), 0);
    EXPECT_NE(head.find("HTTP/2 200"), std::string::npos) << head;
    EXPECT_NE(head.find("x-intercepted: yes"), std::string::npos) << head;
}

TEST_F(InterceptionHTTP2Test, EachSideGetsTheProtocolBothCanSpeak) {
    struct Case {
        const char* name;
        bool originSpeaksH2;
        const char* clientOffer;
        const char* clientSees;
        const char* originSees;
    } cases[] = {
        {"client offers h2, origin has only HTTP/1.1", false, "--http2", "1.1", "HTTP/1.1"},
        {"client offers only HTTP/1.1, origin has h2", true, "--http1.1", "1.1", "HTTP/1.1"},
        {"both h2", true, "--http2", "2", "HTTP/2.0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httptest::Nginx& peer = c.originSpeaksH2 ? *origin_ : *nginx_;
        std::filesystem::create_directories(peer.file("www/neg"));
        const std::string path = "/neg/" + std::to_string(n++);
        peer.put(path.substr(1), "negotiated\n");
        std::string out;
        ASSERT_EQ(fetch({c.clientOffer, "-w", "|%{http_version}", url(peer.tlsPort(), path)},
                        &out),
                  0);
        EXPECT_EQ(out, std::string("negotiated\n|") + c.clientSees);
        const std::string log = peer.connectionLog();
        EXPECT_NE(log.find(std::string("|") + c.originSees + "|" + path), std::string::npos)
            << log;
    }
}

TEST_F(InterceptionHTTP2Test, LargeBodiesStreamBothWaysWithinBoundedMemory) {
    const std::string big = origin_->file("www/big.bin");
    ASSERT_EQ(sockettest::runProgram(
                  {"sh", "-c", "head -c 268435456 /dev/urandom > '" + big + "'"}),
              0);
    const std::string got = dir_.file("big.out");
    {
        PeakSampler sampler;
        ASSERT_EQ(fetch({"--http2", "-o", got, url("/big.bin")}), 0);
        const size_t growth = sampler.growth();
        // The whole body held anywhere would be 256 MiB at least.
        EXPECT_LT(growth, size_t(96) << 20) << "held " << (growth >> 20) << " MiB";
    }
    EXPECT_EQ(sha256Of(got), sha256Of(big));
    std::filesystem::remove(got);

    const std::string upload = dir_.file("up.bin");
    ASSERT_EQ(sockettest::runProgram(
                  {"sh", "-c", "head -c 67108864 /dev/urandom > '" + upload + "'"}),
              0);
    std::string out;
    {
        PeakSampler sampler;
        ASSERT_EQ(fetch({"--http2", "--data-binary", "@" + upload, url("/upload/big")}, &out),
                  0);
        EXPECT_LT(sampler.growth(), size_t(96) << 20);
    }
    EXPECT_EQ(out, "stored\n");
    const std::string uploads = sockettest::readFile(origin_->file("uploads.log"));
    const size_t at = uploads.rfind("/upload/big|");
    ASSERT_NE(at, std::string::npos) << uploads;
    std::string stored = uploads.substr(at + 12);
    stored = stored.substr(0, stored.find('\n'));
    EXPECT_EQ(sha256Of(stored), sha256Of(upload));
    const auto connections = connectionsFor("/upload/big");
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections.begin()->second, std::set<std::string>{"HTTP/2.0"});
}

// An HTTP/2 client through the listener (python3-h2): sends every request
// at once on one connection, keeps each body that ends, and sends again on a
// new connection what the server said it will not answer (streams above a
// GOAWAY's last stream, or refused). Prints "connections N" and, per request
// not answered after ten connections, "lost PATH".
const char* kGoawayClient = R"(
import socket, ssl, sys, os
import h2.config, h2.connection, h2.events

class Client(h2.connection.H2Connection):
    # python-h2 takes nothing after a GOAWAY; HTTP/2 lets the streams up to
    # its last stream finish.
    def _receive_goaway_frame(self, frame):
        frames, events = super()._receive_goaway_frame(frame)
        self.state_machine.state = h2.connection.ConnectionState.CLIENT_OPEN
        return frames, events

proxy, host, port, ca, count, into = sys.argv[1:7]
proxy, port, count = int(proxy), int(port), int(count)
pending, connections = list(range(count)), 0
while pending and connections < 10:
    connections += 1
    raw = socket.create_connection(("127.0.0.1", proxy), timeout=30)
    raw.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, port, host, port)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += raw.recv(1)
    context = ssl.create_default_context(cafile=ca)
    context.set_alpn_protocols(["h2"])
    tls = context.wrap_socket(raw, server_hostname=host)
    assert tls.selected_alpn_protocol() == "h2"
    conn = Client(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    streams = {}
    for i in pending:
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":path", "/burst/%d" % i),
                                (":scheme", "https"), (":authority", "%s:%d" % (host, port))],
                          end_stream=True)
        streams[sid] = [i, b""]
    tls.sendall(conn.data_to_send())
    waiting = set(streams)
    while waiting:
        data = tls.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                streams[event.stream_id][1] += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                i, body = streams[event.stream_id]
                open(os.path.join(into, str(i)), "wb").write(body)
                pending.remove(i)
                waiting.discard(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                waiting.discard(event.stream_id)
            elif isinstance(event, h2.events.ConnectionTerminated):
                waiting = {s for s in waiting if s <= event.last_stream_id}
        tls.sendall(conn.data_to_send())
    tls.close()
print("connections %d" % connections)
for i in pending:
    print("lost /burst/%d" % i)
)";

TEST_F(InterceptionHTTP2Test, AnOriginThatEndsItsConnectionMidwayLosesNoRequest) {
    if (sockettest::runProgram({"/usr/bin/python3", "-c", "import h2"}) != 0)
        GTEST_SKIP() << "python3-h2 is missing (scripts/install-deps.sh installs it)";
    // This nginx ends each connection after 20 requests with a GOAWAY; of 60
    // requests sent at once, those it will not answer are handed back to the
    // client as unanswered, which sends them again, and none is lost.
    httptest::Nginx burst(*pki_, "keepalive_requests 20;\n", /*http2=*/true);
    ASSERT_TRUE(burst.ready());
    const auto bodies = putFiles(burst, "burst", 60);
    const std::string into = dir_.file("burst");
    std::filesystem::create_directories(into);
    const std::string script = dir_.file("client.py");
    std::ofstream(script) << kGoawayClient;
    const std::string out = dir_.file("client.out");
    ASSERT_EQ(sockettest::runProgram({"/usr/bin/python3", script, std::to_string(server_->port()),
                                      kName, std::to_string(burst.tlsPort()),
                                      authority_.caFile(), "60", into},
                                     out),
              0)
        << sockettest::readFile(out);
    const std::string report = sockettest::readFile(out);
    EXPECT_EQ(report.find("lost"), std::string::npos) << report;
    for (size_t i = 0; i < bodies.size(); ++i)
        EXPECT_TRUE(sockettest::readFile(into + "/" + std::to_string(i)) == bodies[i])
            << "body " << i << " changed";
    EXPECT_GE(connectionsFor("/burst/", burst).size(), 3u) << burst.connectionLog();
    EXPECT_NE(report.find("connections 3"), std::string::npos) << report;
}

}  // namespace
}  // namespace inboundtest
