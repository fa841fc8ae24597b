#include "QVShadowTLSSocket.h"

#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVTLS13HandshakeEngine.h"

// The protocol follows; this first form only connects the pieces.

std::shared_ptr<QVShadowTLSSocket> QVShadowTLSSocket::initWithSocket(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& password,
    const std::string& serverName, const std::string& fingerprint, bool skipVerify) {
    std::shared_ptr<QVShadowTLSSocket> self(
        new QVShadowTLSSocket(std::move(socket), password, serverName, fingerprint, skipVerify));
    if (auto below = self->socket()) below->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(self));
    return self;
}

QVShadowTLSSocket::QVShadowTLSSocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                                     std::string password, std::string serverName,
                                     std::string fingerprint, bool skipVerify)
    : QVLayeredSocket(std::move(socket)),
      serverName_(std::move(serverName)),
      password_(std::move(password)),
      fingerprint_(std::move(fingerprint)),
      skipVerify_(skipVerify),
      processQueue_(QVQueueManager::getNewSerialQueue()) {}

QVShadowTLSSocket::~QVShadowTLSSocket() = default;

int64_t QVShadowTLSSocket::logSection() { return QVLogSectionTLSOS; }

std::optional<QVShadowTLSSocket::Bytes> QVShadowTLSSocket::tagClientHello(const std::string&,
                                                                          const Bytes&, size_t) {
    return std::nullopt;
}

void QVShadowTLSSocket::connectTo(const std::string&, int64_t, bool, const std::string&, bool,
                                  bool) {}
void QVShadowTLSSocket::disconnect() {}
void QVShadowTLSSocket::forceDisconnect() {}
void QVShadowTLSSocket::write(std::span<const uint8_t>) {}
void QVShadowTLSSocket::write(std::span<const uint8_t>, int64_t) {}
void QVShadowTLSSocket::readData() {}
void QVShadowTLSSocket::readDataToLength(int64_t) {}
void QVShadowTLSSocket::readDataToData(std::span<const uint8_t>) {}
void QVShadowTLSSocket::readDataToMaxLength(int64_t) {}
bool QVShadowTLSSocket::isConnected() const { return false; }
void QVShadowTLSSocket::setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    setSocketBelow(std::move(socket));
}
std::optional<QVError> QVShadowTLSSocket::failureError() const { return std::nullopt; }
void QVShadowTLSSocket::setFailureError(std::optional<QVError>) {}
bool QVShadowTLSSocket::shadowTLSVerified() const { return false; }
std::vector<QVShadowTLSSocket::Bytes> QVShadowTLSSocket::peerCertificateChainDER() const {
    return {};
}
void QVShadowTLSSocket::didConnectWith(QVTCPSocketProtocol*) {}
void QVShadowTLSSocket::didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) {}
void QVShadowTLSSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {}
void QVShadowTLSSocket::didWriteTag(int64_t, QVTCPSocketProtocol*) {}
void QVShadowTLSSocket::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) {}
