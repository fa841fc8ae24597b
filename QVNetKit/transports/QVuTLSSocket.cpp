#include "QVuTLSSocket.h"

#include "QVFingerprintNames.h"
#include "QVOSTLSSocket.h"
#include "QVQueueManager.h"

namespace {

// Stands in for the TLS layer of a fingerprint nobody can honour: it never
// dials, and reports the refusal as the end of the connection.
class RefusingSocket : public QVTCPSocketProtocol,
                       public std::enable_shared_from_this<RefusingSocket> {
public:
    RefusingSocket(std::shared_ptr<QVTCPSocketProtocol> below, std::string fingerprint)
        : below_(std::move(below)), fingerprint_(std::move(fingerprint)) {}

    void connectTo(const std::string& host, int64_t port, bool, const std::string& peerName, bool,
                   bool) override {
        host_ = host;
        port_ = port;
        const QVError error = QVuTLSSocket::refuseConnectionForFingerprintName(
            fingerprint_, peerName.empty() ? host : peerName);
        std::weak_ptr<RefusingSocket> weak = weak_from_this();
        QVQueueManager::executeOnInstanceQueueAsynchronizedly(queue_, [weak, error] {
            auto self = weak.lock();
            if (!self || self->ended_.exchange(true)) return;
            if (auto owner = self->delegate()) owner->didDisconnectWith(self.get(), error);
        });
    }
    void disconnect() override { end(); }
    void forceDisconnect() override { end(); }
    void write(std::span<const uint8_t>) override {}
    void write(std::span<const uint8_t>, int64_t) override {}
    void readData() override {}
    void readDataToLength(int64_t) override {}
    void readDataToData(std::span<const uint8_t>) override {}
    void readDataToMaxLength(int64_t) override {}
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    bool isConnected() const override { return false; }
    std::optional<std::string> sourceIPAddress() const override { return std::nullopt; }
    int64_t sourcePort() const override { return -1; }
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override {
        return host_.empty() ? std::nullopt : std::optional<std::string>(host_);
    }
    int64_t destinationPort() const override { return host_.empty() ? -1 : port_; }
    qv::dispatch::QueuePtr _queue() const override { return queue_; }
    void set_queue(qv::dispatch::QueuePtr queue) override { queue_ = std::move(queue); }

private:
    void end() {
        if (ended_.exchange(true)) return;
        std::weak_ptr<RefusingSocket> weak = weak_from_this();
        QVQueueManager::executeOnInstanceQueueAsynchronizedly(queue_, [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (auto owner = self->delegate()) owner->didDisconnectWith(self.get(), std::nullopt);
        });
    }

    std::shared_ptr<QVTCPSocketProtocol> below_;  // never connected
    const std::string fingerprint_;
    std::string host_;
    int64_t port_ = 0;
    std::atomic<bool> ended_{false};
    qv::dispatch::QueuePtr queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
};

}  // namespace

QVError QVuTLSSocket::refuseConnectionForFingerprintName(const std::string& name,
                                                         const std::string& host) {
    const std::string shownName = QVLogManager::boundedString(name, 64);
    const std::string shownHost =
        host.empty() ? std::string("unknown host") : QVLogManager::boundedString(host, 253);
    QVLOG(logSectionOfClass(), QVLogLevelWarning,
          "uTLS: unsupported client fingerprint '%s' for %s; the connection is refused",
          shownName.c_str(), shownHost.c_str());
    return QVError{QVuTLSErrorDomain, QVuTLSErrorUnsupportedFingerprint,
                   "unsupported client fingerprint '" + shownName + "'"};
}

std::shared_ptr<QVTCPSocketProtocol> QVuTLSSocket::socketWrapping(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& peerName, bool skipVerify,
    const std::string& fingerprintName, std::optional<std::vector<std::string>> alpn,
    bool echEnabled, const std::string&, const std::string&, const std::string& certificatePin) {
    (void)skipVerify;  // given again to the layer's connectTo
    const std::string shownPeer = QVLogManager::boundedString(peerName, 253);
    switch (qv_fingerprint_choice_for_name(fingerprintName)) {
        case QVuTLSFingerprintChoiceEmpty:
        case QVuTLSFingerprintChoiceNone:
            if (echEnabled)
                QVLOG(logSectionOfClass(), QVLogLevelWarning,
                      "uTLS: ECH requested for %s but no client fingerprint is set; ECH needs "
                      "this stack, so the server name goes out in the clear",
                      shownPeer.c_str());
            return nullptr;
        case QVuTLSFingerprintChoicePreset:
            if (echEnabled)
                QVLOG(logSectionOfClass(), QVLogLevelWarning,
                      "uTLS: ECH requested for %s but this TLS client has no ECH yet, so the "
                      "server name goes out in the clear",
                      shownPeer.c_str());
            return QVOSTLSSocket::create(std::move(socket),
                                         alpn.value_or(std::vector<std::string>()), certificatePin);
        default: {
            auto refusing = std::make_shared<RefusingSocket>(std::move(socket), fingerprintName);
            refusing->set_queue(QVQueueManager::getNewSerialQueue());
            return refusing;
        }
    }
}
