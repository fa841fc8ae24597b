#pragma once
// Test-only pieces that drive the relay without the listeners: an inbound
// leg of our own over a real accepted TCP socket (it names a fixed
// destination, as a TUN flow does, and answers the client with nothing or
// with a fixed text), a loopback listener that hands every accepted
// connection to a callback, and a stand-in adapter factory whose legs the
// test scripts. Shared by the relay tests and the relay benchmark; no
// GoogleTest in here.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GCDStreamSocket.h"
#include "QVAdapterFactory.h"
#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVGCDTCPSocket.h"
#include "QVNetworkUtils.h"
#include "QVProxySocketRecord.h"
#include "QVQueueManager.h"
#include "QVSocketProtocol.h"

namespace relaytest {

// What the test inbound legs share: the weak delegate, the status (an
// inbound leg starts connected), the inbound record and the tunnel id.
class TestInboundLegBase : public QVSocketProtocol {
public:
    std::shared_ptr<QVSocketDelegate> delegate() const override {
        std::lock_guard lock(lock_);
        return delegate_.lock();
    }
    void setDelegate(std::weak_ptr<QVSocketDelegate> delegate) override {
        std::lock_guard lock(lock_);
        delegate_ = std::move(delegate);
    }
    uint64_t status() const override { return status_.load(); }
    void setStatus(uint64_t status) override { status_ = status; }
    bool isDisconnected() const override { return status_.load() == 4; }
    void setName(std::string) override {}
    std::shared_ptr<QVProxySocketRecord> record() const override { return record_; }
    void setTunnel_id(int64_t id) override { tunnelId_ = id; }
    int64_t tunnelId() const { return tunnelId_.load(); }

protected:
    explicit TestInboundLegBase(uint64_t type) : record_(std::make_shared<QVProxySocketRecord>()) {
        record_->setType(type);
    }
    // Status 4, and the delegate told once.
    void reportEnd(const std::optional<QVError>& error) {
        if (status_.exchange(4) == 4) return;
        if (auto owner = delegate()) owner->didDisconnectWith(this, error);
    }

    const std::shared_ptr<QVProxySocketRecord> record_;
    std::atomic<uint64_t> status_{2};

private:
    mutable std::mutex lock_;
    std::weak_ptr<QVSocketDelegate> delegate_;
    std::atomic<int64_t> tunnelId_{0};
};

// The inbound leg of one accepted client connection.
class InboundLeg : public TestInboundLegBase,
                   public QVTCPSocketDelegate,
                   public std::enable_shared_from_this<InboundLeg> {
public:
    struct Options {
        std::string host;  // the destination the "request" names
        int64_t port = 0;
        QVProxySocketKind kind = QVProxySocketKind::TUN;
        // Written to the client by `respondTo` before the leg reports
        // ready; empty: ready at once, as a TUN leg is.
        std::string answer;
    };

    static std::shared_ptr<InboundLeg> create(std::shared_ptr<QVTCPSocketProtocol> transport,
                                              Options options) {
        std::shared_ptr<InboundLeg> leg(new InboundLeg());
        leg->socket_ = std::move(transport);
        leg->options_ = std::move(options);
        const std::string from = leg->socket_->sourceIPAddress().value_or("");
        leg->record_->setFromHost(from);
        leg->record_->setFromPort(leg->socket_->sourcePort());
        leg->record_->setProcessName(from + ":" + std::to_string(leg->socket_->sourcePort()));
        leg->record_->setHost(leg->options_.host);
        leg->record_->setPort(leg->options_.port);
        leg->socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(leg));
        return leg;
    }

    // ---- QVSocketProtocol -------------------------------------------------
    std::string name() const override { return "inbound"; }
    std::shared_ptr<QVTCPSocketProtocol> socket() const override { return socket_; }
    void setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) override { socket_ = socket; }
    std::shared_ptr<QVConnectSession> session() const override {
        std::lock_guard lock(sessionLock_);
        return session_;
    }
    void setSession(std::shared_ptr<QVConnectSession> session) override {
        std::lock_guard lock(sessionLock_);
        session_ = std::move(session);
    }

    void readData() override {
        if (!isDisconnected()) socket_->readData();
    }
    void write(std::vector<uint8_t> data) override {
        if (isDisconnected()) return;
        socket_->write(std::make_shared<const std::vector<uint8_t>>(std::move(data)), 0);
    }
    void disconnect() override {
        uint64_t expected = 2;
        status_.compare_exchange_strong(expected, 3);
        socket_->disconnect();
    }
    void forceDisconnect() override {
        uint64_t expected = 2;
        status_.compare_exchange_strong(expected, 3);
        socket_->forceDisconnect();
    }

    bool respondsTo(QVSocketCapability capability) const override {
        return capability == QVSocketCapabilityRespondTo ||
               capability == QVSocketCapabilityOpenSocket || capability == QVSocketCapabilityRecord;
    }
    void openSocket() override {
        auto request = std::make_shared<QVConnectSession>();
        request->setHost(options_.host);
        request->port = options_.port;
        request->oriIsIP = QVNetworkUtils::isIP(options_.host);
        request->transport = 1;
        request->inboundType = "TUN";
        request->src_ip = record_->fromHost();
        request->src_port = record_->fromPort();
        if (request->oriIsIP) {
            request->dnsRecordType =
                QVNetworkUtils::dnsRecordTypeForAddress(options_.host).value_or("");
        }
        setSession(request);
        if (auto owner = delegate()) owner->didReceive(request, this);
    }
    void respondTo() override {
        if (options_.answer.empty()) {
            if (auto owner = delegate()) owner->didBecomeReadyToForwardWith(this);
            return;
        }
        answering_ = true;
        socket_->write(std::make_shared<const std::vector<uint8_t>>(options_.answer.begin(),
                                                                    options_.answer.end()),
                       0);
    }
    QVProxySocketKind proxySocketKind() const override { return options_.kind; }

    // ---- QVTCPSocketDelegate ---------------------------------------------
    void didConnectWith(QVTCPSocketProtocol*) override {}
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        if (auto owner = delegate()) owner->didRead(std::move(data), this);
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        auto owner = delegate();
        if (answering_.exchange(false)) {
            if (owner) owner->didBecomeReadyToForwardWith(this);
            return;
        }
        if (owner) owner->didWrite(nullptr, this);
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) override {
        reportEnd(error);
    }

private:
    InboundLeg() : TestInboundLegBase(QVProxySocketRecord::TypeTCP) {}

    mutable std::mutex sessionLock_;
    std::shared_ptr<QVConnectSession> session_;
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    Options options_;
    std::atomic<bool> answering_{false};
};

// A listener on 127.0.0.1 (ephemeral port) that wraps each accepted
// connection in the engine's raw stream socket, on one new serial queue per
// connection, and hands it to `onAccept`.
class Listener : public GCDStreamSocketDelegate, public std::enable_shared_from_this<Listener> {
public:
    using Accept = std::function<void(std::shared_ptr<QVGCDTCPSocket>)>;

    static std::shared_ptr<Listener> start(Accept onAccept) {
        std::shared_ptr<Listener> listener(new Listener());
        listener->onAccept_ = std::move(onAccept);
        listener->queue_ = QVQueueManager::createQueueWithLabel("relaytest.listener");
        listener->socket_ = GCDStreamSocket::create(
            std::weak_ptr<GCDStreamSocketDelegate>(listener), listener->queue_);
        if (!listener->socket_->acceptOnInterface(std::string("127.0.0.1"), 0)) return nullptr;
        return listener;
    }
    ~Listener() override {
        if (socket_) {
            socket_->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>(), nullptr);
            socket_->disconnect();
        }
    }

    uint16_t port() const { return socket_->localPort(); }

    qv::dispatch::QueuePtr newSocketQueueForConnectionFromAddress(std::span<const uint8_t>,
                                                                  GCDStreamSocket*) override {
        // Both callbacks of one accept run in one block of the listener's
        // queue, so the next accept takes this queue.
        nextQueue_ = QVQueueManager::getNewSerialQueue();
        return nextQueue_;
    }
    void socketDidAcceptNewSocket(GCDStreamSocket*,
                                  std::shared_ptr<GCDStreamSocket> accepted) override {
        auto queue = std::exchange(nextQueue_, nullptr);
        if (!queue) queue = QVQueueManager::getNewSerialQueue();
        onAccept_(QVGCDTCPSocket::createWithSocket(std::move(accepted), std::move(queue)));
    }

private:
    Listener() = default;
    Accept onAccept_;
    qv::dispatch::QueuePtr queue_;
    qv::dispatch::QueuePtr nextQueue_;
    std::shared_ptr<GCDStreamSocket> socket_;
};

// An inbound leg without a socket, for registry tests that need many
// tunnels and no traffic. By its behaviour it stays silent (the tunnel waits
// for a request), announces a SOCKS5 UDP association, or never reports its
// end; it counts the closes asked of it.
class MemoryLeg : public TestInboundLegBase, public std::enable_shared_from_this<MemoryLeg> {
public:
    enum class Behaviour { Silent, UDPAssociation, Stubborn };

    explicit MemoryLeg(Behaviour behaviour = Behaviour::Silent,
                       uint64_t type = QVProxySocketRecord::TypeTCP)
        : TestInboundLegBase(type), behaviour_(behaviour) {}

    std::string name() const override { return "memory"; }
    std::shared_ptr<QVTCPSocketProtocol> socket() const override { return nullptr; }
    void setSocket(std::shared_ptr<QVTCPSocketProtocol>) override {}
    std::shared_ptr<QVConnectSession> session() const override { return nullptr; }
    void setSession(std::shared_ptr<QVConnectSession>) override {}
    void readData() override {}
    void write(std::vector<uint8_t>) override {}
    void disconnect() override { closeAsked(); }
    void forceDisconnect() override { closeAsked(); }
    bool respondsTo(QVSocketCapability capability) const override {
        return capability == QVSocketCapabilityOpenSocket || capability == QVSocketCapabilityRecord;
    }
    void openSocket() override {
        if (behaviour_ != Behaviour::UDPAssociation) return;
        if (auto owner = delegate()) owner->didForwardUDPFrom(this);
    }
    QVProxySocketKind proxySocketKind() const override { return QVProxySocketKind::Other; }
    int closeCalls() const { return closeCalls_.load(); }

    // The client went away.
    void end() { reportEnd(std::nullopt); }

private:
    void closeAsked() {
        closeCalls_ += 1;
        if (behaviour_ != Behaviour::Stubborn) end();
    }

    Behaviour behaviour_;
    std::atomic<int> closeCalls_{0};
};

// An outbound leg whose steps the test chooses: it connects at once (or
// never), and on `startAdapter` becomes ready, fails, or does nothing.
class ScriptedAdapterSocket : public QVAdapterSocket {
public:
    enum class Start { Ready, Fail, Nothing };

    ScriptedAdapterSocket(std::string name, bool connects, Start onStart)
        : connects_(connects), onStart_(onStart) {
        setName(std::move(name));
    }

    void initInternalSocket() override {}
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override {
        QVAdapterSocket::openSocketWith(std::move(session));
        if (!connects_) return;
        setStatus(2);
        if (auto owner = delegate()) owner->didConnectWith(this);
    }
    void startAdapter() override {
        auto owner = delegate();
        if (!owner) return;
        switch (onStart_) {
            case Start::Ready:
                owner->didBecomeReadyToForwardWith(this);
                break;
            case Start::Fail:
                setStatus(4);
                owner->didDisconnectWith(this, QVError{"relaytest", 1, "scripted failure"});
                break;
            case Start::Nothing:
                break;
        }
    }
    void readData() override {}
    void write(std::vector<uint8_t>) override { written_ += 1; }
    void disconnect() override { end(); }
    void forceDisconnect() override { end(); }
    bool isDisconnected() const override { return status() == 4; }
    int writes() const { return written_.load(); }

private:
    void end() {
        if (status() == 4) return;
        setStatus(4);
        if (auto owner = delegate()) owner->didDisconnectWith(this, std::nullopt);
    }
    bool connects_;
    Start onStart_;
    std::atomic<int> written_{0};
};

// A policy whose legs come from the test, in order.
class ScriptedFactory : public QVAdapterFactory {
public:
    std::function<std::shared_ptr<QVAdapterSocket>()> make;
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override { return make(); }
};

// The Python peer of testdata/relay_peer.py: an echo server and many clients
// in a process of their own, started and stopped by PID.
class PeerProcess {
public:
    explicit PeerProcess(const std::string& script) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string python = "/usr/bin/python3";
        std::vector<char*> argv = {python.data(), const_cast<char*>(script.c_str()), nullptr};
        if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
    }
    ~PeerProcess() {
        if (toPeer_ >= 0) ::close(toPeer_);
        if (pid_ > 0) {
            // EOF ends it; a peer stuck elsewhere is stopped by its PID.
            for (int i = 0; i < 200; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(10000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (fromPeer_ >= 0) ::close(fromPeer_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool running() const { return pid_ > 0; }
    void send(const std::string& line) {
        std::string text = line + "\n";
        (void)!::write(toPeer_, text.data(), text.size());
    }
    // The next line, or nothing when none came within `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fromPeer_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[256];
            ssize_t n = ::read(fromPeer_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, size_t(n));
        }
    }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string buffer_;
};

}  // namespace relaytest
