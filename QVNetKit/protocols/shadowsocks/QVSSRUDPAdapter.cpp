#include "QVSSRUDPAdapter.h"

#include <cstring>

#include "QVDataExtensions.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "ss_address.h"
#include "ss_methods.h"

namespace {

bool load(buffer& b, std::span<const uint8_t> data) {
    if (buffer_reserve(&b, data.size(), QVSSRUDPAdapter::kBufferSize) < 0) return false;
    if (!data.empty()) std::memcpy(b.data, data.data(), data.size());
    b.len = data.size();
    b.idx = 0;
    return true;
}

}  // namespace

std::shared_ptr<QVSSRUDPAdapter> QVSSRUDPAdapter::initHost(
    const std::string& host, int64_t port, const std::string& method, const std::string& password,
    const std::string& protocol, const std::string& protocolParam,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate, qv::dispatch::QueuePtr queue) {
    std::shared_ptr<QVSSRUDPAdapter> a(new QVSSRUDPAdapter());
    a->setIsReady(true);
    QVLOG_SOURCE(*a, QVLogLevelVerbose, "[UDP] SSR adapter initialized");
    a->serverHost_ = host;
    a->serverPort_ = port;
    a->protocolParam_ = protocolParam;
    a->ssrQueue_ =
        queue ? std::move(queue) : QVQueueManager::createQueueWithLabel(kShadowsocksUDPQueueLabel);
    buffer_alloc(&a->readBuf_, kBufferSize);
    buffer_alloc(&a->writeBuf_, kBufferSize);

    const std::string lowerMethod = ss_lower(method);
    if (ss_is_stream_method(lowerMethod)) {
        enc_env_init(&a->env_, password.c_str(), lowerMethod.c_str());
        const std::string lowerProtocol = ss_lower(protocol);
        if (ss_is_protocol_member(lowerProtocol))
            a->protocolPlugin_ = ssr_plugin_for_name(lowerProtocol.c_str());
        if (a->protocolPlugin_) {
            a->protocol_ = a->protocolPlugin_->new_instance();
            a->protocolGlobal_ = a->protocolPlugin_->new_shared_state();
            ssr_settings settings;
            std::strncpy(settings.server_host, host.c_str(), sizeof settings.server_host - 1);
            settings.server_port = static_cast<uint16_t>(port);
            settings.global = a->protocolGlobal_;
            settings.param = a->protocolParam_.empty() ? nullptr : a->protocolParam_.c_str();
            settings.key = enc_env_key(&a->env_);
            settings.key_len = static_cast<uint16_t>(enc_env_key_len(&a->env_));
            a->protocolPlugin_->set_settings(a->protocol_, &settings);
        }
    } else if (ss_is_aead_method(lowerMethod)) {
        a->isAEAD_ = true;
        a->aeadCipher_ = aead_cipher_for_name(password.c_str(), lowerMethod.c_str());
    }

    a->factoryDelegate_ = std::move(factoryDelegate);
    return a;
}

QVSSRUDPAdapter::~QVSSRUDPAdapter() { _clean(); }

void QVSSRUDPAdapter::_clean() {
    if (protocolPlugin_ && protocolGlobal_) protocolPlugin_->free_shared_state(protocolGlobal_);
    if (protocolPlugin_ && protocol_) protocolPlugin_->free_instance(protocol_);
    protocolGlobal_ = nullptr;
    protocol_ = nullptr;
    protocolPlugin_.reset();
    enc_env_release(&env_);
    aeadCipher_.reset();
    buffer_free(&readBuf_);
    buffer_free(&writeBuf_);
}

std::string QVSSRUDPAdapter::logServer() const {
    return QVLogManager::boundedString(serverHost_, 253);
}

uint64_t QVSSRUDPAdapter::flowCount() const { return flows_.count(); }

void QVSSRUDPAdapter::disconnect() {
    flows_.removeAll();
    QVBaseUDPAdapter::disconnect();
}

// ---- Flows ----------------------------------------------------------------------

std::shared_ptr<QVUDPSocketProtocol> QVSSRUDPAdapter::_socketForFlow(const std::string& fromHost,
                                                                     int64_t fromPort,
                                                                     const std::string& toHost,
                                                                     int64_t toPort) {
    const auto key =
        QVUDPFlowKey::keyWithSourceHost(fromHost, fromPort, toHost, toPort, kFlowContext);
    // Replies arrive on the adapter's own queue, where they are opened.
    return flows_.socketForFlow(
        key, *this, ssrQueue_,
        [this](QVUDPSocketProtocol& socket) {
            return socket.connectToHost(serverHost_, serverPort_);
        },
        *this, "[UDP]SSR flow budget exhausted, dropping datagram");
}

// ---- Sending ----------------------------------------------------------------------

void QVSSRUDPAdapter::_writeUDPData(std::span<const uint8_t> data, const std::string& fromHost,
                                    int64_t fromPort, const std::string& toHost, int64_t toPort,
                                    int64_t tag) {
    const auto address = toPort > 0 && toPort <= 65535
                             ? QVNetworkUtils::SOCKS5PacketHeaderHost(toHost, uint16_t(toPort))
                             : std::vector<uint8_t>();
    auto socket = address.empty() ? nullptr : _socketForFlow(fromHost, fromPort, toHost, toPort);
    if (!socket) {
        reportNotSent(tag);
        return;
    }
    QVQueueManager::executeOnInstanceQueueSynchronizedly(ssrQueue_, [&] {
        if (!load(writeBuf_, address) ||
            buffer_reserve(&writeBuf_, address.size() + data.size(), kBufferSize) < 0) {
            reportNotSent(tag);
            return;
        }
        if (!data.empty()) std::memcpy(writeBuf_.data + address.size(), data.data(), data.size());
        writeBuf_.len = address.size() + data.size();
        auto wire = sealWriteBuffer();
        if (!wire) {
            reportNotSent(tag);
            disconnect();
            return;
        }
        socket->writeData(*wire, kSendTimeout, tag);
    });
}

std::optional<std::vector<uint8_t>> QVSSRUDPAdapter::_processWriteData(
    std::span<const uint8_t> packet) {
    if (!load(writeBuf_, packet)) return std::nullopt;
    return sealWriteBuffer();
}

std::optional<std::vector<uint8_t>> QVSSRUDPAdapter::sealWriteBuffer() {
    if (isAEAD_) {
        if (aead_encrypt_all(&writeBuf_, aeadCipher_.get(), kBufferSize) != 0) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]AEAD encrypt fail server=%s:%ld",
                         logServer().c_str(), long(serverPort_));
            return std::nullopt;
        }
    } else {
        if (protocolPlugin_ && protocolPlugin_->protocol_seal_udp) {
            const int len = protocolPlugin_->protocol_seal_udp(
                protocol_, &writeBuf_.data, int(writeBuf_.len), &writeBuf_.capacity);
            writeBuf_.len = len > 0 ? uint64_t(len) : 0;
        }
        if (stream_encrypt_packet(&env_, &writeBuf_, kBufferSize) != 0) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]Encrypt Fail server=%s:%ld",
                         logServer().c_str(), long(serverPort_));
            return std::nullopt;
        }
    }
    std::vector<uint8_t> wire(writeBuf_.data, writeBuf_.data + writeBuf_.len);
    writeBuf_.len = 0;
    return wire;
}

// ---- Receiving ----------------------------------------------------------------------

std::optional<std::vector<uint8_t>> QVSSRUDPAdapter::_processReadData(
    std::span<const uint8_t> datagram) {
    if (!load(readBuf_, datagram)) return std::nullopt;
    if (isAEAD_) {
        const int rc = aead_decrypt_all(&readBuf_, aeadCipher_.get(), kBufferSize);
        if (rc == -1) {
            QVLOG_SOURCE(*this, QVLogLevelTuning, "[UDP]AEAD need more data");
            return std::nullopt;
        }
        if (rc != 0) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]AEAD decrypt fail server=%s:%ld",
                         logServer().c_str(), long(serverPort_));
            disconnect();
            return std::nullopt;
        }
    } else {
        if (readBuf_.len > 0 && stream_decrypt_packet(&env_, &readBuf_, kBufferSize) != 0) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]Decrypt Fail server=%s:%ld",
                         logServer().c_str(), long(serverPort_));
            disconnect();
            return std::nullopt;
        }
        if (protocolPlugin_ && protocolPlugin_->protocol_open_udp) {
            const int len = protocolPlugin_->protocol_open_udp(
                protocol_, &readBuf_.data, int(readBuf_.len), &readBuf_.capacity);
            if (len < 0) {
                QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]Protocol decode fail server=%s:%ld",
                             logServer().c_str(), long(serverPort_));
                disconnect();
                return std::nullopt;
            }
            if (len == 0) {
                QVLOG_SOURCE(*this, QVLogLevelTuning, "[UDP]Protocol garbage packet");
                return std::nullopt;
            }
            readBuf_.len = uint64_t(len);
        }
    }
    std::vector<uint8_t> plain(readBuf_.data, readBuf_.data + readBuf_.len);
    readBuf_.len = 0;
    return plain;
}

void QVSSRUDPAdapter::qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket,
                                                 std::vector<uint8_t> data,
                                                 const std::string& fromHost, int64_t port) {
    failCount_ = 0;
    std::optional<std::vector<uint8_t>> plain;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(ssrQueue_,
                                                         [&] { plain = _processReadData(data); });
    if (!plain) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP] SS decode error server=%s:%ld",
                     logServer().c_str(), long(serverPort_));
        return;
    }
    size_t offset = 0;
    std::string host;
    int64_t senderPort = 0;
    const auto read = ss_read_address(*plain, offset, host, senderPort);
    if (read == SSAddressRead::UnknownType) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]Wrong UDP packet server=%s:%ld",
                     logServer().c_str(), long(serverPort_));
        return;
    }
    if (read != SSAddressRead::Ok) return;
    auto session = flows_.flowOfSocket(socket);
    if (!session) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP] UDP come from nowhere: %s:%ld",
                     QVLogManager::boundedString(fromHost, 253).c_str(), long(port));
        return;
    }
    flows_.touch(session);
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "[UDP]Receive data from %s:%ld",
                 QVLogManager::redactedString(host, 96).c_str(), long(senderPort));
    plain->erase(plain->begin(), plain->begin() + ptrdiff_t(offset));
    if (auto d = delegate())
        d->didReceiveData(std::move(*plain), host, senderPort, session->key().sourceHost(),
                          session->key().sourcePort(), this);
}

void QVSSRUDPAdapter::qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                                           const std::optional<QVError>& error) {
    auto session = flows_.flowOfSocket(socket);
    if (!session) return;
    if (failCount_.fetch_add(1) < kMaximumFailures - 1) {
        flows_.remove(session);
        return;
    }
    QVBaseUDPAdapter::qv_udpSocketDidClose(socket, error);
    flows_.removeAll();
    if (auto factory = factoryDelegate_.lock()) factory->didDisconnect(this);
}
