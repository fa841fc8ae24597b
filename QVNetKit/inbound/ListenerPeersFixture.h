#pragma once
// Test-only: the relay fixture with one local listener (SOCKS5 or HTTP
// CONNECT) whose loopback traffic goes through one policy, and a client that
// opens a tunnel through it. No GoogleTest assertions outside tests but the
// listener's start, which a test's SetUp calls last.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "QVProxyServer.h"
#include "RelayTestFixture.h"

namespace listenertest {

enum class Listener { SOCKS5, HTTP };

// Bytes of a seeded stream, so that a copy that arrives intact cannot be a
// coincidence.
inline std::string pattern(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    sockettest::ByteStream(seed).fill(reinterpret_cast<uint8_t*>(out.data()), size);
    return out;
}

// A client of the `listener` on 127.0.0.1:`listenerPort` whose tunnel (a
// SOCKS5 CONNECT without authentication, or an HTTP CONNECT) leads to
// 127.0.0.1:`port`; -1 when the listener refused.
inline int openTunnel(Listener listener, uint16_t listenerPort, uint16_t port) {
    int fd = relaytest::connectLoopback(listenerPort);
    if (fd < 0) return -1;
    bool ok = false;
    if (listener == Listener::SOCKS5) {
        const std::string request{'\x05', '\x01',          '\x00',           '\x05', '\x01',
                                  '\x00', '\x01',          '\x7f',           '\x00', '\x00',
                                  '\x01', char(port >> 8), char(port & 0xff)};
        ok = relaytest::sendAll(fd, request.substr(0, 3)) &&
             relaytest::receive(fd, 2) == std::string("\x05\x00", 2) &&
             relaytest::sendAll(fd, request.substr(3));
        const std::string reply = ok ? relaytest::receive(fd, 10) : std::string();
        ok = reply.size() == 10 && reply[1] == 0;
    } else {
        const std::string target = "127.0.0.1:" + std::to_string(port);
        ok = relaytest::sendAll(fd,
                                "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        std::string head;
        while (ok && head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
            const std::string byte = relaytest::receive(fd, 1);
            if (byte.empty()) ok = false;
            head += byte;
        }
        ok = ok && head.rfind("HTTP/1.1 200", 0) == 0;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class NoStop : public QVProxyServerDelegate {
public:
    void proxyServerDidStop(QVProxyServer*) override {}
};

class ListenerTest : public relaytest::RelayTest {
protected:
    void TearDown() override {
        if (server_) server_->stop();
        relaytest::RelayTest::TearDown();
    }

    // Routes loopback through `upstream` (registered as "Upstream"; DIRECT
    // without one) and starts a `listener` on 127.0.0.1 with a system port.
    void startListener(Listener listener, std::shared_ptr<QVAdapterFactory> upstream) {
        if (upstream) {
            upstream->name = "Upstream";
            registry_->registerFactory("Upstream", upstream);
            useRules({"IP-CIDR,127.0.0.0/8,Upstream", "FINAL,REJECT"});
        } else {
            useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
        }
        listener_ = listener;
        if (listener == Listener::SOCKS5)
            server_ = std::make_shared<QVGCDSocks5ProxyServer>("127.0.0.1", 0, stops_);
        else
            server_ = std::make_shared<QVGCDHTTPProxyServer>("127.0.0.1", 0, stops_);
        server_->setTunnelManagerForTesting(manager_);
        server_->start();
        ASSERT_GT(server_->port(), 0);
    }

    // A client of the listener whose tunnel leads to 127.0.0.1:`port`; -1
    // when the listener refused.
    int openThrough(uint16_t port) {
        return openTunnel(listener_, uint16_t(server_->port()), port);
    }

    Listener listener_ = Listener::SOCKS5;
    std::shared_ptr<NoStop> stops_ = std::make_shared<NoStop>();
    std::shared_ptr<QVProxyServer> server_;
};

}  // namespace listenertest
