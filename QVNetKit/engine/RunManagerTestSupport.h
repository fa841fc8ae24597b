#pragma once
// Test-only: the running engine in a home folder of its own, stopped at the
// end of each test, and a client that opens a tunnel through one of its
// listeners.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ListenerPeersFixture.h"
#include "QVRunManager.h"
#include "QVUserDefaults.h"
#include "SocketTestPeers.h"

namespace runtest {

// Every test runs the engine in a home folder of its own, and ends with it
// stopped. A fixture that needs more calls these first in its own SetUp and
// last in its own TearDown.
class EngineHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& run = QVRunManager::sharedInstance();
        run.setAppName("VeyraTest");
        run.setContentFolderPath(home_.file("Content"));
        run.setTmpFolderPath(home_.file("Tmp"));
        run.setShareFolderPath(home_.file("Share"));
        QVUserDefaults::standardUserDefaults().setFilePathForTesting(home_.file("defaults.json"));
    }
    void TearDown() override {
        auto& run = QVRunManager::sharedInstance();
        run.stop();
        run.waitForHistoryJobs();
        QVUserDefaults::standardUserDefaults().setFilePathForTesting(std::nullopt);
    }
    sockettest::TempDir home_;
};

// A SOCKS5 (no authentication) or HTTP CONNECT tunnel to 127.0.0.1:target
// through the engine's listener; the socket once the engine has answered
// success, else -1.
inline int openTunnel(bool socks5, uint16_t listener, uint16_t target) {
    return listenertest::openTunnel(
        socks5 ? listenertest::Listener::SOCKS5 : listenertest::Listener::HTTP, listener, target);
}

// Sends `rounds` chunks through an echo, each read back and checked, with a
// pause between them: a connection that carries data for a while.
inline bool carryData(int fd, int rounds, std::chrono::milliseconds pause, uint64_t seed) {
    sockettest::ByteStream stream(seed);
    std::vector<uint8_t> out(16384), in(16384);
    for (int round = 0; round < rounds; ++round) {
        stream.fill(out.data(), out.size());
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return false;
        size_t got = 0;
        while (got < in.size()) {
            ssize_t n = ::recv(fd, in.data() + got, in.size() - got, 0);
            if (n <= 0) return false;
            got += size_t(n);
        }
        if (in != out) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

// Connections through the engine's SOCKS5 and HTTP listeners (in turn) to an
// echo, each carrying data for about a second and a half, from several
// threads at once: the load a reload must not drop.
class EchoTraffic {
public:
    static constexpr int kWorkers = 6;
    static constexpr int kConnectionsPerWorker = 3;
    static constexpr int kConnections = kWorkers * kConnectionsPerWorker;

    EchoTraffic(uint16_t socksPort, uint16_t httpPort, uint16_t echoPort) {
        using namespace std::chrono_literals;
        for (int w = 0; w < kWorkers; ++w) {
            workers_.emplace_back([this, w, socksPort, httpPort, echoPort] {
                for (int c = 0; c < kConnectionsPerWorker; ++c) {
                    const bool socks5 = w % 2 == 0;
                    int fd = openTunnel(socks5, socks5 ? socksPort : httpPort, echoPort);
                    ++opened_;
                    bool ok = fd >= 0 && carryData(fd, 15, 100ms, uint64_t(w * 100 + c + 1));
                    if (fd >= 0) ::close(fd);
                    (ok ? succeeded_ : failed_)++;
                }
            });
        }
    }
    ~EchoTraffic() { join(); }
    EchoTraffic(const EchoTraffic&) = delete;
    EchoTraffic& operator=(const EchoTraffic&) = delete;

    // Waits (bounded) until every worker has its first connection open, and
    // a little more, so that they are in the middle of their data.
    bool waitUntilUnderWay() {
        using namespace std::chrono_literals;
        if (!sockettest::waitUntil([&] { return opened_.load() >= kWorkers; }, 10000ms))
            return false;
        std::this_thread::sleep_for(300ms);
        return true;
    }
    void join() {
        for (auto& worker : workers_)
            if (worker.joinable()) worker.join();
    }
    int succeeded() const { return succeeded_.load(); }
    int failed() const { return failed_.load(); }

private:
    std::atomic<int> succeeded_{0}, failed_{0}, opened_{0};
    std::vector<std::thread> workers_;
};

}  // namespace runtest
