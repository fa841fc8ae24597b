#pragma once
// Test-only helpers of the probing groups: a loopback HTTP server whose
// answer delay and status the test sets, members that reach it directly, and
// the engine clock and heartbeat as the groups read them.

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "HTTPTestPeers.h"
#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVTimerManager.h"
#include "SocketTestPeers.h"

namespace probetest {

using sockettest::waitUntil;

inline std::chrono::milliseconds seconds(int n) { return std::chrono::milliseconds(n * 1000); }

// Answers each request after `delayMs` with the status line of `status`.
class DelayedHTTPServer {
public:
    explicit DelayedHTTPServer(int delayMs = 0, int status = 204)
        : delayMs_(std::make_shared<std::atomic<int>>(delayMs)),
          status_(std::make_shared<std::atomic<int>>(status)),
          server_([delay = delayMs_, status = status_](int fd) {
              if (httptest::readRequest(fd).empty()) return;
              std::this_thread::sleep_for(std::chrono::milliseconds(delay->load()));
              httptest::sendAll(fd, "HTTP/1.1 " + std::to_string(status->load()) +
                                        " Status\r\nContent-Length: 0\r\n\r\n");
              httptest::waitForClose(fd);
          }) {}

    void setDelay(int milliseconds) { *delayMs_ = milliseconds; }
    void setStatus(int status) { *status_ = status; }
    uint16_t port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/probe"; }

private:
    std::shared_ptr<std::atomic<int>> delayMs_;
    std::shared_ptr<std::atomic<int>> status_;
    sockettest::TCPServer server_;
};

// A member that dials directly (the base factory makes DIRECT sockets) and
// probes `probeURL`.
inline std::shared_ptr<QVAdapterFactory> member(const std::string& name,
                                                const std::string& probeURL) {
    auto factory = std::make_shared<QVAdapterFactory>();
    factory->name = name;
    factory->latencyTestURL = probeURL;
    return factory;
}

// A URL on a loopback port nobody listens on: probes there are refused.
inline std::string closedURL() {
    return "http://127.0.0.1:" + std::to_string(sockettest::freePort()) + "/";
}

inline double engineTime() { return QVTimerManager::sharedInstance().time(); }

inline void heartbeat(double time) {
    qv::NotificationCenter::defaultCenter().post(QVTimerNotification,
                                                 std::any(nlohmann::json{{"time", time}}));
}

}  // namespace probetest
