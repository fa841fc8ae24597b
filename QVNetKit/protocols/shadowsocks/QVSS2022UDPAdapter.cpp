#include "QVSS2022UDPAdapter.h"

#include <cstring>
#include <ctime>

#include "QVNetworkUtils.h"
#include "QVPolicyUDPSocket.h"
#include "QVQueueManager.h"
#include "ss_address.h"
#include "ss_cipher.h"
#include "ss_methods.h"

namespace {

constexpr size_t kTag = 16;
constexpr size_t kXNonce = 24;

uint64_t idOf(const uint8_t* p) { return QVSS2022Crypto::readUInt64BE(p); }

void putU64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

uint64_t nowSeconds() { return uint64_t(::time(nullptr)); }

bool withinSkew(uint64_t timestamp) {
    const uint64_t now = nowSeconds();
    const uint64_t diff = timestamp > now ? timestamp - now : now - timestamp;
    return diff <= QVSS2022UDPAdapter::kMaximumClockSkew;
}

}  // namespace

bool QVSS2022ReplayWindow::validatePacketID(uint64_t id) {
    if (!initialized_) {
        initialized_ = true;
        last_ = id;
        window_ = 1;
        return true;
    }
    if (id <= last_) {
        const uint64_t d = last_ - id;
        if (d >= 64 || (window_ >> d) & 1) return false;
        window_ |= uint64_t{1} << d;
        return true;
    }
    const uint64_t shift = id - last_;
    window_ = shift >= 64 ? 1 : ((window_ << shift) | 1);
    last_ = id;
    return true;
}

std::shared_ptr<QVSS2022UDPAdapter> QVSS2022UDPAdapter::initHost(
    const std::string& host, int64_t port, const std::string& method, const std::string& password,
    std::shared_ptr<QVAdapterFactory> underlyingProxy,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate, qv::dispatch::QueuePtr queue) {
    std::shared_ptr<QVSS2022UDPAdapter> a(new QVSS2022UDPAdapter());
    a->setUnderlyingProxyFactory(std::move(underlyingProxy));
    a->setIsReady(true);
    a->serverHost_ = host;
    a->serverPort_ = port;
    a->ssQueue_ =
        queue ? std::move(queue) : QVQueueManager::createQueueWithLabel(kShadowsocksUDPQueueLabel);
    a->factoryDelegate_ = std::move(factoryDelegate);
    a->method_ = QVSS2022Method::methodWithName(method);
    if (a->method_) a->keySet_ = QVSS2022KeySet::keySetWithPassword(password, a->method_);
    if (!a->method_ || !a->keySet_)
        QVLOG_SOURCE(*a, QVLogLevelWarning,
                     "SS2022 UDP init failed: invalid method or key server=%s:%ld",
                     a->logServer().c_str(), long(port));
    auto socket = a->_newServerSocket();
    if (socket) socket->connectToHost(host, port);
    a->udpSocket_ = std::move(socket);
    return a;
}

QVSS2022UDPAdapter::~QVSS2022UDPAdapter() {
    if (udpSocket_) {
        udpSocket_->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
        udpSocket_->disconnect();
    }
}

std::string QVSS2022UDPAdapter::logServer() const {
    return QVLogManager::boundedString(serverHost_, 253);
}

uint64_t QVSS2022UDPAdapter::flowCount() const { return clientFlows_.count(); }

uint64_t QVSS2022UDPAdapter::clientSessionIDOf(QVSS2022UDPSession& session) {
    return idOf(session.clientSessionID.data());
}

std::shared_ptr<QVUDPSocketProtocol> QVSS2022UDPAdapter::_newServerSocket() {
    auto self = std::static_pointer_cast<QVSS2022UDPAdapter>(shared_from_this());
    // Replies arrive on the adapter's own queue, where sessions live.
    return QVPolicyUDPSocket::socketThroughPolicy(
        underlyingProxyFactory(), std::weak_ptr<QVUDPSocketDelegate>(self), ssQueue_, 1);
}

void QVSS2022UDPAdapter::disconnect() {
    std::shared_ptr<QVUDPSocketProtocol> socket;
    {
        std::lock_guard lock(lock_);
        socket = std::move(udpSocket_);
    }
    if (socket) {
        socket->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
        socket->disconnect();
        QVQueueManager::releaseLater(std::move(socket));
    }
    clientFlows_.removeAll();
    QVBaseUDPAdapter::disconnect();
}

// ---- Sessions -------------------------------------------------------------------------

std::shared_ptr<QVSS2022UDPSession> QVSS2022UDPAdapter::sessionForSource(const std::string& host,
                                                                         int64_t port) {
    const auto key = QVUDPFlowKey::keyWithSourceHost(host, port, "", 0, kFlowContext);
    return clientFlows_.stateForKey(key, *this, "SS2022 UDP session budget exhausted", [&] {
        auto session = std::make_shared<QVSS2022UDPSession>();
        random_fill(session->clientSessionID.data(), session->clientSessionID.size());
        session->sourceHost = host;
        session->sourcePort = port;
        return session;
    });
}

// ---- Sending ----------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> QVSS2022UDPAdapter::buildPacket(
    QVSS2022UDPSession& session, std::span<const uint8_t> payload, const std::string& toHost,
    int64_t toPort) {
    if (!method_ || !keySet_ || toPort <= 0 || toPort > 65535) return std::nullopt;
    const auto address = QVNetworkUtils::SOCKS5PacketHeaderHost(toHost, uint16_t(toPort));
    if (address.empty()) return std::nullopt;
    const uint64_t packetID = session.packetID++;
    // type 0, time, padding length 0, address, payload
    std::vector<uint8_t> body(11 + address.size() + payload.size());
    body[0] = 0x00;
    putU64(&body[1], nowSeconds());
    std::memcpy(&body[11], address.data(), address.size());
    if (!payload.empty()) std::memcpy(&body[11 + address.size()], payload.data(), payload.size());

    if (method_->isChacha20Poly1305()) {
        std::vector<uint8_t> plain(16 + body.size());
        std::memcpy(plain.data(), session.clientSessionID.data(), 8);
        putU64(&plain[8], packetID);
        std::memcpy(&plain[16], body.data(), body.size());
        std::vector<uint8_t> nonce(kXNonce);
        random_fill(nonce.data(), nonce.size());
        auto sealed = QVSS2022Crypto::xchachaEncryptPlaintext(plain, keySet_->userKey(), nonce);
        if (!sealed) return std::nullopt;
        nonce.insert(nonce.end(), sealed->begin(), sealed->end());
        return nonce;
    }
    uint8_t header[16];
    std::memcpy(header, session.clientSessionID.data(), 8);
    putU64(header + 8, packetID);
    auto separate = QVSS2022Crypto::encryptSeparateHeader(header, *keySet_);
    auto identity = QVSS2022Crypto::udpIdentityHeadersWithKeySet(*keySet_, header);
    if (!separate || !identity) return std::nullopt;
    if (!session.sealer) {
        auto subkey =
            QVSS2022Crypto::sessionSubkeyWithKey(keySet_->userKey(), session.clientSessionID);
        if (!subkey) return std::nullopt;
        subkey->resize(method_->keyLength());
        session.sealer = std::make_unique<QVSS2022AEADContext>(*subkey, method_, true);
    }
    std::vector<uint8_t> out(16 + identity->size() + body.size() + kTag);
    std::memcpy(out.data(), separate->data(), 16);
    if (!identity->empty()) std::memcpy(&out[16], identity->data(), identity->size());
    if (!session.sealer->seal(body.data(), body.size(), header + 4, 12,
                              &out[16 + identity->size()]))
        return std::nullopt;
    return out;
}

void QVSS2022UDPAdapter::_writeUDPData(std::span<const uint8_t> data, const std::string& fromHost,
                                       int64_t fromPort, const std::string& toHost, int64_t toPort,
                                       int64_t tag) {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(ssQueue_, [&] {
        auto session = sessionForSource(fromHost, fromPort);
        if (!session) {
            reportNotSent(tag);
            return;
        }
        auto packet = buildPacket(*session, data, toHost, toPort);
        std::shared_ptr<QVUDPSocketProtocol> socket;
        {
            std::lock_guard lock(lock_);
            socket = udpSocket_;
        }
        if (!packet || !socket) {
            if (!packet)
                QVLOG_SOURCE(*this, QVLogLevelWarning, "SS2022 UDP encrypt failed server=%s:%ld",
                             logServer().c_str(), long(serverPort_));
            reportNotSent(tag);
            return;
        }
        socket->writeData(*packet, kSendTimeout, tag);
    });
}

// ---- Receiving --------------------------------------------------------------------------

QVSS2022AEADContext* QVSS2022UDPAdapter::openerFor(const std::array<uint8_t, 8>& serverSessionID) {
    const uint64_t id = idOf(serverSessionID.data());
    auto it = openers_.find(id);
    if (it != openers_.end()) return it->second.get();
    auto subkey = QVSS2022Crypto::sessionSubkeyWithKey(keySet_->userKey(), serverSessionID);
    if (!subkey) return nullptr;
    subkey->resize(method_->keyLength());
    // Server sessions come and go; the cache stays small.
    if (openers_.size() >= 2 * kMaximumFlows) openers_.clear();
    auto& slot = openers_[id];
    slot = std::make_unique<QVSS2022AEADContext>(*subkey, method_, false);
    return slot.get();
}

bool QVSS2022UDPAdapter::processReadPacket(std::span<const uint8_t> packet) {
    if (!method_ || !keySet_) return false;
    std::array<uint8_t, 8> serverSessionID{};
    uint64_t packetID = 0;
    std::vector<uint8_t> plain;
    size_t bodyAt = 0;
    if (method_->isChacha20Poly1305()) {
        if (packet.size() <= kXNonce + kTag) return false;
        auto opened = QVSS2022Crypto::xchachaDecryptCiphertext(
            packet.subspan(kXNonce), keySet_->userKey(), packet.subspan(0, kXNonce));
        if (!opened || opened->size() < 35) return false;
        plain = std::move(*opened);
        std::memcpy(serverSessionID.data(), plain.data(), 8);
        packetID = idOf(&plain[8]);
        bodyAt = 16;
    } else {
        if (packet.size() < 33) return false;
        auto header = QVSS2022Crypto::decryptSeparateHeader(packet.subspan(0, 16), *keySet_);
        if (!header || header->size() != 16) return false;
        std::memcpy(serverSessionID.data(), header->data(), 8);
        packetID = idOf(header->data() + 8);
        auto* opener = openerFor(serverSessionID);
        if (!opener) return false;
        plain.resize(packet.size() - 16 - kTag);
        if (!opener->open(packet.data() + 16, packet.size() - 16, header->data() + 4, 12,
                          plain.data()))
            return false;
        if (plain.size() < 22) return false;
    }
    // type, time, client session id, padding length, padding, address, payload
    const uint8_t* body = plain.data() + bodyAt;
    if (body[0] != 1 || !withinSkew(idOf(body + 1))) return false;
    auto flow = clientFlows_.flowOf(idOf(body + 9));
    auto session = flow ? flow->protocolStateAs<QVSS2022UDPSession>() : nullptr;
    if (!session) return false;
    clientFlows_.touch(flow);
    if (session->serverSessionID && *session->serverSessionID != serverSessionID) return false;
    if (!session->replayWindow.validatePacketID(packetID)) return false;
    if (!session->serverSessionID) session->serverSessionID = serverSessionID;
    const size_t padding = QVSS2022Crypto::readUInt16BE(body + 17);
    size_t offset = bodyAt + 19 + padding;
    if (offset > plain.size() || plain.size() - offset < 3) return false;
    std::string host;
    int64_t port = 0;
    if (ss_read_address(plain, offset, host, port) != SSAddressRead::Ok) return false;
    plain.erase(plain.begin(), plain.begin() + ptrdiff_t(offset));
    if (auto d = delegate())
        d->didReceiveData(std::move(plain), host, port, session->sourceHost, session->sourcePort,
                          this);
    return true;
}

void QVSS2022UDPAdapter::qv_udpSocketDidReceiveData(QVUDPSocketProtocol*, std::vector<uint8_t> data,
                                                    const std::string&, int64_t) {
    failCount_ = 0;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(ssQueue_,
                                                         [&] { processReadPacket(data); });
}

void QVSS2022UDPAdapter::qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                                              const std::optional<QVError>& error) {
    {
        std::lock_guard lock(lock_);
        if (!udpSocket_ || socket != udpSocket_.get()) return;
    }
    if (failCount_.fetch_add(1) < kMaximumFailures - 1) {
        auto fresh = _newServerSocket();
        if (fresh) fresh->connectToHost(serverHost_, serverPort_);
        std::shared_ptr<QVUDPSocketProtocol> previous;
        {
            std::lock_guard lock(lock_);
            previous = std::exchange(udpSocket_, std::move(fresh));
        }
        QVQueueManager::releaseLater(std::move(previous));
        return;
    }
    QVBaseUDPAdapter::qv_udpSocketDidClose(socket, error);
    if (auto factory = factoryDelegate_.lock()) factory->didDisconnect(this);
}
