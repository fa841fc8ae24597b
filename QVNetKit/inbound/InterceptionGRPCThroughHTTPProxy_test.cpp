// gRPC through an intercepted CONNECT of the HTTP listener: Python's gRPC
// client (its HTTP CONNECT proxy support) through the listener to nginx
// speaking HTTP/2 over TLS, which passes the calls to a plaintext gRPC echo
// server of Python's. gRPC needs HTTP/2 end to end and reports its status in
// trailers, so the calls only succeed when the decrypted connection stays
// HTTP/2 on both sides and trailers pass each stream whole.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "InboundTestFixture.h"
#include "InterceptionAuthorityTestSupport.h"
#include "QVRewriteManagers.h"

namespace inboundtest {
namespace {

const std::string kPeer =
    std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/inbound/testdata/grpc_echo_peer.py";
constexpr const char* kPython = "/usr/bin/python3";

bool grpcAvailable() { return sockettest::runProgram({kPython, "-c", "import grpc"}) == 0; }

// One line of the client per call: "NAME<TAB>key=value<TAB>...".
using Calls = std::map<std::string, std::map<std::string, std::string>>;

Calls parseCalls(const std::string& output) {
    Calls calls;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, field;
        if (!std::getline(fields, name, '\t') || line.find('\t') == std::string::npos) continue;
        auto& call = calls[name];
        while (std::getline(fields, field, '\t')) {
            const size_t equals = field.find('=');
            if (equals != std::string::npos)
                call[field.substr(0, equals)] = field.substr(equals + 1);
        }
    }
    return calls;
}

class GRPCInterceptionTest : public InboundTest {
protected:
    static void SetUpTestSuite() {
        InboundTest::SetUpTestSuite();
        if (!pki_ || !pki_->ok || !httptest::Nginx::available() || !grpcAvailable()) return;
        peerDir_ = new sockettest::TempDir();
        const std::string portFile = peerDir_->file("grpc.port");
        echo_ = new sockettest::Process({kPython, kPeer, "server", portFile},
                                        peerDir_->file("grpc-server.log"));
        if (!sockettest::waitUntil([&] { return !sockettest::readFile(portFile).empty(); },
                                   std::chrono::seconds(20)))
            return;
        const std::string echoPort = sockettest::readFile(portFile);
        origin_ = new httptest::Nginx(*pki_,
                                      "    location / { grpc_pass grpc://127.0.0.1:" +
                                          echoPort.substr(0, echoPort.find('\n')) + "; }\n",
                                      /*http2=*/true);
    }
    static void TearDownTestSuite() {
        delete origin_;
        origin_ = nullptr;
        delete echo_;
        echo_ = nullptr;
        delete peerDir_;
        peerDir_ = nullptr;
        InboundTest::TearDownTestSuite();
    }
    void SetUp() override {
        InboundTest::SetUp();
        if (IsSkipped()) return;
        if (!grpcAvailable()) GTEST_SKIP() << "python3-grpcio is not installed";
        ASSERT_TRUE(echo_ && echo_->started()) << "the gRPC echo server did not start";
        ASSERT_TRUE(origin_ && origin_->ready())
            << "nginx (HTTP/2, grpc_pass) did not start: " << (origin_ ? origin_->errorLog() : "")
            << sockettest::readFile(peerDir_->file("grpc-server.log"));
        ASSERT_TRUE(authority_.ok());
        resolver_.answer(kName, {"127.0.0.1"});
        resolver_.install();
        useRules({"DOMAIN-SUFFIX,test.local,DIRECT", "IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
        authority_.trustOriginsOf(pki_->caCert);
        // Every answer of the service gets a field only a middle that reads
        // the decrypted streams can add.
        auto line = QVLine::createWithString<QVHeaderRewrite>(
            "http-response /veyra\\.test\\.Echo/ header-add X-Veyra-Intercepted yes");
        ASSERT_TRUE(line);
        QVHeaderRewriteManager::sharedInstance().addHeaderRewrite(line);
        server_ = listen<QVGCDHTTPProxyServer>();
    }
    void TearDown() override {
        QVHeaderRewriteManager::sharedInstance().cleanAll();
        authority_.uninstall();
        InboundTest::TearDown();
    }

    // The Python client through the listener, trusting only `roots`: all
    // its calls, or those `only` names (comma-separated).
    Calls call(const std::string& roots, const std::string& only = "") {
        const std::string out = dir_.file("grpc-client.out");
        // Proxy settings of the environment would only compete with the
        // channel's own; the bound keeps a stuck call from hanging the test.
        std::vector<std::string> command{"env"};
        for (const char* name :
             {"no_proxy", "NO_PROXY", "no_grpc_proxy", "grpc_proxy", "https_proxy", "http_proxy"})
            command.insert(command.end(), {"-u", name});
        command.insert(
            command.end(),
            {"timeout", "-k", "5", "110", kPython, kPeer, "client", std::to_string(server_->port()),
             std::string(kName) + ":" + std::to_string(origin_->tlsPort()), roots});
        if (!only.empty()) command.push_back(only);
        const int status = sockettest::runProgram(command, out);
        output_ = sockettest::readFile(out);
        EXPECT_EQ(status, 0) << output_;
        return parseCalls(output_);
    }

    static constexpr const char* kName = "www.test.local";
    static inline sockettest::TempDir* peerDir_ = nullptr;
    static inline sockettest::Process* echo_ = nullptr;
    static inline httptest::Nginx* origin_ = nullptr;
    interceptiontest::InterceptionAuthority authority_;
    relaytest::FakeResolver resolver_;
    std::shared_ptr<QVGCDHTTPProxyServer> server_;
    std::string output_;
};

TEST_F(GRPCInterceptionTest, CallsAndTheirStatusTrailersPassThroughAnInterceptedConnection) {
    authority_.install({std::string(kName) + ":0"});
    // The client trusts nothing but the interception CA: a connection the
    // listener only tunnelled would fail its handshake with nginx.
    Calls calls = call(authority_.caFile(), "unary,split,chat,big,refuse");

    auto& unary = calls["unary"];
    // Without HTTP/2 toward the client, gRPC gives up at the handshake.
    ASSERT_EQ(unary["status"], "OK") << output_;
    EXPECT_EQ(unary["reply"], "echo:hello through the middle");
    EXPECT_NE(unary["metadata"].find("x-veyra-intercepted:yes"), std::string::npos)
        << "the response head was not rewritten: " << unary["metadata"];
    // Trailing metadata of the handler, besides the status.
    EXPECT_EQ(unary["trailer"], "x-echo-trailer:unary");

    auto& split = calls["split"];
    EXPECT_EQ(split["status"], "OK") << output_;
    EXPECT_EQ(split["reply"], "abc|def|ghi|jkl|mno|pq");
    EXPECT_NE(split["metadata"].find("x-veyra-intercepted:yes"), std::string::npos);

    EXPECT_EQ(calls["chat"]["status"], "OK") << output_;
    EXPECT_EQ(calls["chat"]["reply"], "re:one|re:two|re:three");

    // 6.4 MiB of answers, past what a stream's body is held whole for, and
    // still the OK status after them.
    auto& big = calls["big"];
    EXPECT_EQ(big["status"], "OK") << output_;
    EXPECT_EQ(big["bytes"], std::to_string(64 * 100 * 1024));
    EXPECT_EQ(big["intact"], "yes");
    EXPECT_EQ(big["trailer"], "x-echo-trailer:big");

    // An aborting handler: its code and details (percent-encoded on the
    // wire) reach the client as it chose them.
    EXPECT_EQ(calls["refuse"]["status"], "PERMISSION_DENIED") << output_;
    EXPECT_EQ(calls["refuse"]["details"], "refused: 100% on purpose");

    // Each call reached nginx as an HTTP/2 request.
    const std::string log = origin_->connectionLog();
    for (const char* method : {"Unary", "Split", "Chat", "Big", "Refuse"})
        EXPECT_NE(log.find(std::string("|HTTP/2.0|/veyra.test.Echo/") + method), std::string::npos)
            << method << "\n"
            << log;
    // The name was answered by the tunnel's resolver, never looked up elsewhere.
    for (const auto& question : resolver_.questions()) EXPECT_EQ(question.host, kName);
}

// A call whose next request message waits for the answer to the one
// before: neither direction of a stream may be held back until it ends.
TEST_F(GRPCInterceptionTest, AnInteractiveStreamIsNotHeldBackUntilItEnds) {
    authority_.install({std::string(kName) + ":0"});
    Calls calls = call(authority_.caFile(), "unary,pingpong");
    ASSERT_EQ(calls["unary"]["status"], "OK") << output_;
    EXPECT_EQ(calls["pingpong"]["status"], "OK") << output_;
    EXPECT_EQ(calls["pingpong"]["reply"], "re:ping0|re:ping1|re:ping2|re:ping3");
}

// The same client through an opaque tunnel, as a control of the test above:
// the origin's own certificate reaches it, and no field is added.
TEST_F(GRPCInterceptionTest, AHostNotListedIsTunnelledUntouched) {
    authority_.install({"other.test.local:0"});
    Calls calls = call(pki_->caCert);
    EXPECT_EQ(calls["unary"]["status"], "OK") << output_;
    EXPECT_EQ(calls["unary"]["reply"], "echo:hello through the middle");
    EXPECT_EQ(calls["unary"]["metadata"].find("x-veyra-intercepted"), std::string::npos);
    EXPECT_EQ(calls["pingpong"]["reply"], "re:ping0|re:ping1|re:ping2|re:ping3");
    EXPECT_EQ(calls["big"]["intact"], "yes");
    EXPECT_EQ(calls["refuse"]["status"], "PERMISSION_DENIED");
    EXPECT_EQ(calls["refuse"]["details"], "refused: 100% on purpose");

    // Trusting only the interception CA, the tunnelled origin is refused.
    calls = call(authority_.caFile(), "unary");
    EXPECT_EQ(calls["unary"]["status"], "UNAVAILABLE") << output_;
}

}  // namespace
}  // namespace inboundtest
