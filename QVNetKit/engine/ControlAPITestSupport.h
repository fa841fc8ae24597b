#pragma once
// Test-only: the running engine with its control API on a loopback port, and
// curl calling that API with the session token read from the token file, as
// a user's script would; plain HTTP traffic through the engine's HTTP
// listener while the calls are made.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HTTPTestPeers.h"
#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVPath.h"
#include "QVRunManager.h"
#include "RunManagerTestSupport.h"

namespace controltest {

struct APIAnswer {
    int64_t status = 0;      // 0: curl could not reach the listener
    nlohmann::json envelope;  // null when the body is not JSON
    std::string body;
    std::string headers;  // the response's head, lower-cased
};

// Plain HTTP GETs through the engine's HTTP listener to an origin on
// loopback, one after another on a thread of its own, from creation until
// destruction (at most `limit` requests and two minutes). The requests are
// written on sockets, not by a program started for each: a process being
// started holds copies of the test process's descriptors until it runs its
// program, a listening socket among them, which a listener restarted on its
// port meanwhile would find still taken.
class TrafficLoop {
public:
    explicit TrafficLoop(uint16_t proxyPort, int limit = 20000)
        : origin_(httptest::scriptedServer(
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")) {
        const std::string host = "127.0.0.1:" + std::to_string(origin_->port());
        const std::string request = "GET http://" + host + "/traffic HTTP/1.1\r\nHost: " + host +
                                    "\r\nConnection: close\r\n\r\n";
        thread_ = std::thread([this, proxyPort, request, limit] {
            const auto end = sockettest::Clock::now() + std::chrono::minutes(2);
            for (int i = 0; i < limit && !stop_ && sockettest::Clock::now() < end; ++i) {
                (exchange(proxyPort, request) ? carried_ : failed_)++;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~TrafficLoop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    TrafficLoop(const TrafficLoop&) = delete;
    TrafficLoop& operator=(const TrafficLoop&) = delete;

    // Waits (bounded) until `count` requests have gone through.
    bool waitForTraffic(int count = 3) {
        return sockettest::waitUntil([&] { return carried_.load() >= count; },
                                     std::chrono::seconds(30));
    }
    int carried() const { return carried_.load(); }
    int failed() const { return failed_.load(); }

private:
    // One request on a connection of its own; whether the origin's answer
    // came back whole (each wait at most 10 s).
    static bool exchange(uint16_t proxyPort, const std::string& request) {
        const int fd = sockettest::connectLoopback(proxyPort);
        if (fd < 0) return false;
        std::string answer;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                answer.append(buffer, size_t(n));
            }
        }
        ::close(fd);
        return answer.starts_with("HTTP/1.1 200") && answer.ends_with("\r\n\r\nok");
    }

    std::unique_ptr<sockettest::TCPServer> origin_;
    std::atomic<bool> stop_{false};
    std::atomic<int> carried_{0}, failed_{0};
    std::thread thread_;
};

class ControlAPIEngineTest : public runtest::EngineHomeTest {
protected:
    // The [General] line that puts the controller on this test's port.
    std::string controllerLine() const {
        return "external-http-controller = 127.0.0.1:" + std::to_string(controlPort_) + "\n";
    }

    // A profile with the controller on this test's port, the HTTP and SOCKS5
    // listeners on ports the system chooses and loopback sent DIRECT.
    std::string engineProfile(const std::string& general = "",
                              const std::string& rules = "") const {
        return "[General]\nloglevel = warning\n"
               "interface = 127.0.0.1\nport = 0\n"
               "socks-interface = 127.0.0.1\nsocks-port = 0\n"
               "dns-server = 127.0.0.1\n" +
               controllerLine() + general + "\n[Rule]\nIP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n" +
               rules + "FINAL,DIRECT\n";
    }

    // Starts the engine on a profile text (which should carry controllerLine()
    // and no secret) and reads the token it wrote.
    bool startEngine(const std::string& profileText) {
        auto& run = QVRunManager::sharedInstance();
        run.startWithConfiguration(QVConfiguration::createWithContent(profileText));
        if (!run.running()) return false;
        auto path = run.globalPath();
        if (!path || !path->controlTokenPath()) return false;
        token_ = sockettest::readFile(*path->controlTokenPath());
        // The session token lives as long as the process and is written only
        // when first made: a later test's fresh home has no file.
        if (token_.empty()) token_ = QVControlHTTPServer::sharedInstance().sessionSecret();
        return token_.size() == 32;
    }

    // Plain HTTP traffic through the running engine's HTTP listener until
    // the loop is destroyed; none when the engine has no HTTP listener.
    std::unique_ptr<TrafficLoop> startTrafficLoop(int limit = 20000) {
        const int64_t port = QVRunManager::sharedInstance().httpPort();
        if (port <= 0) return nullptr;
        return std::make_unique<TrafficLoop>(uint16_t(port), limit);
    }

    // One curl call; `token` none sends no Authorization header.
    APIAnswer api(const std::string& method, const std::string& target,
                  const std::optional<std::string>& body = std::nullopt,
                  const std::optional<std::string>& token = std::string("session"),
                  const std::vector<std::string>& extraHeaders = {}) {
        const std::string bodyFile = home_.file("api-body.out");
        const std::string headFile = home_.file("api-head.out");
        const std::string statusFile = home_.file("api-status.out");
        // --noproxy: a proxy named in the environment must not carry loopback calls.
        std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "--max-time", "20",
                                         "-o", bodyFile, "-D", headFile, "-w", "%{http_code}",
                                         "-X", method};
        if (token)
            args.insert(args.end(),
                        {"-H", "Authorization: Bearer " + (*token == "session" ? token_ : *token)});
        for (const auto& header : extraHeaders) args.insert(args.end(), {"-H", header});
        if (body) {
            const std::string requestFile = home_.file("api-request.in");
            std::ofstream(requestFile, std::ios::binary | std::ios::trunc) << *body;
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary",
                                     "@" + requestFile});
        }
        args.push_back("http://127.0.0.1:" + std::to_string(controlPort_) + target);
        ::unlink(bodyFile.c_str());
        ::unlink(headFile.c_str());
        sockettest::runProgram(args, statusFile);
        APIAnswer answer;
        answer.status = std::atoll(sockettest::readFile(statusFile).c_str());
        answer.body = sockettest::readFile(bodyFile);
        answer.headers = sockettest::readFile(headFile);
        std::transform(answer.headers.begin(), answer.headers.end(), answer.headers.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        answer.envelope = nlohmann::json::parse(answer.body, nullptr, false);
        if (answer.envelope.is_discarded()) answer.envelope = nullptr;
        return answer;
    }

    // The "data" of a successful answer; fails the test otherwise.
    nlohmann::json apiData(const std::string& method, const std::string& target,
                           const std::optional<std::string>& body = std::nullopt) {
        auto answer = api(method, target, body);
        EXPECT_EQ(answer.status, 200) << method << " " << target << ": " << answer.body;
        if (!answer.envelope.is_object() || answer.envelope.value("ok", false) != true) {
            ADD_FAILURE() << method << " " << target << " answered " << answer.body;
            return nullptr;
        }
        return answer.envelope.value("data", nlohmann::json());
    }

    // A free port below the system's range for outgoing connections: a
    // listener restarted on its port cannot find it taken, meanwhile, as
    // the local port of a connection the test's traffic opens.
    static uint16_t controlPortOutsideEphemeralRange() {
        int low = 32768;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
        const int first = 10000, count = std::max(low - first, 1);
        const int start = int(::getpid() % count);
        for (int i = 0; i < count; ++i) {
            const uint16_t port = uint16_t(first + (start + i * 7919) % count);
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (free) return port;
        }
        return sockettest::freePort();
    }

    uint16_t controlPort_ = controlPortOutsideEphemeralRange();
    std::string token_;
};

}  // namespace controltest
