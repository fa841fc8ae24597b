// A TUIC policy line carrying curl's requests through the running engine's
// HTTP listener to a loopback origin, via our own TUIC server (no packaged
// one exists).

#include <gtest/gtest.h>

#include <string>

#include "ControlAPITestSupport.h"
#include "SocketTestPeers.h"
#include "TUICTestServer.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUUID = "0b7e2f43-9c1d-4f6a-8e25-3d4c5b6a7980";
const std::vector<uint8_t> kUUIDBytes{0x0b, 0x7e, 0x2f, 0x43, 0x9c, 0x1d, 0x4f, 0x6a,
                                      0x8e, 0x25, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x80};

// An HTTP origin answering every request with `size` bytes of a pattern
// that the test can rebuild.
class PatternOrigin {
public:
    explicit PatternOrigin(size_t size)
        : server_([size](int fd) {
              std::string head;
              char c = 0;
              while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos &&
                     ::recv(fd, &c, 1, 0) == 1)
                  head += c;
              const std::string reply =
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                  "\r\nConnection: close\r\n\r\n";
              ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
              const auto body = body_(size);
              size_t at = 0;
              while (at < body.size()) {
                  const ssize_t n = ::send(fd, body.data() + at, body.size() - at, MSG_NOSIGNAL);
                  if (n <= 0) return;
                  at += size_t(n);
              }
          }) {}
    uint16_t port() const { return server_.port(); }
    static std::string body_(size_t size) {
        std::string body(size, '\0');
        sockettest::ByteStream(size).fill(reinterpret_cast<uint8_t*>(body.data()), size);
        return body;
    }

private:
    sockettest::TCPServer server_;
};

class TUICEngineTest : public controltest::ControlAPIEngineTest {};

TEST_F(TUICEngineTest, CurlThroughTheHTTPListenerRidesTheTUICPolicy) {
    tuictest::TUICTestServer::Options options;
    options.uuid = kUUIDBytes;
    options.password = "pw";
    tuictest::TUICTestServer server(sockettest::sharedPKI(), options);
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(
        startEngine("[General]\nloglevel = info\ninterface = 127.0.0.1\nport = 0\n"
                    "socks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n" +
                    controllerLine() + "[Proxy]\nT = tuic, 127.0.0.1, " +
                    std::to_string(server.port()) + ", uuid=" + kUUID +
                    ", password=pw, sni=localhost, skip-cert-verify=true\n" + "[Rule]\nFINAL,T\n"));
    const size_t sizes[] = {10, 64 * 1024, 4 << 20};
    int request = 0;
    for (size_t size : sizes) {
        PatternOrigin origin(size);
        const std::string out = home_.file("body-" + std::to_string(size));
        const std::string status = home_.file("status-" + std::to_string(size));
        sockettest::runProgram(
            {"curl", "-s", "--max-time", "30", "-o", out, "-w", "%{http_code}", "-x",
             "http://127.0.0.1:" + std::to_string(QVRunManager::sharedInstance().httpPort()),
             "http://127.0.0.1:" + std::to_string(origin.port()) + "/"},
            status);
        ++request;
        EXPECT_EQ(sockettest::readFile(status), "200") << size;
        EXPECT_TRUE(sockettest::readFile(out) == PatternOrigin::body_(size)) << size;
        EXPECT_EQ(server.connects(), request) << size;
    }
    EXPECT_EQ(server.authenticationFailures(), 0);
}

}  // namespace
