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

// Reply codes of a refused request (RFC 1928 section 6).
enum : uint8_t {
    kReplyGeneralFailure = 0x01,
    kReplyNetworkUnreachable = 0x03,
    kReplyHostUnreachable = 0x04,
    kReplyConnectionRefused = 0x05,
    kReplyTTLExpired = 0x06,
    kReplyCommandNotSupported = 0x07,
    kReplyAddressTypeNotSupported = 0x08,
};

const std::vector<uint8_t> kNoAcceptableMethod{0x05, 0xFF};
const std::vector<uint8_t> kAuthFailed{0x01, 0xFF};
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

// A refused request gets a whole reply, with an empty IPv4 address as its
// bound address, before the close.
void QVSocks5ProxySocket::refuseRequest(uint8_t code) {
    refuse({kVersion, code, 0x00, kAddressIPv4, 0, 0, 0, 0, 0, 0});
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
                refuse(kNoAcceptableMethod);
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
            if (data.size() != 2 || data[0] != kAuthVersion) {
                refuse(kAuthFailed);
                return;
            }
            // Even an empty name is read to its password: every login is
            // answered at the same point, so that the answer never tells
            // whether a name exists.
            userLength_ = data[1];
            expect(4, int64_t(userLength_) + 1);
            return;
        case 4: {  // UNAME, PLEN
            if (data.size() != userLength_ + 1) return disconnect();
            tmpUsername_ = text(data, 0, userLength_);
            const uint8_t passwordLength = data.back();
            if (passwordLength == 0) {
                checkLogin({});
                return;
            }
            expect(5, passwordLength);
            return;
        }
        case 5:  // PASSWD
            checkLogin(text(data, 0, data.size()));
            return;
        case 6:  // VER, CMD, RSV, ATYP
            if (data.size() != 4 || data[0] != kVersion) {
                refuseRequest(kReplyGeneralFailure);
                return;
            }
            // The command is judged once the whole request is read.
            command_ = data[1];
            isUDPAssociate_ = command_ == kCommandUDPAssociate;
            destinationHost_.clear();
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
                    // Its length is unknown, so nothing more can be read.
                    refuseRequest(kReplyAddressTypeNotSupported);
                    return;
            }
        case 7:
            destinationHost_ = QVNetworkUtils::formatIPv4Data(data).value_or("");
            expect(11, 2);
            return;
        case 8:
            if (data.size() != 1) return disconnect();
            // An empty name is refused after the port.
            if (data[0] == 0) {
                expect(11, 2);
                return;
            }
            expect(9, data[0]);
            return;
        case 9:
            destinationHost_ = text(data, 0, data.size());
            expect(11, 2);
            return;
        case 10:
            destinationHost_ = QVNetworkUtils::formatIPv6Data(data).value_or("");
            expect(11, 2);
            return;
        case 11:
            if (data.size() != 2) return disconnect();
            if (command_ != kCommandConnect && command_ != kCommandUDPAssociate) {
                refuseRequest(kReplyCommandNotSupported);
                return;
            }
            if (destinationHost_.empty() || !qv::detail::isValidUTF8(destinationHost_)) {
                refuseRequest(kReplyGeneralFailure);
                return;
            }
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

// The name and password are checked together, in constant time, whatever
// is wrong with either; an empty field (RFC 1929 allows none) never passes.
void QVSocks5ProxySocket::checkLogin(const std::string& password) {
    const bool known = authArray()->checkUsername(tmpUsername_, password);
    const bool wellFormed = !tmpUsername_.empty() && !password.empty() &&
                            qv::detail::isValidUTF8(tmpUsername_) &&
                            qv::detail::isValidUTF8(password);
    if (!known || !wellFormed) {
        tmpUsername_.clear();
        refuse(kAuthFailed);
        return;
    }
    reply({kAuthVersion, 0x00});
    expect(6, 4);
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
        refuseRequest(kReplyGeneralFailure);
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
        refuseRequest(kReplyGeneralFailure);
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

void QVSocks5ProxySocket::abortWithReset() {
    endAssociation();
    QVProxySocket::abortWithReset();
}

void QVSocks5ProxySocket::respondTo() {
    if (isCancelled()) return;
    // A failure answered first keeps its reply: the client hears one.
    uint64_t expected = 0;
    if (!writeStatus_.compare_exchange_strong(expected, 2)) return;
    writeToSocket(kConnectSuccess);
}

uint8_t QVSocks5ProxySocket::replyCodeFor(const QVUpstreamFailure& failure) {
    if (failure.socks5Reply > 0 && failure.socks5Reply < 0x09) return failure.socks5Reply;
    switch (failure.kind) {
        case QVUpstreamFailure::Kind::NetworkUnreachable:
            return kReplyNetworkUnreachable;
        case QVUpstreamFailure::Kind::HostUnreachable:
            return kReplyHostUnreachable;
        case QVUpstreamFailure::Kind::Refused:
            return kReplyConnectionRefused;
        case QVUpstreamFailure::Kind::TimedOut:
            return kReplyTTLExpired;
        default:
            return kReplyGeneralFailure;
    }
}

// The reply must stand where the success reply would have: only while the
// request waits for its answer.
bool QVSocks5ProxySocket::answerUpstreamFailure(const QVUpstreamFailure& failure) {
    if (isCancelled() || readStatus_ != 12 || isUDPAssociate_) return false;
    uint64_t expected = 0;
    if (!writeStatus_.compare_exchange_strong(expected, 4)) return false;
    writeToSocket({kVersion, replyCodeFor(failure), 0x00, kAddressIPv4, 0, 0, 0, 0, 0, 0});
    return true;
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
