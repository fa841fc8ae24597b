#pragma once
// Test-only helpers of the adapter tests: an owner that drives an adapter
// socket the way the tunnel does and records what it hears, a scripted
// stand-in transport, stand-in factories, notification capture, and the
// real SOCKS5 peers (danted, microsocks) started on loopback and stopped by
// PID.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <any>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVAdapterSocket.h"
#include "QVBaseUDPAdapter.h"
#include "QVConnectSession.h"
#include "SocketTestPeers.h"

namespace adaptertest {

using sockettest::waitUntil;

inline std::shared_ptr<QVConnectSession> sessionTo(const std::string& host, int64_t port,
                                                   const std::string& ipAddress = "") {
    auto session = std::make_shared<QVConnectSession>();
    session->transport = 1;
    session->setHost(host);
    session->port = port;
    session->ipAddress = ipAddress;
    return session;
}

// The owner of one adapter socket: answers `didConnectWith` with
// `startAdapter`, as the tunnel does, and records every callback.
class LegOwner : public QVSocketDelegate, public std::enable_shared_from_this<LegOwner> {
public:
    // Prepares and opens `adapter` for `session` the tunnel's way.
    void open(const std::shared_ptr<QVAdapterSocket>& adapter,
              std::shared_ptr<QVConnectSession> session, bool fromHTTP = false) {
        adapter_ = adapter;
        adapter->initInternalSocket();
        adapter->setDelegate(weak_from_this());
        adapter->setFromHTTP(fromHTTP);
        adapter->openSocketWith(std::move(session));
    }

    void didConnectWith(QVSocketProtocol* socket) override {
        {
            std::lock_guard lock(mutex_);
            ++connects_;
        }
        socket->startAdapter();
    }
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>& error) override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
        error_ = error;
    }
    void didRead(std::vector<uint8_t> data, QVSocketProtocol*) override {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), data.begin(), data.end());
        ++reads_;
    }
    void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol*) override {
        std::lock_guard lock(mutex_);
        ++writes_;
        if (data) writeDataSeen_ = true;
    }
    void didBecomeReadyToForwardWith(QVSocketProtocol*) override {
        std::lock_guard lock(mutex_);
        ++readies_;
    }
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t length, bool isSend) override {
        std::lock_guard lock(mutex_);
        (isSend ? sent_ : recorded_) += length;
    }

    int connects() const { return locked(connects_); }
    int readies() const { return locked(readies_); }
    int disconnects() const { return locked(disconnects_); }
    int writes() const { return locked(writes_); }
    int reads() const { return locked(reads_); }
    int64_t sentBytes() const { return locked(sent_); }
    int64_t receivedBytes() const { return locked(recorded_); }
    bool writeDataSeen() const { return locked(writeDataSeen_); }
    std::optional<QVError> error() const { return locked(error_); }
    std::string received() const {
        std::lock_guard lock(mutex_);
        return std::string(received_.begin(), received_.end());
    }

    bool waitReady() {
        return waitUntil([this] { return readies() > 0; }, seconds(10));
    }
    bool waitClosed() {
        return waitUntil([this] { return disconnects() > 0; }, seconds(10));
    }
    // Writes `text` and reads until `expected` bytes arrived in all.
    bool exchange(const std::string& text, size_t expected) {
        adapter_->write(std::vector<uint8_t>(text.begin(), text.end()));
        return waitUntil(
            [&] {
                if (received().size() >= expected) return true;
                if (reads() == readsIssued_) {
                    ++readsIssued_;
                    adapter_->readData();
                }
                return false;
            },
            seconds(10));
    }

    static std::chrono::milliseconds seconds(int n) { return std::chrono::milliseconds(n * 1000); }

private:
    template <typename T>
    T locked(const T& value) const {
        std::lock_guard lock(mutex_);
        return value;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<QVAdapterSocket> adapter_;
    int connects_ = 0, readies_ = 0, disconnects_ = 0, writes_ = 0, reads_ = 0;
    int readsIssued_ = 0;
    int64_t sent_ = 0, recorded_ = 0;
    bool writeDataSeen_ = false;
    std::optional<QVError> error_;
    std::vector<uint8_t> received_;
};

// An owner that also keeps the datagrams a UDP-mode leg hands on.
class DatagramOwner : public LegOwner {
public:
    void didReadDatagram(std::vector<uint8_t> data, QVSocketProtocol*) override {
        std::lock_guard lock(mutex_);
        datagrams_.push_back(std::move(data));
    }
    std::vector<std::vector<uint8_t>> datagrams() const {
        std::lock_guard lock(mutex_);
        return datagrams_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> datagrams_;
};

// A transport that only records what is asked of it.
class FakeTransport : public QVTCPSocketProtocol {
public:
    void connectTo(const std::string& host, int64_t port, bool, const std::string&, bool,
                   bool) override {
        connectedHost = host;
        connectedPort = port;
        ++connects;
    }
    void disconnect() override { calls.push_back("disconnect"); }
    void forceDisconnect() override { calls.push_back("forceDisconnect"); }
    void write(std::span<const uint8_t> data) override { write(data, 0); }
    void write(std::span<const uint8_t> data, int64_t) override {
        written.insert(written.end(), data.begin(), data.end());
    }
    void readData() override { ++readRequests; }
    void readDataToLength(int64_t) override { ++readRequests; }
    void readDataToData(std::span<const uint8_t>) override { ++readRequests; }
    void readDataToMaxLength(int64_t) override { ++readRequests; }
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> d) override { delegate_ = std::move(d); }
    bool isConnected() const override { return connected; }
    std::optional<std::string> sourceIPAddress() const override { return std::nullopt; }
    int64_t sourcePort() const override { return -1; }
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override { return "192.0.2.1"; }
    int64_t destinationPort() const override { return 443; }
    qv::dispatch::QueuePtr _queue() const override { return nullptr; }
    void set_queue(qv::dispatch::QueuePtr) override {}

    std::string connectedHost;
    int64_t connectedPort = 0;
    int connects = 0;
    int readRequests = 0;
    bool connected = true;
    std::vector<std::string> calls;
    std::vector<uint8_t> written;

private:
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
};

// A transport that also remembers the TLS flag and peer name it was
// connected with.
class RecordingTransport : public FakeTransport {
public:
    void connectTo(const std::string& host, int64_t port, bool tls, const std::string& peer,
                   bool skip, bool tfo) override {
        enableTLS = tls;
        peerName = peer;
        FakeTransport::connectTo(host, port, tls, peer, skip, tfo);
    }
    bool enableTLS = false;
    std::string peerName;
};

// An adapter socket that connects to one fixed loopback port and passes
// bytes unchanged, for stream protocols tested on their own framing (UDP over
// TCP). It remembers the session it was opened with; given a transport, it
// uses that one instead of a raw socket.
class PlainStreamSocket : public QVAdapterSocket {
public:
    explicit PlainStreamSocket(uint16_t port,
                               std::shared_ptr<QVTCPSocketProtocol> transport = nullptr)
        : port_(port), transport_(std::move(transport)) {}

    void initInternalSocket() override {
        if (transport_)
            setSocket(transport_);
        else
            QVAdapterSocket::initInternalSocket();
    }
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override {
        opened = session;
        QVAdapterSocket::openSocketWith(std::move(session));
        if (auto t = socket(); t && !isCancelled())
            t->connectTo("127.0.0.1", port_, false, "", false, false);
    }
    void startAdapter() override {
        withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(this); });
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        countRead(data.size());
        withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
    }
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol*) override {
        withDelegate([&](QVSocketDelegate& d) { d.didWrite(data, this); });
    }

    std::shared_ptr<QVConnectSession> opened;

private:
    uint16_t port_;
    std::shared_ptr<QVTCPSocketProtocol> transport_;
};

// A UDP adapter that only remembers being disconnected.
class FakeUDPAdapter : public QVBaseUDPAdapter {};

// A protocol factory whose capabilities the test sets; its sockets are
// plain base adapter sockets named after it.
class StandInFactory : public QVAdapterFactory {
public:
    static std::shared_ptr<StandInFactory> named(const std::string& name) {
        auto factory = std::make_shared<StandInFactory>();
        factory->name = name;
        return factory;
    }
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override {
        auto socket = std::make_shared<StandInSocket>();
        socket->acceptsUpstream = socketsAcceptUpstream;
        socket->setName(name);
        return socket;
    }
    bool udpAvailable() override { return udp; }
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate>) override {
        auto adapter = std::make_shared<FakeUDPAdapter>();
        adapter->setUnderlyingProxyFactory(std::move(upstream));
        ++udpAdaptersMade;
        return adapter;
    }

    class StandInSocket : public QVAdapterSocket {
    public:
        bool acceptsUpstream = true;
        bool supportsUnderlyingProxy() const override { return acceptsUpstream; }
    };

    bool socketsAcceptUpstream = true;
    bool udp = true;
    int udpAdaptersMade = 0;
};

// Collects QVFactoryPrimaryAdapterChange objects while alive.
class ChangeRecorder {
public:
    ChangeRecorder() {
        token_ = qv::NotificationCenter::defaultCenter().addObserver(
            QVFactoryPrimaryAdapterChange, nullptr, [this](const qv::Notification& n) {
                std::lock_guard lock(mutex_);
                if (auto* object = std::any_cast<nlohmann::json>(&n.object))
                    changes_.push_back(*object);
            });
    }
    ~ChangeRecorder() { qv::NotificationCenter::defaultCenter().removeObserver(token_); }
    std::vector<nlohmann::json> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> changes_;
    qv::NotificationCenter::Token token_ = 0;
};

using sockettest::Process;

// A SOCKS5 server on 127.0.0.1 that lets clients reach loopback only.
class SOCKS5Peer {
public:
    enum Kind { Dante, MicroSocks };

    explicit SOCKS5Peer(Kind kind) : port_(sockettest::freePort()) {
        if (kind == Dante) {
            const std::string conf = dir_.file("danted.conf");
            std::ofstream(conf) << "logoutput: stderr\n"
                                << "internal: 127.0.0.1 port = " << port_ << "\n"
                                << "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                << "user.privileged: root\nuser.unprivileged: nobody\n"
                                << "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                                << "  log: error\n}\n"
                                << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                                << "  command: connect\n  log: error\n}\n";
            process_ = std::make_unique<Process>(
                std::vector<std::string>{"danted", "-f", conf, "-p", dir_.file("danted.pid"), "-N",
                                         "1"},
                dir_.file("danted.log"));
        } else {
            process_ =
                std::make_unique<Process>(std::vector<std::string>{"microsocks", "-i", "127.0.0.1",
                                                                   "-p", std::to_string(port_)},
                                          dir_.file("microsocks.log"));
        }
        ready_ = process_->started() && waitUntil([this] { return sockettest::canConnect(port_); },
                                                  std::chrono::milliseconds(10000));
    }

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

private:
    sockettest::TempDir dir_;
    uint16_t port_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

}  // namespace adaptertest
