#include "QVTLSConnection.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "GCDStreamSocket.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVSocketEventLoop.h"
#include "TLSSession.h"

using qv::detail::FDWatcher;
using qv::detail::TLSSession;

namespace {

constexpr size_t kNetworkReadSize = 131072;
// Plaintext writes wait while this much ciphertext is still unsent.
constexpr size_t kOutputHighWater = 256 * 1024;
// Carried ciphertext not yet taken by the session holds back the next one.
constexpr size_t kInputHighWater = 1 << 20;
// Network reads per turn of the queue, so one busy connection shares it.
constexpr int kReadsPerTurn = 16;

bool isCertificateRefusal(int64_t code) {
    return code == GCDStreamSocketSSLCertExpired || code == GCDStreamSocketSSLCertNotYetValid ||
           code == GCDStreamSocketSSLUnknownRootCert ||
           code == GCDStreamSocketSSLHostNameMismatch || code == GCDStreamSocketSSLCertChainInvalid;
}

std::string loggedPeer(const std::string& peer) {
    return peer.empty() ? std::string("unknown host") : QVLogManager::boundedString(peer, 253);
}

}  // namespace

std::shared_ptr<QVTLSConnection> QVTLSConnection::initWithFD(
    int fd, const std::string& peerName, bool skipVerify, std::weak_ptr<QVTLSConnectionDelegate> d,
    QueuePtr delegateQueue) {
    std::shared_ptr<QVTLSConnection> connection(new QVTLSConnection(fd, std::move(delegateQueue)));
    connection->delegate_ = std::move(d);
    if (!connection->setUp(peerName, skipVerify)) return nullptr;
    return connection;
}

std::shared_ptr<QVTLSConnection> QVTLSConnection::initWithPeerName(
    const std::string& peerName, bool skipVerify, std::weak_ptr<QVTLSConnectionDelegate> d,
    QueuePtr delegateQueue) {
    return initWithFD(-1, peerName, skipVerify, std::move(d), std::move(delegateQueue));
}

QVTLSConnection::QVTLSConnection(int fd, QueuePtr delegateQueue)
    : fd_(fd),
      delegateQueue_(delegateQueue ? std::move(delegateQueue)
                                   : QVQueueManager::getNewSerialQueue()),
      processQueue_(QVQueueManager::getNewSerialQueue()) {}

QVTLSConnection::~QVTLSConnection() {
    if (watcher_) watcher_->close();
}

bool QVTLSConnection::setUp(const std::string& peerName, bool skipVerify) {
    session_ = TLSSession::create(TLSSession::Side::Client);
    if (!session_) return false;
    peerName_ = peerName;
    skipVerify_ = skipVerify;
    session_->setVerify(skipVerify ? TLSSession::Verify::None : TLSSession::Verify::System);
    if (!session_->setProtocolVersions(0x0303, 0) ||
        !session_->setCipherLists("ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!MD5:!3DES:!RC4:!EXPORT",
                                  "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                  "TLS_CHACHA20_POLY1305_SHA256"))
        return false;
    // SNI only for a host name; the session leaves it out for address literals.
    if (!peerName.empty() && !session_->setPeerName(peerName)) return false;
    if (fd_ >= 0) {
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
        std::weak_ptr<QVTLSConnection> weak = weak_from_this();
        watcher_ = std::make_unique<FDWatcher>(fd_, processQueue_, [weak](unsigned) {
            if (auto self = weak.lock()) self->pump();
        });
    }
    return true;
}

std::shared_ptr<QVTLSConnectionDelegate> QVTLSConnection::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void QVTLSConnection::setDelegate(std::weak_ptr<QVTLSConnectionDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

void QVTLSConnection::onQueue(qv::dispatch::Block block) {
    processQueue_->async([self = shared_from_this(), block = std::move(block)] {
        if (self->session_ && !self->closing_) block();
    });
}

void QVTLSConnection::deliver(
    std::function<void(QVTLSConnectionDelegate&, QVTLSConnection*)> call) {
    delegateQueue_->async([self = shared_from_this(), call = std::move(call)] {
        if (self->closing_) return;
        if (auto d = self->delegate()) call(*d, self.get());
    });
}

// --- operations

void QVTLSConnection::startTLS() {
    onQueue([this] {
        if (started_) return;
        started_ = true;
        if (watcher_) watcher_->watch();
        pump();
    });
}

void QVTLSConnection::write(std::span<const uint8_t> data, int64_t tag) {
    write(std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end()), tag);
}

void QVTLSConnection::write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
    if (!data || !connected_) return;
    onQueue([this, data = std::move(data), tag] {
        if (ended_) return;
        writes_.emplace_back(data, tag);
        pump();
    });
}

void QVTLSConnection::request(Request r) {
    if (!connected_) return;
    onQueue([this, r = std::move(r)]() mutable {
        if (ended_) return;
        request_ = std::move(r);
        searched_ = 0;
        pump();
    });
}

void QVTLSConnection::readData() { request({Request::Any, 0, {}}); }

void QVTLSConnection::readDataToLength(int64_t length) {
    if (length <= 0) return;
    request({Request::Length, static_cast<size_t>(length), {}});
}

void QVTLSConnection::readDataToData(std::span<const uint8_t> delimiter) {
    if (delimiter.empty()) return;
    request({Request::Delimiter, 0, {delimiter.begin(), delimiter.end()}});
}

void QVTLSConnection::readDataToMaxLength(int64_t maximum) {
    if (maximum <= 0) return;
    request({Request::Max, static_cast<size_t>(maximum), {}});
}

void QVTLSConnection::writeDataForServer(std::vector<uint8_t> data) {
    if (fd_ >= 0) return;
    onQueue([this, data = std::move(data)]() mutable {
        if (ended_) return;
        if (data.empty())
            session_->feedEndOfStream();
        else
            session_->feed(std::move(data));
        serverWriteUnanswered_ = true;
        pump();
    });
}

void QVTLSConnection::readDataForServer() {
    if (fd_ >= 0) return;
    onQueue([this] {
        if (ended_) return;
        serverReadWanted_ = true;
        flushOutput();
        // Room for ciphertext again: waiting writes go on.
        pump();
    });
}

void QVTLSConnection::stop() {
    if (closing_.exchange(true)) return;
    setDelegate({});
    connected_ = false;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(processQueue_, [this] {
        if (!session_) return;
        if (fd_ >= 0 && !ended_ && session_->handshakeDone()) {
            // A best-effort close_notify: what the socket does not take now
            // is not waited for.
            session_->shutdown();
            ::send(fd_, session_->outputData(), session_->outputPending(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (watcher_) watcher_->close();
        session_.reset();
    });
}

// --- the engine of the connection (on the process queue)

void QVTLSConnection::pump() {
    if (!session_ || closing_ || ended_ || !started_) return;
    if (!session_->handshakeDone() && !handshakeStep()) return;
    pumpWrites();
    if (ended_) return;
    serveRead();
    if (ended_) return;
    if (serverWriteUnanswered_ && session_->inputPending() < kInputHighWater) {
        serverWriteUnanswered_ = false;
        deliver([](QVTLSConnectionDelegate& d, QVTLSConnection* c) { d.didWriteDataForServer(c); });
    }
}

// Answers whether the handshake is done.
bool QVTLSConnection::handshakeStep() {
    for (;;) {
        TLSSession::Status status = session_->handshake();
        flushOutput();
        if (ended_) return false;
        switch (status) {
            case TLSSession::Status::Done:
                if (skipVerify_) {
                    QVLOG(QVLogSectionTLSOS, QVLogLevelWarning,
                          "TLS certificate verification skipped for %s",
                          loggedPeer(peerName_).c_str());
                    QVLOG(QVLogSectionTLSOS, QVLogLevelTrace, "TLS verification peer: %s",
                          loggedPeer(peerName_).c_str());
                }
                connected_ = true;
                deliver([](QVTLSConnectionDelegate& d, QVTLSConnection* c) {
                    d.didConnectTLSConnection(c);
                });
                return true;
            case TLSSession::Status::WantInput:
                if (session_->inputEnded()) {
                    end();
                    return false;
                }
                if (fd_ >= 0 && receive()) continue;
                // Carried mode: the owner is told to bring more.
                if (serverWriteUnanswered_) {
                    serverWriteUnanswered_ = false;
                    deliver([](QVTLSConnectionDelegate& d, QVTLSConnection* c) {
                        d.didWriteDataForServer(c);
                    });
                }
                return false;
            case TLSSession::Status::Trust:
            case TLSSession::Status::Closed:
            case TLSSession::Status::Failed: {
                const QVError& error = session_->error();
                if (isCertificateRefusal(error.code)) {
                    QVLOG(QVLogSectionTLSOS, QVLogLevelWarning,
                          "TLS certificate verification failed for %s",
                          loggedPeer(peerName_).c_str());
                    QVLOG(QVLogSectionTLSOS, QVLogLevelTrace, "TLS verification peer=%s error=%s",
                          loggedPeer(peerName_).c_str(), error.message.c_str());
                }
                end();
                return false;
            }
        }
    }
}

void QVTLSConnection::pumpWrites() {
    flushOutput();
    if (ended_) return;
    while (!writes_.empty() && session_->outputPending() < kOutputHighWater) {
        std::shared_ptr<const std::vector<uint8_t>> data = std::move(writes_.front().first);
        const int64_t tag = writes_.front().second;
        writes_.pop_front();
        if (!session_->write(*data)) {
            end();
            return;
        }
        deliver([data = std::move(data), tag](QVTLSConnectionDelegate& d, QVTLSConnection* c) {
            d.didWriteTLSData(data, tag, c);
        });
        // Sent as it comes, so the socket drains while later writes encrypt.
        flushOutput();
        if (ended_) return;
    }
}

// Takes what answers the request from the held plaintext; answers whether
// it could.
bool QVTLSConnection::takeFromBuffer(std::vector<uint8_t>* out) {
    size_t take = 0;
    switch (request_->kind) {
        case Request::Any:
            take = buffer_.size();
            break;
        case Request::Max:
            take = std::min(buffer_.size(), request_->size);
            break;
        case Request::Length:
            take = buffer_.size() >= request_->size ? request_->size : 0;
            break;
        case Request::Delimiter: {
            const auto& delimiter = request_->delimiter;
            size_t from = searched_ >= delimiter.size() ? searched_ - delimiter.size() + 1 : 0;
            auto found = std::search(buffer_.begin() + static_cast<ptrdiff_t>(from), buffer_.end(),
                                     delimiter.begin(), delimiter.end());
            searched_ = buffer_.size();
            if (found != buffer_.end())
                take = static_cast<size_t>(found - buffer_.begin()) + delimiter.size();
            break;
        }
    }
    if (take == 0) return false;
    if (take == buffer_.size()) {
        *out = std::move(buffer_);
        buffer_.clear();
    } else {
        out->assign(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(take));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(take));
    }
    return true;
}

void QVTLSConnection::serveRead() {
    while (request_) {
        std::vector<uint8_t> answer;
        if (takeFromBuffer(&answer)) {
            request_.reset();
            searched_ = 0;
            deliver([answer = std::move(answer)](QVTLSConnectionDelegate& d,
                                                 QVTLSConnection* c) mutable {
                d.didReadTLSData(std::move(answer), c);
            });
            return;
        }
        if (request_->kind == Request::Delimiter &&
            buffer_.size() >= static_cast<size_t>(kMaxDelimitedRead)) {
            end();
            return;
        }
        size_t held = buffer_.size();
        size_t room = request_->kind == Request::Length
                          ? std::min(request_->size - held, kNetworkReadSize)
                          : kNetworkReadSize;
        buffer_.resize(held + room);
        TLSSession::Status status;
        size_t n = session_->read(buffer_.data() + held, room, &status);
        buffer_.resize(held + n);
        if (n > 0) continue;
        if (status == TLSSession::Status::WantInput) {
            if (session_->inputEnded()) {
                end();
                return;
            }
            if (fd_ >= 0 && receive()) continue;
            if (serverWriteUnanswered_ && session_->inputPending() < kInputHighWater) {
                serverWriteUnanswered_ = false;
                deliver([](QVTLSConnectionDelegate& d, QVTLSConnection* c) {
                    d.didWriteDataForServer(c);
                });
            }
            return;
        }
        // Closed or failed: what was collected goes first.
        end();
        return;
    }
}

// Descriptor mode: answers whether anything (bytes or the end) arrived.
bool QVTLSConnection::receive() {
    bool arrived = false;
    for (int i = 0; i < kReadsPerTurn; ++i) {
        watcher_->willTry(FDWatcher::Read);
        ssize_t n = ::recv(fd_, session_->inputSpace(kNetworkReadSize), kNetworkReadSize, 0);
        if (n > 0) {
            session_->commitInput(static_cast<size_t>(n));
            arrived = true;
            if (static_cast<size_t>(n) < kNetworkReadSize) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watcher_->arm(FDWatcher::Read);
            return arrived;
        }
        session_->feedEndOfStream();
        return true;
    }
    // More may wait: the next turn reads it.
    processQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pump();
    });
    return arrived;
}

void QVTLSConnection::flushOutput() {
    if (fd_ < 0) {
        if (serverReadWanted_ && session_->outputPending() > 0) {
            serverReadWanted_ = false;
            deliver(
                [data = session_->takeOutput()](QVTLSConnectionDelegate& d, QVTLSConnection* c) {
                    d.didReadDataForServer(data, c);
                });
        }
        return;
    }
    while (session_->outputPending() > 0) {
        watcher_->willTry(FDWatcher::Write);
        ssize_t n = ::send(fd_, session_->outputData(), session_->outputPending(), MSG_NOSIGNAL);
        if (n > 0) {
            session_->outputConsumed(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watcher_->arm(FDWatcher::Write);
            return;
        }
        end();
        return;
    }
}

void QVTLSConnection::end() {
    if (ended_) return;
    ended_ = true;
    connected_ = false;
    // What a pending request collected before the end is delivered first.
    std::vector<uint8_t> collected;
    if (request_) collected = std::move(buffer_);
    request_.reset();
    buffer_.clear();
    writes_.clear();
    if (watcher_) watcher_->close();
    deliver(
        [collected = std::move(collected)](QVTLSConnectionDelegate& d, QVTLSConnection* c) mutable {
            if (!collected.empty()) d.didReadTLSData(std::move(collected), c);
            d.didDisconnectTLSConnection(c);
        });
}
