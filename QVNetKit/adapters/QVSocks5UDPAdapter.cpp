#include "QVSocks5UDPAdapter.h"

#include <strings.h>

#include <deque>

#include "QVDataExtensions.h"
#include "QVNetworkUtils.h"
#include "QVPolicyTCPSocket.h"
#include "QVPolicyUDPSocket.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"

namespace {

constexpr double kSendTimeout = 5;

// One flow on an association of its own. A relay such as danted ties an
// association to the first client port that sends on it and drops what
// other ports send, so a flow that cannot have the adapter's association
// asks for one over a control connection of its own. Datagrams wait for the
// relay (a bounded few); losing the control connection, a refusal or a
// handshake that does not finish in time closes the flow's socket, which
// ends the flow, and the next datagram opens a new one.
class Socks5FlowAssociation final : public QVUDPSocketProtocol,
                                    public QVTCPSocketDelegate,
                                    public QVUDPSocketDelegate,
                                    public std::enable_shared_from_this<Socks5FlowAssociation> {
public:
    static constexpr size_t kMaximumPending = 64;
    static constexpr size_t kMaximumPendingBytes = 262144;
    static constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

    Socks5FlowAssociation(std::string server, int64_t port, QVProxyLegSettings leg,
                          std::shared_ptr<QVAdapterFactory> upstream, qv::dispatch::QueuePtr queue,
                          std::weak_ptr<QVUDPSocketDelegate> owner)
        : server_(server),
          port_(port),
          leg_(leg),
          upstream_(std::move(upstream)),
          queue_(std::move(queue)),
          handshake_(std::move(server), std::move(leg)),
          owner_(std::move(owner)) {}

    ~Socks5FlowAssociation() override {
        if (control_) control_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
        if (relay_) relay_->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
    }

    void start() {
        auto socket = upstream_ ? QVPolicyTCPSocket::transportSocketWithFactory(upstream_, 1)
                                : QVRawSocketManager::sharedInstance().getRawTCPSocketWithoutNETCP(
                                      leg_.enableTLS || leg_.tfo);
        if (!socket) return fail("no control connection to the SOCKS5 server");
        {
            std::lock_guard lock(lock_);
            control_ = socket;
        }
        socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
        socket->connectTo(server_, port_, leg_.enableTLS, leg_.peerName, leg_.skipVerify, leg_.tfo);
        std::weak_ptr<Socks5FlowAssociation> weak = weak_from_this();
        queue_->after(kHandshakeTimeout, [weak] {
            auto self = weak.lock();
            if (!self) return;
            bool waiting;
            {
                std::lock_guard lock(self->lock_);
                waiting = self->step_ == Handshaking;
            }
            if (waiting) self->fail("SOCKS5 UDP association not granted in time");
        });
    }

    // ---- QVUDPSocketProtocol ----------------------------------------------
    // The relay is the association's own; the adapter connects nothing.
    bool connectToHost(const std::string&, int64_t) override { return false; }

    void writeData(std::span<const uint8_t> data, double timeout, int64_t tag) override {
        std::shared_ptr<QVUDPSocketProtocol> relay;
        {
            std::lock_guard lock(lock_);
            if (step_ == Associated) {
                relay = relay_;
            } else if (step_ != Closed && pending_.size() < kMaximumPending &&
                       pendingBytes_ + data.size() <= kMaximumPendingBytes) {
                pendingBytes_ += data.size();
                pending_.push_back({std::vector<uint8_t>(data.begin(), data.end()), tag});
                return;
            }
        }
        if (relay) return relay->writeData(data, timeout, tag);
        tell([tag](Socks5FlowAssociation& self, QVUDPSocketDelegate& owner) {
            owner.qv_udpSocketDidNotSendDataWithTag(
                &self, tag, QVError{"QVSocks5UDPAdapter", 1, "SOCKS5 UDP association not ready"});
        });
    }

    void disconnect() override {
        setDelegate({});
        close();
    }

    std::shared_ptr<QVUDPSocketDelegate> delegate() const override {
        std::lock_guard lock(lock_);
        return owner_.lock();
    }
    void setDelegate(std::weak_ptr<QVUDPSocketDelegate> delegate) override {
        std::lock_guard lock(lock_);
        owner_ = std::move(delegate);
    }
    bool isClosed() const override {
        std::lock_guard lock(lock_);
        return step_ == Closed;
    }
    std::optional<std::string> localHost() const override {
        auto relay = relaySocket();
        return relay ? relay->localHost() : std::nullopt;
    }
    int64_t localPort() const override {
        auto relay = relaySocket();
        return relay ? relay->localPort() : 0;
    }
    std::string connectedHost() const override {
        std::lock_guard lock(lock_);
        return relayHost_;
    }
    int64_t connectedPort() const override {
        std::lock_guard lock(lock_);
        return relayPort_;
    }
    std::string fromHost() const override {
        std::lock_guard lock(lock_);
        return fromHost_;
    }
    void setFromHost(std::string host) override {
        std::lock_guard lock(lock_);
        fromHost_ = std::move(host);
    }
    int64_t fromPort() const override {
        std::lock_guard lock(lock_);
        return fromPort_;
    }
    void setFromPort(int64_t port) override {
        std::lock_guard lock(lock_);
        fromPort_ = port;
    }

    // ---- The control connection -------------------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override {
        if (isControl(socket)) follow(socket, handshake_.start());
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* socket) override {
        if (isControl(socket)) follow(socket, handshake_.didWriteTag(tag));
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* socket) override {
        if (isControl(socket)) follow(socket, handshake_.didRead(data));
    }
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override {
        if (!isControl(socket)) return;
        fail("SOCKS5 UDP association ended: " + QVLogManager::errorSummary(error, 256));
    }

    // ---- The relay socket, on the adapter's queue ---------------------------
    void qv_udpSocketDidSendDataWithTag(QVUDPSocketProtocol*, int64_t tag) override {
        if (auto owner = delegate()) owner->qv_udpSocketDidSendDataWithTag(this, tag);
    }
    void qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol*, int64_t tag,
                                           const std::optional<QVError>& error) override {
        if (auto owner = delegate()) owner->qv_udpSocketDidNotSendDataWithTag(this, tag, error);
    }
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol*, std::vector<uint8_t> data,
                                    const std::string& fromHost, int64_t port) override {
        if (auto owner = delegate())
            owner->qv_udpSocketDidReceiveData(this, std::move(data), fromHost, port);
    }
    void qv_udpSocketDidClose(QVUDPSocketProtocol*, const std::optional<QVError>& error) override {
        fail("SOCKS5 relay socket closed: " + QVLogManager::errorSummary(error, 256));
    }

private:
    enum Step { Handshaking, Associated, Closed };
    struct Pending {
        std::vector<uint8_t> data;
        int64_t tag = 0;
    };

    bool isControl(QVTCPSocketProtocol* socket) const {
        std::lock_guard lock(lock_);
        return socket && socket == control_.get() && step_ != Closed;
    }
    std::shared_ptr<QVUDPSocketProtocol> relaySocket() const {
        std::lock_guard lock(lock_);
        return relay_;
    }
    void follow(QVTCPSocketProtocol* socket, QVSocks5UDPAssociation::Next next) {
        using Next = QVSocks5UDPAssociation::Next;
        switch (next.kind) {
            case Next::Write:
                return socket->write(next.bytes, next.tag);
            case Next::Read:
                return socket->readDataToLength(next.length);
            case Next::Fail:
                return fail(next.failure);
            case Next::Grant:
                return granted(next.relayHost, next.relayPort);
            case Next::Nothing:
                return;
        }
    }

    void granted(const std::string& relayHost, int64_t relayPort) {
        auto relay = QVPolicyUDPSocket::socketThroughPolicy(
            upstream_, std::weak_ptr<QVUDPSocketDelegate>(shared_from_this()), queue_, 0);
        if (!relay || !relay->connectToHost(relayHost, relayPort)) {
            if (relay) {
                relay->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
                relay->disconnect();
            }
            return fail("no socket towards the SOCKS5 relay");
        }
        std::deque<Pending> pending;
        {
            std::lock_guard lock(lock_);
            if (step_ == Closed) {
                relay->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
                relay->disconnect();
                return;
            }
            relay_ = relay;
            relayHost_ = relayHost;
            relayPort_ = relayPort;
            step_ = Associated;
            pending.swap(pending_);
            pendingBytes_ = 0;
        }
        for (auto& datagram : pending) relay->writeData(datagram.data, kSendTimeout, datagram.tag);
    }

    // Ends the association; the adapter hears of it when it did not ask.
    void fail(const std::string& reason) {
        if (!close()) return;
        const QVError error{"QVSocks5UDPAdapter", 1, reason};
        tell([error](Socks5FlowAssociation& self, QVUDPSocketDelegate& owner) {
            owner.qv_udpSocketDidClose(&self, error);
        });
    }

    // False when it was closed already.
    bool close() {
        std::shared_ptr<QVTCPSocketProtocol> control;
        std::shared_ptr<QVUDPSocketProtocol> relay;
        std::deque<Pending> pending;
        {
            std::lock_guard lock(lock_);
            if (step_ == Closed) return false;
            step_ = Closed;
            control = std::move(control_);
            relay = std::move(relay_);
            pending.swap(pending_);
            pendingBytes_ = 0;
        }
        if (control) {
            control->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
            control->disconnect();
            QVQueueManager::releaseLater(std::move(control));
        }
        if (relay) {
            relay->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
            relay->disconnect();
            QVQueueManager::releaseLater(std::move(relay));
        }
        for (const auto& datagram : pending) {
            tell([tag = datagram.tag](Socks5FlowAssociation& self, QVUDPSocketDelegate& owner) {
                owner.qv_udpSocketDidNotSendDataWithTag(
                    &self, tag, QVError{"QVSocks5UDPAdapter", 1, "SOCKS5 UDP association closed"});
            });
        }
        return true;
    }

    // On the adapter's queue, to the owner that is still set then.
    template <class Call>
    void tell(Call call) {
        std::weak_ptr<Socks5FlowAssociation> weak = weak_from_this();
        queue_->async([weak, call = std::move(call)] {
            auto self = weak.lock();
            if (!self) return;
            if (auto owner = self->delegate()) call(*self, *owner);
        });
    }

    const std::string server_;
    const int64_t port_;
    const QVProxyLegSettings leg_;
    const std::shared_ptr<QVAdapterFactory> upstream_;
    const qv::dispatch::QueuePtr queue_;
    QVSocks5UDPAssociation handshake_;  // driven by the control callbacks only

    mutable std::mutex lock_;
    std::weak_ptr<QVUDPSocketDelegate> owner_;
    Step step_ = Handshaking;
    std::shared_ptr<QVTCPSocketProtocol> control_;
    std::shared_ptr<QVUDPSocketProtocol> relay_;
    std::string relayHost_;
    int64_t relayPort_ = 0;
    std::string fromHost_;
    int64_t fromPort_ = 0;
    std::deque<Pending> pending_;
    size_t pendingBytes_ = 0;
};

}  // namespace

std::shared_ptr<QVSocks5UDPAdapter> QVSocks5UDPAdapter::initWithHost(
    std::string host, int64_t port, QVProxyLegSettings leg,
    std::shared_ptr<QVAdapterFactory> underlyingProxy,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    std::shared_ptr<QVSocks5UDPAdapter> adapter(new QVSocks5UDPAdapter());
    adapter->host_ = std::move(host);
    adapter->port_ = port;
    adapter->leg_ = std::move(leg);
    adapter->factoryDelegate_ = std::move(factoryDelegate);
    adapter->queue_ = QVQueueManager::getNewSerialQueue();
    adapter->setUnderlyingProxyFactory(std::move(underlyingProxy));
    adapter->_startTCPConnect();
    return adapter;
}

QVSocks5UDPAdapter::~QVSocks5UDPAdapter() {
    if (connectSocket_) connectSocket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
}

std::string QVSocks5UDPAdapter::sockUDPHost() const {
    std::lock_guard lock(lock_);
    return sockUDPHost_;
}

int64_t QVSocks5UDPAdapter::sockUDPPort() const {
    std::lock_guard lock(lock_);
    return sockUDPPort_;
}

uint64_t QVSocks5UDPAdapter::flowCount() const { return flows_.count(); }

std::string QVSocks5UDPAdapter::serverForLog() const {
    return QVLogManager::boundedString(host_, 253) + ":" + std::to_string(port_);
}

// ---- Control connection ---------------------------------------------------

std::shared_ptr<QVTCPSocketProtocol> QVSocks5UDPAdapter::controlSocket() const {
    std::lock_guard lock(lock_);
    return connectSocket_;
}

bool QVSocks5UDPAdapter::isCurrentControl(QVTCPSocketProtocol* socket) const {
    std::lock_guard lock(lock_);
    return socket && socket == connectSocket_.get();
}

void QVSocks5UDPAdapter::_startTCPConnect() {
    internalStatus_ = Connecting;
    std::shared_ptr<QVTCPSocketProtocol> socket;
    if (auto upstream = underlyingProxyFactory())
        socket = QVPolicyTCPSocket::transportSocketWithFactory(upstream, 1);
    else
        socket = QVRawSocketManager::sharedInstance().getRawTCPSocketWithoutNETCP(leg_.enableTLS ||
                                                                                  leg_.tfo);
    std::shared_ptr<QVTCPSocketProtocol> previous;
    {
        std::lock_guard lock(lock_);
        previous = std::move(connectSocket_);
        connectSocket_ = socket;
        handshake_ = QVSocks5UDPAssociation(host_, leg_);
    }
    if (previous) previous->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
    QVQueueManager::releaseLater(std::move(previous));
    if (!socket) return;
    auto self = std::static_pointer_cast<QVSocks5UDPAdapter>(shared_from_this());
    socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(self));
    socket->connectTo(host_, port_, leg_.enableTLS, leg_.peerName, leg_.skipVerify, leg_.tfo);
}

std::vector<uint8_t> QVSocks5UDPAdapter::_helloData() const {
    return QVSocks5UDPAssociation::helloData(leg_);
}

void QVSocks5UDPAdapter::writeControl(std::vector<uint8_t> bytes, int64_t tag) {
    if (auto socket = controlSocket()) socket->write(bytes, tag);
}

void QVSocks5UDPAdapter::readControl(int64_t length) {
    if (auto socket = controlSocket()) socket->readDataToLength(length);
}

void QVSocks5UDPAdapter::failHandshake() {
    internalStatus_ = Idle;
    if (auto socket = controlSocket()) socket->disconnect();
}

namespace {

// The adapter's status at each step of its handshake, in the order of the steps.
constexpr QVSocks5UDPAdapter::InternalStatus kStatusOfStep[] = {
    QVSocks5UDPAdapter::Connecting,           QVSocks5UDPAdapter::AwaitingMethod,
    QVSocks5UDPAdapter::AwaitingAuthStatus,   QVSocks5UDPAdapter::AwaitingReplyHead,
    QVSocks5UDPAdapter::AwaitingDomainLength, QVSocks5UDPAdapter::AwaitingBoundAddress,
    QVSocks5UDPAdapter::Associated,           QVSocks5UDPAdapter::Idle,
};
static_assert(std::size(kStatusOfStep) == size_t(QVSocks5UDPAssociation::Step::Failed) + 1);

QVSocks5UDPAdapter::InternalStatus statusOf(QVSocks5UDPAssociation::Step step) {
    return kStatusOfStep[size_t(step)];
}

}  // namespace

// Carries out on the control connection what the handshake asks for next.
void QVSocks5UDPAdapter::follow(QVSocks5UDPAssociation::Next next) {
    using Next = QVSocks5UDPAssociation::Next;
    switch (next.kind) {
        case Next::Write:
            return writeControl(std::move(next.bytes), next.tag);
        case Next::Read:
            return readControl(next.length);
        case Next::Fail:
            return failHandshake();
        case Next::Grant:
            return granted(next.relayHost, next.relayPort);
        case Next::Nothing:
            return;
    }
}

void QVSocks5UDPAdapter::didConnectWith(QVTCPSocketProtocol* socket) {
    if (!isCurrentControl(socket)) return;
    QVSocks5UDPAssociation::Next next;
    {
        std::lock_guard lock(lock_);
        next = handshake_.start();
    }
    follow(std::move(next));
}

void QVSocks5UDPAdapter::didWriteTag(int64_t tag, QVTCPSocketProtocol* socket) {
    if (!isCurrentControl(socket)) return;
    QVSocks5UDPAssociation::Next next;
    {
        std::lock_guard lock(lock_);
        next = handshake_.didWriteTag(tag);
        if (next.kind == QVSocks5UDPAssociation::Next::Read)
            internalStatus_ = statusOf(handshake_.step());
    }
    follow(std::move(next));
}

void QVSocks5UDPAdapter::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* socket) {
    if (!isCurrentControl(socket)) return;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[UDP-REV] %s", HEXDebug(data).c_str());
    const uint64_t status = internalStatus_.load();
    if (status == Idle) return;
    if (status == Associated) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]Wrong TCP packet receive server=%s",
                     serverForLog().c_str());
        return;
    }
    QVSocks5UDPAssociation::Next next;
    {
        std::lock_guard lock(lock_);
        next = handshake_.didRead(data);
        if (next.kind == QVSocks5UDPAssociation::Next::Write ||
            next.kind == QVSocks5UDPAssociation::Next::Read)
            internalStatus_ = statusOf(handshake_.step());
    }
    follow(std::move(next));
}

void QVSocks5UDPAdapter::granted(const std::string& relayHost, int64_t relayPort) {
    internalStatus_ = Associated;
    {
        std::lock_guard lock(lock_);
        sockUDPHost_ = relayHost;
        sockUDPPort_ = relayPort;
        // A new association: no flow holds it yet.
        relayTaken_ = false;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[UDP]Socks UDP Relay: %s:%ld",
                 QVLogManager::boundedString(relayHost, 253).c_str(), long(relayPort));
    // The server granted the association: the failures in a row end here.
    failCount_ = 0;
    _initUDPSocket();
}

void QVSocks5UDPAdapter::_initUDPSocket() { connected(); }

void QVSocks5UDPAdapter::didDisconnectWith(QVTCPSocketProtocol* socket,
                                           const std::optional<QVError>& error) {
    if (!isCurrentControl(socket) || isTerminated()) return;
    QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]TCP disconnect and restart due to %s server=%s",
                 QVLogManager::errorSummary(error, 256).c_str(), serverForLog().c_str());
    internalStatus_ = Idle;
    setIsReady(false);
    flows_.removeAll();
    const int64_t previous = failCount_.fetch_add(1);
    if (previous < kMaximumFailures - 1) {
        _startTCPConnect();
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]TCP fail to many, stop try restart server=%s",
                 serverForLog().c_str());
    if (auto factory = factoryDelegate_.lock()) factory->didDisconnect(this);
}

void QVSocks5UDPAdapter::disconnect() {
    flows_.removeAll();
    std::shared_ptr<QVTCPSocketProtocol> socket;
    {
        std::lock_guard lock(lock_);
        socket = std::move(connectSocket_);
    }
    if (socket) {
        socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
        socket->disconnect();
        QVQueueManager::releaseLater(std::move(socket));
    }
    internalStatus_ = Idle;
    QVBaseUDPAdapter::disconnect();
}

bool QVSocks5UDPAdapter::_isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || strcasecmp(host.c_str(), "localhost") == 0;
}

// ---- Datagrams ------------------------------------------------------------

std::shared_ptr<QVUDPSocketProtocol> QVSocks5UDPAdapter::_relaySocketForFlow(
    const std::string& fromHost, int64_t fromPort, const std::string& toHost, int64_t toPort) {
    const auto key =
        QVUDPFlowKey::keyWithSourceHost(fromHost, fromPort, toHost, toPort, kFlowContext);
    const char* refusal = "[UDP]SOCKS5 relay flow budget exhausted, dropping datagram";
    // The relay answers only the first port that sends on an association:
    // the first flow takes the adapter's, every later one asks for its own.
    return flows_.stateForKey(key, *this, refusal, [&]() -> std::shared_ptr<QVUDPSocketProtocol> {
        bool taken;
        {
            std::lock_guard lock(lock_);
            taken = relayTaken_;
            relayTaken_ = true;
        }
        if (!taken) {
            auto socket = QVPolicyUDPSocket::socketThroughPolicy(
                underlyingProxyFactory(), std::weak_ptr<QVUDPSocketDelegate>(shared_from_this()),
                queue_, 0);
            std::lock_guard lock(lock_);
            if (socket && socket->connectToHost(sockUDPHost_, sockUDPPort_)) return socket;
            if (socket) {
                socket->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
                socket->disconnect();
            }
            return nullptr;
        }
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "[UDP]SOCKS5 flow from port %ld asks for an association of its own",
                     long(fromPort));
        auto association = std::make_shared<Socks5FlowAssociation>(
            host_, port_, leg_, underlyingProxyFactory(), queue_,
            std::weak_ptr<QVUDPSocketDelegate>(shared_from_this()));
        association->start();
        return association;
    });
}

void QVSocks5UDPAdapter::_writeUDPData(std::span<const uint8_t> data, const std::string& fromHost,
                                       int64_t fromPort, const std::string& toHost, int64_t toPort,
                                       int64_t tag) {
    const auto address = QVNetworkUtils::SOCKS5PacketHeaderHost(toHost, uint16_t(toPort));
    auto socket =
        address.empty() ? nullptr : _relaySocketForFlow(fromHost, fromPort, toHost, toPort);
    if (!socket) {
        reportNotSent(tag);
        return;
    }
    std::vector<uint8_t> datagram;
    datagram.reserve(3 + address.size() + data.size());
    datagram.assign(3, 0x00);
    datagram.insert(datagram.end(), address.begin(), address.end());
    datagram.insert(datagram.end(), data.begin(), data.end());
    socket->writeData(datagram, kSendTimeout, tag);
}

QVSocks5UDPAdapter::ParseResult QVSocks5UDPAdapter::parseReplyDatagram(
    std::span<const uint8_t> datagram, QVSocks5UDPHeader* header) {
    if (datagram.size() <= 3) return ParseResult::TooShort;
    size_t addressOffset = 4, addressLength = 0;
    switch (datagram[3]) {
        case 0x01:
            addressLength = 4;
            break;
        case 0x04:
            addressLength = 16;
            break;
        case 0x03:
            if (datagram.size() < 5) return ParseResult::Truncated;
            addressOffset = 5;
            addressLength = datagram[4];
            break;
        default:
            return ParseResult::UnknownAddressType;
    }
    const size_t portOffset = addressOffset + addressLength;
    if (datagram.size() < portOffset + 2) return ParseResult::Truncated;
    const auto address = datagram.subspan(addressOffset, addressLength);
    QVSocks5UDPHeader parsed;
    switch (datagram[3]) {
        case 0x01:
            parsed.host = QVNetworkUtils::formatIPv4Data(address).value_or(std::string());
            break;
        case 0x04:
            parsed.host = QVNetworkUtils::formatIPv6Data(address).value_or(std::string());
            break;
        default:
            parsed.host.assign(address.begin(), address.end());
            break;
    }
    parsed.port = (int64_t(datagram[portOffset]) << 8) | datagram[portOffset + 1];
    parsed.payloadOffset = portOffset + 2;
    if (header) *header = std::move(parsed);
    return ParseResult::Ok;
}

void QVSocks5UDPAdapter::qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket,
                                                    std::vector<uint8_t> data,
                                                    const std::string& fromHost, int64_t port) {
    const std::string sender =
        QVLogManager::boundedString(fromHost, 253) + ":" + std::to_string(port);
    if (internalStatus_ != Associated) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]UDP receive data after closed");
        return;
    }
    QVSocks5UDPHeader header;
    switch (parseReplyDatagram(data, &header)) {
        case ParseResult::Ok:
            break;
        case ParseResult::TooShort:
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "[UDP]SOCKS5 UDP response too short: %lu bytes server=%s",
                         static_cast<unsigned long>(data.size()), sender.c_str());
            return;
        case ParseResult::UnknownAddressType:
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Wrong UDP packet server=%s", sender.c_str());
            return;
        case ParseResult::Truncated:
            return;
    }
    data.erase(data.begin(), data.begin() + ptrdiff_t(header.payloadOffset));
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(logSection(), QVLogLevelTrace)) {
        const std::string shown = QVLogManager::redactedString(header.host, 96);
        QVLOG_SOURCE(*this, QVLogLevelTuning, "[UDP-REV-REY] FROM: %s:%ld | %s", shown.c_str(),
                     long(header.port), HEXDebug(data).c_str());
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[UDP]Receive data from %s:%ld", shown.c_str(),
                     long(header.port));
    }
    auto session = flows_.flowOfSocket(socket);
    if (!session) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "[UDP]SOCKS5 relay reply on an unknown socket, dropped");
        return;
    }
    flows_.touch(session);
    if (auto owner = delegate())
        owner->didReceiveData(std::move(data), header.host, header.port,
                              session->key().sourceHost(), session->key().sourcePort(), this);
}

void QVSocks5UDPAdapter::qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                                              const std::optional<QVError>& error) {
    auto session = flows_.flowOfSocket(socket);
    if (!session) return;
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[UDP]SOCKS5 relay socket closed for one flow (%s)",
                 QVLogManager::errorSummary(error, 256).c_str());
    flows_.remove(session);
}
