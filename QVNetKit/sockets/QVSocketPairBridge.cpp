#include "QVSocketPairBridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "GCDStreamSocket.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVSocketEventLoop.h"

using qv::detail::FDWatcher;

std::shared_ptr<QVSocketPairBridge> QVSocketPairBridge::initWithTransport(
    std::shared_ptr<QVTCPSocketProtocol> transport, std::string host, int64_t port) {
    return std::shared_ptr<QVSocketPairBridge>(
        new QVSocketPairBridge(std::move(transport), std::move(host), port));
}

QVSocketPairBridge::QVSocketPairBridge(std::shared_ptr<QVTCPSocketProtocol> transport,
                                       std::string host, int64_t port)
    : queue_(QVQueueManager::createQueueWithLabel("QV.SocketPairBridge")),
      transport_(std::move(transport)),
      host_(std::move(host)),
      port_(port) {}

QVSocketPairBridge::~QVSocketPairBridge() {
    if (watcher_) watcher_->close();
    if (localFd_ >= 0) ::close(localFd_);
    // A transport left running would carry nothing for anyone.
    if (!closed_ && transport_) {
        transport_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
        transport_->forceDisconnect();
    }
}

void QVSocketPairBridge::onQueue(qv::dispatch::Block block) {
    queue_->async([self = shared_from_this(), block = std::move(block)] { block(); });
}

int QVSocketPairBridge::startWithError(QVError* error) {
    auto fail = [error](int code, const char* text) {
        if (error) *error = QVError{QVPOSIXErrorDomain, code, text};
        return -1;
    };
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return fail(errno, "socketpair failed");
    // Linux has no SO_NOSIGPIPE: the bridge sends with MSG_NOSIGNAL, and the
    // library's end is the library's to use.
    int flags = ::fcntl(fds[1], F_GETFL);
    if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
        int code = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(code, "cannot make the bridge non-blocking");
    }
    auto self = shared_from_this();
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, [&] {
        localFd_ = fds[1];
        std::weak_ptr<QVSocketPairBridge> weak = self;
        watcher_ = std::make_unique<FDWatcher>(localFd_, queue_, [weak](unsigned events) {
            auto bridge = weak.lock();
            if (!bridge || bridge->closed_) return;
            if (events & (FDWatcher::ReadEvent | FDWatcher::Hangup))
                bridge->readFromConsumerOnQueue();
            if ((events & (FDWatcher::WriteEvent | FDWatcher::Hangup)) && !bridge->closed_ &&
                bridge->sent_ < bridge->toConsumer_.size())
                bridge->flushToConsumerOnQueue();
        });
        // Registered now so that the library hanging up is seen while the
        // transport still connects.
        watcher_->watch();
        transport_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(self));
        transport_->connectTo(host_, port_, false, "", false, false);
    });
    return fds[0];
}

void QVSocketPairBridge::close() {
    onQueue([this] { closeOnQueue(); });
}

bool QVSocketPairBridge::isClosed() {
    bool closed = false;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, [&] { closed = closed_; });
    return closed;
}

// --- library to transport

void QVSocketPairBridge::readFromConsumerOnQueue() {
    // Bytes the library writes before the transport is up wait in the pair.
    if (closed_ || (!connected_ && !transportClosed_)) return;
    if (writeInFlight_ && !transportClosed_) return;
    std::shared_ptr<std::vector<uint8_t>> chunk;
    for (;;) {
        if (!chunk) chunk = std::make_shared<std::vector<uint8_t>>(kChunkSize);
        watcher_->willTry(FDWatcher::Read);
        ssize_t n = ::read(localFd_, chunk->data(), kChunkSize);
        if (n > 0) {
            // Once the transport has gone the library's bytes have nowhere to
            // go; reading on lets it see the end rather than stall.
            if (transportClosed_) continue;
            chunk->resize(static_cast<size_t>(n));
            writeInFlight_ = true;
            transport_->write(std::shared_ptr<const std::vector<uint8_t>>(std::move(chunk)), 0);
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watcher_->arm(FDWatcher::Read);
            return;
        }
        // The library has finished writing while the transport's last bytes
        // still wait for it: those are delivered first.
        if (n == 0 && transportClosed_ && sent_ < toConsumer_.size()) return;
        closeOnQueue();
        return;
    }
}

void QVSocketPairBridge::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    onQueue([this] {
        if (closed_) return;
        writeInFlight_ = false;
        readFromConsumerOnQueue();
    });
}

// --- transport to library

void QVSocketPairBridge::didConnectWith(QVTCPSocketProtocol*) {
    onQueue([this] {
        if (closed_ || connected_) return;
        connected_ = true;
        transport_->readData();
        readFromConsumerOnQueue();
    });
}

void QVSocketPairBridge::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    if (data.empty()) return;
    onQueue([this, data = std::move(data)]() mutable {
        if (closed_) return;
        if (sent_ == toConsumer_.size()) {
            toConsumer_ = std::move(data);
            sent_ = 0;
        } else {
            toConsumer_.insert(toConsumer_.end(), data.begin(), data.end());
        }
        flushToConsumerOnQueue();
    });
}

void QVSocketPairBridge::flushToConsumerOnQueue() {
    while (sent_ < toConsumer_.size()) {
        watcher_->willTry(FDWatcher::Write);
        ssize_t n =
            ::send(localFd_, toConsumer_.data() + sent_, toConsumer_.size() - sent_, MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watcher_->arm(FDWatcher::Write);
            return;
        }
        closeOnQueue();
        return;
    }
    toConsumer_.clear();
    sent_ = 0;
    watcher_->disarm(FDWatcher::Write);
    if (transportClosed_)
        closeOnQueue();
    else
        transport_->readData();
}

void QVSocketPairBridge::didDisconnectWith(QVTCPSocketProtocol*,
                                           const std::optional<QVError>& error) {
    onQueue([this, error] {
        if (closed_) return;
        transportClosed_ = true;
        if (error)
            QVLOG(QVLogSectionNone, QVLogLevelVerbose,
                  "Socket pair bridge to %s:%lld: transport closed: %s",
                  host_.substr(0, 253).c_str(), static_cast<long long>(port_),
                  error->message.c_str());
        writeInFlight_ = false;
        if (sent_ == toConsumer_.size()) {
            closeOnQueue();
            return;
        }
        // The flush closes once the rest is delivered; meanwhile the library's
        // bytes are read and dropped.
        readFromConsumerOnQueue();
    });
}

// --- close

void QVSocketPairBridge::closeOnQueue() {
    if (closed_) return;
    closed_ = true;
    if (watcher_) {
        watcher_->close();
        watcher_.reset();
    }
    if (localFd_ >= 0) {
        ::close(localFd_);
        localFd_ = -1;
    }
    std::vector<uint8_t>().swap(toConsumer_);
    sent_ = 0;
    transport_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
    transport_->forceDisconnect();
}
