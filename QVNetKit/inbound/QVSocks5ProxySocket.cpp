#include "QVSocks5ProxySocket.h"

#include <arpa/inet.h>

#include <string_view>

#include "QVConnectSession.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVProxySocketRecord.h"
#include "QVUDPProxyServer.h"

namespace {

enum : uint8_t {
    kVersion = 5,
    kAuthVersion = 1,
    kMethodNone = 0x00,
    kMethodPassword = 0x02,
    kCommandConnect = 1,
    kCommandUDPAssociate = 3,
    kAddressIPv4 = 1,
    kAddressDomain = 3,
    kAddressIPv6 = 4,
};

const std::vector<uint8_t> kRefused{0x05, 0xFF};
const std::vector<uint8_t> kAuthFailed{0x01, 0xFF};
const std::vector<uint8_t> kAddressUnusable{0x05, 0x01};
// What one read of an association's control connection takes at most.
constexpr int64_t kDiscardChunk = 4096;
const std::vector<uint8_t> kConnectSuccess{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kConnectNotAllowed{0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

std::string text(const std::vector<uint8_t>& data, size_t from, size_t length) {
    return std::string(reinterpret_cast<const char*>(data.data()) + from, length);
}

}  // namespace

std::shared_ptr<QVSocks5ProxySocket> QVSocks5ProxySocket::create(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& serverHost, int64_t serverPort,
    std::shared_ptr<QVAuthArray> authArray, std::weak_ptr<QVUDPProxyServer> udpServer) {
    std::shared_ptr<QVSocks5ProxySocket> leg(
        new QVSocks5ProxySocket(std::move(socket), serverHost, serverPort, std::move(authArray)));
    leg->udpServer_ = std::move(udpServer);
    leg->record_->setType(QVProxySocketRecord::TypeSOCKS5);
    leg->_activateSocketDelegateAfterInitialization();
    return leg;
}

void QVSocks5ProxySocket::openSocket() {
    if (isCancelled()) return;
    expect(1, 2);
}

void QVSocks5ProxySocket::expect(uint64_t state, int64_t length) {
    readStatus_ = state;
    if (!isCancelled()) socket()->readDataToLength(length);
}

void QVSocks5ProxySocket::reply(std::vector<uint8_t> bytes) { writeToSocket(std::move(bytes)); }

// The client sees the reply, then the connection closes.
void QVSocks5ProxySocket::refuse(std::vector<uint8_t> bytes) {
    writeStatus_ = 4;
    writeToSocket(std::move(bytes));
}

void QVSocks5ProxySocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[REV] %zu bytes", data.size());
    if (readStatus_ == 12) {
        if (auto owner = delegate()) owner->didRead(std::move(data), this);
        return;
    }
    step(data);
}

void QVSocks5ProxySocket::step(const std::vector<uint8_t>& data) {
    switch (readStatus_.load()) {
        case 1:  // VER, NMETHODS
            if (data.size() != 2 || data[0] != kVersion || data[1] == 0) {
                disconnect();
                return;
            }
            expect(2, data[1]);
            return;
        case 2: {  // METHODS
            const bool credentials = authArray() != nullptr;
            const uint8_t wanted = credentials ? kMethodPassword : kMethodNone;
            bool acceptable = false;
            for (uint8_t method : data) acceptable = acceptable || method == wanted;
            if (!acceptable) {
                refuse(kRefused);
            } else if (credentials) {
                reply({kVersion, kMethodPassword});
                expect(3, 2);
            } else {
                reply({kVersion, kMethodNone});
                expect(6, 4);
            }
            return;
        }
        case 3:  // VER, ULEN
            if (data.size() != 2 || data[0] != kAuthVersion || data[1] == 0) {
                refuse(kAuthFailed);
                return;
            }
            userLength_ = data[1];
            expect(4, int64_t(userLength_) + 1);
            return;
        case 4: {  // UNAME, PLEN
            if (data.size() != userLength_ + 1) return disconnect();
            std::string user = text(data, 0, userLength_);
            // A name no credential carries is refused before the password.
            if (!qv::detail::isValidUTF8(user) || !authArray()->checkUsername(user)) {
                refuse(kAuthFailed);
                return;
            }
            tmpUsername_ = std::move(user);
            const uint8_t passwordLength = data.back();
            if (passwordLength == 0) {
                refuse(kAuthFailed);
                return;
            }
            expect(5, passwordLength);
            return;
        }
        case 5: {  // PASSWD
            std::string password = text(data, 0, data.size());
            if (!qv::detail::isValidUTF8(password) ||
                !authArray()->checkUsername(tmpUsername_, password)) {
                refuse(kAuthFailed);
                return;
            }
            reply({kAuthVersion, 0x00});
            expect(6, 4);
            return;
        }
        case 6:  // VER, CMD, RSV, ATYP
            if (data.size() != 4 || data[0] != kVersion ||
                (data[1] != kCommandConnect && data[1] != kCommandUDPAssociate)) {
                refuse(kRefused);
                return;
            }
            isUDPAssociate_ = data[1] == kCommandUDPAssociate;
            switch (data[3]) {
                case kAddressIPv4:
                    expect(7, 4);
                    return;
                case kAddressDomain:
                    expect(8, 1);
                    return;
                case kAddressIPv6:
                    expect(10, 16);
                    return;
                default:
                    disconnect();
                    return;
            }
        case 7:
            destinationHost_ = QVNetworkUtils::formatIPv4Data(data).value_or("");
            expect(11, 2);
            return;
        case 8:
            if (data.empty() || data[0] == 0) {
                refuse(kRefused);
                return;
            }
            expect(9, data[0]);
            return;
        case 9:
            destinationHost_ = text(data, 0, data.size());
            if (destinationHost_.empty() || !qv::detail::isValidUTF8(destinationHost_)) {
                refuse(kRefused);
                return;
            }
            expect(11, 2);
            return;
        case 10:
            destinationHost_ = QVNetworkUtils::formatIPv6Data(data).value_or("");
            expect(11, 2);
            return;
        case 11:
            if (data.size() != 2) return disconnect();
            if (isUDPAssociate_) {
                answerAssociation();
                return;
            }
            reportRequest(int64_t(data[0]) << 8 | data[1]);
            return;
        case 13:
            // The association's control connection carries nothing more; a
            // read stays pending so that its end is seen, and what arrives
            // is dropped.
            if (!isCancelled()) socket()->readDataToMaxLength(kDiscardChunk);
            return;
        default:
            return;
    }
}

void QVSocks5ProxySocket::reportRequest(int64_t port) {
    destinationPort_ = port;
    readStatus_ = 12;
    resolveLocalProcessInfoIfNeeded();
    auto request = std::make_shared<QVConnectSession>();
    request->transport = 1;
    request->inboundType = "SOCKS5";
    request->inboundUser = tmpUsername_;
    request->proxy_port = socket()->proxyPort();
    request->processName = record_->processName();
    request->processPath = record_->processPath();
    request->src_ip = socket()->sourceIPAddress().value_or("");
    request->src_port = socket()->sourcePort();
    request->setHost(destinationHost_);
    request->port = destinationPort_;
    request->oriIsIP = QVNetworkUtils::isIP(destinationHost_);
    request->dnsRecordType = QVNetworkUtils::dnsRecordTypeForAddress(destinationHost_).value_or("");
    setSession(request);
    record_->setPath(QVNetworkUtils::ipFormat(destinationHost_) + ":" +
                     std::to_string(destinationPort_));
    record_->setHost(destinationHost_);
    record_->setPort(destinationPort_);
    if (auto owner = delegate()) owner->didReceive(request, this);
}

// The requested address and port are not used: clients differ on what
// they put there (their own source, or their first target).
void QVSocks5ProxySocket::answerAssociation() {
    auto server = udpServer_.lock();
    const int64_t udpPort = server ? server->boundPort() : -1;
    if (!server || !server->isRunning() || udpPort <= 0) {
        refuse(kRefused);
        return;
    }
    writeStatus_ = 1;
    auto unmapped = [](std::string address) {
        if (address.size() > 7 &&
            (address.starts_with("::ffff:") || address.starts_with("::FFFF:")) &&
            QVNetworkUtils::isIPv4(std::string_view(address).substr(7)))
            address.erase(0, 7);
        return address;
    };
    std::string address = unmapped(socket()->proxyIPAddress().value_or(""));
    if (!QVNetworkUtils::isIPv4(address) && !QVNetworkUtils::isIPv6(address)) {
        address = QVNetworkUtils::isIPv6(unmapped(socket()->sourceIPAddress().value_or("")))
                      ? "::"
                      : "0.0.0.0";
    }
    const bool ipv6 = QVNetworkUtils::isIPv6(address);
    std::vector<uint8_t> answer{0x05, 0x00, 0x00, static_cast<uint8_t>(ipv6 ? 4 : 1)};
    uint8_t raw[16];
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), raw) != 1) {
        refuse(kAddressUnusable);
        return;
    }
    answer.insert(answer.end(), raw, raw + (ipv6 ? 16 : 4));
    // The relay's own port: the listener's unless the TCP side moved on a
    // conflict, or the system chose both.
    answer.push_back(static_cast<uint8_t>(udpPort >> 8));
    answer.push_back(static_cast<uint8_t>(udpPort & 0xFF));
    {
        std::lock_guard lock(associationLock_);
        association_ = server->openAssociation(socket()->sourceIPAddress().value_or(""));
    }
    readStatus_ = 13;
    reply(std::move(answer));
    socket()->readDataToMaxLength(kDiscardChunk);
}

void QVSocks5ProxySocket::endAssociation() {
    std::shared_ptr<void> ended;
    std::lock_guard lock(associationLock_);
    ended = std::move(association_);
}

void QVSocks5ProxySocket::didDisconnectWith(QVTCPSocketProtocol* socket,
                                            const std::optional<QVError>& error) {
    endAssociation();
    QVProxySocket::didDisconnectWith(socket, error);
}

void QVSocks5ProxySocket::disconnect() {
    endAssociation();
    QVProxySocket::disconnect();
}

void QVSocks5ProxySocket::forceDisconnect() {
    endAssociation();
    QVProxySocket::forceDisconnect();
}

void QVSocks5ProxySocket::respondTo() {
    if (isCancelled()) return;
    writeStatus_ = 2;
    writeToSocket(kConnectSuccess);
}

void QVSocks5ProxySocket::refuseLoop() {
    if (isCancelled() || writeStatus_ != 0) return;
    refuse(kConnectNotAllowed);
}

void QVSocks5ProxySocket::write(std::vector<uint8_t> data) {
    if (writeStatus_ == 3 && !data.empty()) record_->setHasReceive(true);
    QVProxySocket::write(std::move(data));
}

void QVSocks5ProxySocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    switch (writeStatus_.load()) {
        case 1:
            if (auto owner = delegate()) owner->didForwardUDPFrom(this);
            return;
        case 2:
            writeStatus_ = 3;
            if (auto owner = delegate()) owner->didBecomeReadyToForwardWith(this);
            return;
        case 3:
            if (auto owner = delegate()) owner->didWrite(nullptr, this);
            return;
        case 4:
            writeStatus_ = 5;
            disconnect();
            return;
        default:
            return;
    }
}
