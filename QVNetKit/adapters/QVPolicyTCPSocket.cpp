#include "QVPolicyTCPSocket.h"

#include <algorithm>
#include <chrono>

#include "QVAdapterFactory.h"
#include "QVAdapterSocket.h"
#include "QVChainedTCPSocket.h"
#include "QVConnectSession.h"
#include "QVFailAdapterSocket.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVRejectAdapterSocket.h"
#include "QVTrafficManager.h"
#include "adapter_chain.h"

namespace {

constexpr const char* kChainRefused = "policy proxy chain is cyclic or exceeds the maximum depth";
// A hop that never reports writes must not stall its owner.
constexpr auto kUnreportedWriteGrace = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<QVPolicyTCPSocket> QVPolicyTCPSocket::create(
    std::shared_ptr<QVAdapterFactory> factory, uint64_t depth) {
    if (!factory) return nullptr;
    return std::shared_ptr<QVPolicyTCPSocket>(
        new QVPolicyTCPSocket(std::move(factory), depth == 0 ? 1 : depth));
}

std::shared_ptr<QVTCPSocketProtocol> QVPolicyTCPSocket::transportSocketWithFactory(
    std::shared_ptr<QVAdapterFactory> factory, uint64_t depth) {
    if (!factory) return nullptr;
    return QVChainedTCPSocket::create(std::move(factory), depth);
}

QVPolicyTCPSocket::QVPolicyTCPSocket(std::shared_ptr<QVAdapterFactory> factory, uint64_t depth)
    : factory_(std::move(factory)),
      depth_(depth),
      stateQueue_(QVQueueManager::createQueueWithLabel("QV.PolicyTCPSocket")) {}

QVPolicyTCPSocket::~QVPolicyTCPSocket() {
    if (adapter_) {
        adapter_->setDelegate(std::weak_ptr<QVSocketDelegate>());
        adapter_->forceDisconnect();
    }
}

void QVPolicyTCPSocket::onStateQueue(std::function<void(QVPolicyTCPSocket&)> work) {
    std::weak_ptr<QVPolicyTCPSocket> weak = weak_from_this();
    stateQueue_->async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// ---- Dialling ---------------------------------------------------------------

void QVPolicyTCPSocket::connectTo(const std::string& host, int64_t port, bool enableTLS,
                                  const std::string&, bool, bool) {
    if (enableTLS) {
        auto& log = QVLogManager::sharedInstance();
        if (log.checkLogSection(QVLogSectionPolicy, QVLogLevelWarning))
            log.QVLogFrom(QVLogSectionPolicy, QVLogLevelWarning,
                          "QVPolicyTCPSocket cannot terminate TLS itself; wrap it in QVOSTLSSocket "
                          "(destination %s:%ld)",
                          QVLogManager::boundedString(host, 253).c_str(), long(port));
        onStateQueue([](QVPolicyTCPSocket& self) {
            self.failOnQueue(QVPolicyTCPSocketErrorRefused,
                             "TLS must be layered above QVPolicyTCPSocket");
        });
        return;
    }
    onStateQueue([host, port](QVPolicyTCPSocket& self) { self.dialOnQueue(host, port); });
}

void QVPolicyTCPSocket::dialOnQueue(const std::string& host, int64_t port) {
    if (connectRequested_ || closed_) return;
    connectRequested_ = true;
    {
        std::lock_guard lock(mutex_);
        host_ = host;
        port_ = port;
    }
    auto& log = QVLogManager::sharedInstance();
    if (depth_ > kMaximumDepth) {
        if (log.checkLogSection(QVLogSectionPolicy, QVLogLevelWarning))
            log.QVLogFrom(QVLogSectionPolicy, QVLogLevelWarning,
                          "Policy socket for %s is nested %lu levels deep; refusing to dial (the "
                          "proxy chain loops or is too deep)",
                          factory_->name.c_str(), static_cast<unsigned long>(depth_));
        failOnQueue(QVPolicyTCPSocketErrorRefused, kChainRefused);
        return;
    }
    auto applied = factory_->applyFactoryForSessionHost(host);
    if (!applied) applied = factory_;
    if (!adapter_chain_is_acyclic(applied, kMaximumDepth)) {
        if (log.checkLogSection(QVLogSectionPolicy, QVLogLevelWarning))
            log.QVLogFrom(QVLogSectionPolicy, QVLogLevelWarning,
                          "Policy socket for %s via %s: the proxy chain loops back or is too "
                          "deep; refusing to dial",
                          factory_->name.c_str(), applied->name.c_str());
        failOnQueue(QVPolicyTCPSocketErrorRefused, kChainRefused);
        return;
    }
    applied->prepareForSessionHost(host);
    const uint64_t generation = ++generation_;
    if (log.checkLogSection(QVLogSectionPolicy, QVLogLevelVerbose))
        log.QVLogFrom(QVLogSectionPolicy, QVLogLevelVerbose, "Policy socket dialing %s:%ld via %s",
                      QVLogManager::boundedString(host, 253).c_str(), long(port),
                      applied->name.c_str());
    std::weak_ptr<QVPolicyTCPSocket> weak = weak_from_this();
    applied->getAdapterSocketAsync([weak, generation, applied](std::shared_ptr<QVAdapterSocket> a) {
        auto self = weak.lock();
        if (!self) {
            if (a) {
                a->setDelegate(std::weak_ptr<QVSocketDelegate>());
                a->forceDisconnect();
            }
            return;
        }
        self->onStateQueue([a = std::move(a), generation, applied](QVPolicyTCPSocket& s) mutable {
            s.adoptAdapterOnQueue(std::move(a), generation, applied);
        });
    });
}

void QVPolicyTCPSocket::detachAdapter(const std::shared_ptr<QVAdapterSocket>& adapter) {
    if (!adapter) return;
    adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
    adapter->forceDisconnect();
}

void QVPolicyTCPSocket::adoptAdapterOnQueue(std::shared_ptr<QVAdapterSocket> adapter,
                                            uint64_t generation,
                                            std::shared_ptr<QVAdapterFactory> applied) {
    if (closed_ || generation != generation_) {
        detachAdapter(adapter);
        return;
    }
    adapter = applied->prepareAdapterSocket(std::move(adapter));
    if (!adapter || dynamic_cast<QVFailAdapterSocket*>(adapter.get())) {
        detachAdapter(adapter);
        failOnQueue(QVPolicyTCPSocketErrorRefused, "policy could not provide an adapter");
        return;
    }
    if (dynamic_cast<QVRejectAdapterSocket*>(adapter.get())) {
        detachAdapter(adapter);
        failOnQueue(QVPolicyTCPSocketErrorRejected, "policy rejects the connection");
        return;
    }
    adapter->setEgressInterfaceName(applied->egressInterfaceName);
    adapter->setAllowOtherInterface(applied->allowOtherInterface);
    adapter->setChainDepth(depth_);
    // A multiplexed hop carries frames of bounded size.
    hopWriteLimit_ = adapter->isMultiplexed() ? kMultiplexedHopWriteLimit : UINT64_MAX;

    auto session = std::make_shared<QVConnectSession>();
    session->transport = 1;
    std::string host;
    {
        std::lock_guard lock(mutex_);
        host = host_;
        session->port = port_;
    }
    session->setHost(host);
    if (QVNetworkUtils::isIP(host)) {
        session->oriIsIP = true;
        session->ipAddress = host;
        session->ipAddressFromDestination = true;
    }
    adapter->initInternalSocket();
    adapter->setDelegate(std::weak_ptr<QVSocketDelegate>(shared_from_this()));
    adapter_ = adapter;
    {
        std::lock_guard lock(mutex_);
        addressAdapter_ = adapter;
    }
    adapter->openSocketWith(std::move(session));
}

// ---- Adapter callbacks --------------------------------------------------------

void QVPolicyTCPSocket::didConnectWith(QVSocketProtocol* socket) {
    onStateQueue([socket](QVPolicyTCPSocket& self) {
        if (self.closed_ || socket != self.adapter_.get()) return;
        self.adapter_->startAdapter();
    });
}

void QVPolicyTCPSocket::didBecomeReadyToForwardWith(QVSocketProtocol* socket) {
    onStateQueue([socket](QVPolicyTCPSocket& self) {
        if (self.closed_ || socket != self.adapter_.get() || self.connected_) return;
        self.connected_ = true;
        if (auto owner = self.delegate()) owner->didConnectWith(&self);
        self.pumpWritesOnQueue();
        self.deliverReadIfSatisfiedOnQueue();
    });
}

void QVPolicyTCPSocket::didRead(std::vector<uint8_t> data, QVSocketProtocol* from) {
    onStateQueue([data = std::move(data), from](QVPolicyTCPSocket& self) mutable {
        if (self.closed_ || from != self.adapter_.get()) return;
        self.adapterReadPending_ = false;
        if (!data.empty()) {
            QVTrafficManager::sharedInstance().recordHopRXDataLength(
                static_cast<int64_t>(data.size()), self.adapter_->name());
            if (self.inboundOffset_ == self.inbound_.size()) {
                // Nothing buffered: take the bytes as they are.
                self.inbound_ = std::move(data);
                self.inboundOffset_ = 0;
            } else {
                self.inbound_.insert(self.inbound_.end(), data.begin(), data.end());
            }
        }
        self.deliverReadIfSatisfiedOnQueue();
    });
}

void QVPolicyTCPSocket::didWrite(const std::vector<uint8_t>*, QVSocketProtocol* by) {
    onStateQueue([by](QVPolicyTCPSocket& self) {
        if (self.closed_ || by != self.adapter_.get()) return;
        self.hopReportsWrites_ = true;
        self.completeInFlightWriteOnQueue();
    });
}

void QVPolicyTCPSocket::didDisconnectWith(QVSocketProtocol* socket,
                                          const std::optional<QVError>& error) {
    onStateQueue([socket, error](QVPolicyTCPSocket& self) {
        if (self.closed_ || socket != self.adapter_.get() || self.hopClosed_) return;
        self.hopClosed_ = true;
        self.hopCloseError_ = error;
        self.adapter_->setDelegate(std::weak_ptr<QVSocketDelegate>());
        self.queuedWrites_.clear();
        self.inFlightWrite_.reset();
        self.deliverReadIfSatisfiedOnQueue();
        self.finishIfHopClosedOnQueue();
    });
}

// ---- Writes ---------------------------------------------------------------------

void QVPolicyTCPSocket::write(std::span<const uint8_t> data) { enqueueWrite(data, 0, false); }

void QVPolicyTCPSocket::write(std::span<const uint8_t> data, int64_t tag) {
    enqueueWrite(data, tag, true);
}

void QVPolicyTCPSocket::enqueueWrite(std::span<const uint8_t> data, int64_t tag, bool tagged) {
    if (data.empty()) return;
    PendingWrite entry{std::vector<uint8_t>(data.begin(), data.end()), 0, tag, tagged, false};
    onStateQueue([entry = std::move(entry)](QVPolicyTCPSocket& self) mutable {
        if (self.closed_) return;
        self.queuedWrites_.push_back(std::move(entry));
        self.pumpWritesOnQueue();
    });
}

void QVPolicyTCPSocket::pumpWritesOnQueue() {
    if (closed_ || hopClosed_ || inFlightWrite_ || !connected_ || queuedWrites_.empty() ||
        !adapter_)
        return;
    PendingWrite& first = queuedWrites_.front();
    std::vector<uint8_t> bytes;
    if (first.data.size() - first.offset > hopWriteLimit_) {
        // A silent piece; the rest stays queued with the caller's tag.
        auto begin = first.data.begin() + static_cast<ptrdiff_t>(first.offset);
        bytes.assign(begin, begin + static_cast<ptrdiff_t>(hopWriteLimit_));
        first.offset += hopWriteLimit_;
        inFlightWrite_ = PendingWrite{{}, 0, first.tag, first.tagged, true};
    } else {
        PendingWrite entry = std::move(first);
        queuedWrites_.pop_front();
        if (entry.offset == 0)
            bytes = std::move(entry.data);
        else
            bytes.assign(entry.data.begin() + static_cast<ptrdiff_t>(entry.offset),
                         entry.data.end());
        inFlightWrite_ = PendingWrite{{}, 0, entry.tag, entry.tagged, false};
    }
    const uint64_t serial = ++writeSerial_;
    QVTrafficManager::sharedInstance().recordHopTXDataLength(static_cast<int64_t>(bytes.size()),
                                                             adapter_->name());
    adapter_->write(std::move(bytes));
    if (hopReportsWrites_) return;
    std::weak_ptr<QVPolicyTCPSocket> weak = weak_from_this();
    stateQueue_->after(kUnreportedWriteGrace, [weak, serial] {
        auto self = weak.lock();
        if (!self || self->hopReportsWrites_ || serial != self->writeSerial_ ||
            !self->inFlightWrite_)
            return;
        QVLOG(QVLogSectionPolicy, QVLogLevelTrace,
              "Policy socket via %s: the hop has not reported a write; letting it go",
              self->factory_->name.c_str());
        self->completeInFlightWriteOnQueue();
    });
}

void QVPolicyTCPSocket::completeInFlightWriteOnQueue() {
    if (!inFlightWrite_) return;
    PendingWrite done = std::move(*inFlightWrite_);
    inFlightWrite_.reset();
    // A caller's write larger than the hop takes is reported once, after its
    // last piece.
    if (auto owner = done.silent ? nullptr : delegate()) {
        owner->didWrite(nullptr, this);
        if (done.tagged) owner->didWriteTag(done.tag, this);
    }
    pumpWritesOnQueue();
}

// ---- Reads ----------------------------------------------------------------------

void QVPolicyTCPSocket::readData() { requestRead(ReadAvailable, 0, 0, {}); }

void QVPolicyTCPSocket::readDataToLength(int64_t length) {
    if (length > 0) requestRead(ReadLength, uint64_t(length), 0, {});
}

void QVPolicyTCPSocket::readDataToMaxLength(int64_t maximum) {
    if (maximum > 0) requestRead(ReadMaxLength, 0, uint64_t(maximum), {});
}

void QVPolicyTCPSocket::readDataToData(std::span<const uint8_t> delimiter) {
    if (!delimiter.empty())
        requestRead(ReadDelimiter, 0, 0, std::vector<uint8_t>(delimiter.begin(), delimiter.end()));
}

void QVPolicyTCPSocket::readDataToData(std::span<const uint8_t> delimiter, uint64_t maxLength) {
    if (!delimiter.empty())
        requestRead(ReadDelimiter, 0, maxLength,
                    std::vector<uint8_t>(delimiter.begin(), delimiter.end()));
}

void QVPolicyTCPSocket::requestRead(ReadKind kind, uint64_t length, uint64_t maxLength,
                                    std::vector<uint8_t> delimiter) {
    onStateQueue([=, delimiter = std::move(delimiter)](QVPolicyTCPSocket& self) mutable {
        if (self.closed_) return;
        if (self.readKind_ != ReadNone) {
            QVLOG(QVLogSectionPolicy, QVLogLevelTrace,
                  "Policy socket read requested while one is pending; ignored");
            return;
        }
        self.readKind_ = kind;
        self.readLength_ = length;
        self.readMaxLength_ = maxLength;
        self.readDelimiter_ = std::move(delimiter);
        self.deliverReadIfSatisfiedOnQueue();
    });
}

void QVPolicyTCPSocket::deliverReadIfSatisfiedOnQueue() {
    if (readKind_ == ReadNone) return;
    const size_t buffered = inbound_.size() - inboundOffset_;
    size_t take = 0;
    switch (readKind_) {
        case ReadAvailable:
            take = buffered;
            break;
        case ReadLength:
            if (buffered >= readLength_) take = readLength_;
            break;
        case ReadMaxLength:
            take = std::min<uint64_t>(buffered, readMaxLength_);
            break;
        case ReadDelimiter: {
            auto begin = inbound_.begin() + ptrdiff_t(inboundOffset_);
            auto found =
                std::search(begin, inbound_.end(), readDelimiter_.begin(), readDelimiter_.end());
            if (found != inbound_.end()) {
                take = size_t(found - begin) + readDelimiter_.size();
                if (readMaxLength_ && readMaxLength_ < take) take = readMaxLength_;
            } else if (readMaxLength_ && buffered >= readMaxLength_) {
                take = readMaxLength_;
            }
            break;
        }
        case ReadNone:
            break;
    }
    if (take == 0) {
        if (hopClosed_) {
            finishIfHopClosedOnQueue();
        } else if (connected_ && !adapterReadPending_ && adapter_) {
            adapterReadPending_ = true;
            adapter_->readData();
        }
        return;
    }
    std::vector<uint8_t> out;
    if (inboundOffset_ == 0 && take == inbound_.size()) {
        out = std::move(inbound_);
        inbound_.clear();
    } else {
        auto begin = inbound_.begin() + ptrdiff_t(inboundOffset_);
        out.assign(begin, begin + ptrdiff_t(take));
        inboundOffset_ += take;
        if (inboundOffset_ == inbound_.size()) {
            inbound_.clear();
            inboundOffset_ = 0;
        }
    }
    readKind_ = ReadNone;
    readDelimiter_.clear();
    if (auto owner = delegate()) owner->didRead(std::move(out), this);
    if (hopClosed_ && inbound_.size() == inboundOffset_) finishIfHopClosedOnQueue();
}

// ---- Closing ----------------------------------------------------------------------

void QVPolicyTCPSocket::finishIfHopClosedOnQueue() {
    if (!hopClosed_ || closed_) return;
    if (inbound_.size() == inboundOffset_ || readKind_ != ReadNone) reportCloseOnQueue();
}

void QVPolicyTCPSocket::reportCloseOnQueue() {
    if (closed_) return;
    closed_ = true;
    connected_ = false;
    if (adapter_) adapter_->setDelegate(std::weak_ptr<QVSocketDelegate>());
    inbound_.clear();
    inboundOffset_ = 0;
    queuedWrites_.clear();
    inFlightWrite_.reset();
    if (auto owner = delegate()) owner->didDisconnectWith(this, hopCloseError_);
}

void QVPolicyTCPSocket::failOnQueue(int64_t code, const std::string& description) {
    if (closed_) return;
    closed_ = true;
    connected_ = false;
    if (auto owner = delegate())
        owner->didDisconnectWith(this, QVError{QVPolicyTCPSocketErrorDomain, code, description});
}

void QVPolicyTCPSocket::closeOnQueue(bool force) {
    if (closed_) return;
    if (!adapter_) {
        failOnQueue(QVPolicyTCPSocketErrorClosedBeforeConnect, "closed before connect");
        return;
    }
    if (hopClosed_) {
        reportCloseOnQueue();
        return;
    }
    if (force)
        adapter_->forceDisconnect();
    else
        adapter_->disconnect();
}

void QVPolicyTCPSocket::disconnect() {
    onStateQueue([](QVPolicyTCPSocket& self) { self.closeOnQueue(false); });
}

void QVPolicyTCPSocket::forceDisconnect() {
    onStateQueue([](QVPolicyTCPSocket& self) { self.closeOnQueue(true); });
}

// ---- Accessors ------------------------------------------------------------------

std::shared_ptr<QVTCPSocketDelegate> QVPolicyTCPSocket::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void QVPolicyTCPSocket::setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<QVAdapterSocket> QVPolicyTCPSocket::addressAdapter() const {
    std::lock_guard lock(mutex_);
    return addressAdapter_;
}

std::optional<std::string> QVPolicyTCPSocket::sourceIPAddress() const {
    auto adapter = addressAdapter();
    auto transport = adapter ? adapter->socket() : nullptr;
    if (!transport || transport->sourceAddressIsInsideTunnel()) return std::nullopt;
    return transport->sourceIPAddress();
}

int64_t QVPolicyTCPSocket::sourcePort() const {
    auto adapter = addressAdapter();
    auto transport = adapter ? adapter->socket() : nullptr;
    if (!transport || transport->sourceAddressIsInsideTunnel()) return 0;
    return transport->sourcePort();
}

std::optional<std::string> QVPolicyTCPSocket::proxyIPAddress() const {
    return factory_->serverHost();
}

int64_t QVPolicyTCPSocket::proxyPort() const { return factory_->serverPort; }

std::optional<std::string> QVPolicyTCPSocket::destinationIPAddress() const {
    std::lock_guard lock(mutex_);
    return host_;
}

int64_t QVPolicyTCPSocket::destinationPort() const {
    std::lock_guard lock(mutex_);
    return port_;
}

QVPolicyTCPSocket::QueuePtr QVPolicyTCPSocket::_queue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

void QVPolicyTCPSocket::set_queue(QueuePtr queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
}
