#include "QVICMPManager.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QVDNSManager.h"
#include "QVEngineFacts.h"
#include "QVFakeDNSManager.h"
#include "QVICMPSocket.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVTUNManager.h"

namespace {

constexpr uint8_t kProtocolICMP = 1;
constexpr uint8_t kNextHeaderICMPv6 = 58;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequestV6 = 128;
constexpr uint8_t kEchoReplyV6 = 129;
constexpr uint8_t kReplyHopLimit = 64;
// What the re-sent messages leave with, so that they are told apart from the
// machine's own (64) by whoever looks.
constexpr int kResendHopLimit = 49;
constexpr size_t kLoggedDestination = 253;
// Record types of the resolver: IPv4 only, IPv6 only.
constexpr uint64_t kRecordIPv4 = 2;
constexpr uint64_t kRecordIPv6 = 3;

void put16(uint8_t* p, uint16_t value) {
    p[0] = uint8_t(value >> 8);
    p[1] = uint8_t(value);
}

std::string cut(const std::string& text) { return text.substr(0, kLoggedDestination); }

}  // namespace

QVICMPManager& QVICMPManager::sharedInstance() {
    static QVICMPManager* instance = new QVICMPManager();
    return *instance;
}

QVICMPManager::QVICMPManager() {
    queryQueue_ = QVQueueManager::createQueueWithLabel("QV.ICMP.queryQueue");
    initSocket();
}

// ---- Local echo replies ----------------------------------------------------------

std::optional<std::vector<uint8_t>> QVICMPManager::echoReplyForRequestData(
    std::span<const uint8_t> packet) {
    if (packet.size() < 28) return std::nullopt;
    std::vector<uint8_t> reply(packet.begin(), packet.end());
    uint8_t* p = reply.data();
    if ((p[0] >> 4) == 6) {
        if (reply.size() < 48 || p[6] != kNextHeaderICMPv6 || p[40] != kEchoRequestV6)
            return std::nullopt;
        std::swap_ranges(p + 8, p + 24, p + 24);
        p[7] = kReplyHopLimit;
        p[40] = kEchoReplyV6;
        put16(p + 42, 0);
        // The pseudo-header: both addresses, the upper-layer length, the
        // next header.
        const uint32_t upper = uint32_t(reply.size() - 40);
        const uint8_t lengths[8] = {uint8_t(upper >> 24),
                                    uint8_t(upper >> 16),
                                    uint8_t(upper >> 8),
                                    uint8_t(upper),
                                    0,
                                    0,
                                    0,
                                    kNextHeaderICMPv6};
        uint32_t sum = qv::icmp::partialSum({p + 8, 32});
        sum = qv::icmp::partialSum(lengths, sum);
        put16(p + 42, qv::icmp::checksum({p + 40, reply.size() - 40}, sum));
        return reply;
    }
    const size_t headerLength = size_t(p[0] & 0x0F) * 4;
    if (headerLength < 20 || reply.size() < headerLength + 8 || p[9] != kProtocolICMP ||
        p[headerLength] != kEchoRequest)
        return std::nullopt;
    std::swap_ranges(p + 12, p + 16, p + 16);
    p[8] = kReplyHopLimit;
    put16(p + 10, 0);
    put16(p + 10, qv::icmp::checksum({p, headerLength}));
    p[headerLength] = kEchoReply;
    put16(p + headerLength + 2, 0);
    put16(p + headerLength + 2,
          qv::icmp::checksum({p + headerLength, reply.size() - headerLength}));
    return reply;
}

// ---- Intake ------------------------------------------------------------------------

bool QVICMPManager::checkAndRevceiveData(std::span<const uint8_t> data) {
    if (!pingSupport()) return false;
    auto packet = QVICMPPacket::initWithData(data);
    if (!packet) return false;
    const bool echoRequest =
        packet->type == (packet->IPv6 ? int64_t(kEchoRequestV6) : int64_t(kEchoRequest));
    if (icmpAutoReply() && echoRequest) {
        auto reply = echoReplyForRequestData(data);
        if (reply && !reply->empty()) {
            QVTUNManager::sharedInstance().sendDataToTUN(
                *reply, packet->IPv6 ? QVTUNManager::kFamilyIPv6 : QVTUNManager::kFamilyIPv4);
            return true;
        }
    }
    // The manager lives for the process: the block may hold it plainly.
    queryQueue_->async([this, packet = std::move(*packet)] { queryWithPacket(packet); });
    return true;
}

// ---- Re-sending --------------------------------------------------------------------

void QVICMPManager::queryWithPacket(const QVICMPPacket& packet) {
    ensureBoundToPhysicalInterface();
    const std::vector<uint8_t> message = packet.ICMPData();
    const bool IPv6 = packet.IPv6;
    if (!isTUNIPData(packet.getDestIPdata(), IPv6)) {
        send(message, sockaddrFromIPData(packet.getDestIPdata(), IPv6), IPv6, packet.destination);
        return;
    }
    // A fake address stands for a name: the message goes to the name's real
    // address.
    auto domain = QVFakeDNSManager::sharedInstance().domainOfFakeIP(packet.destination);
    if (!domain) {
        QVLOG(QVLogSectionICMP, QVLogLevelWarning, "Unregistered host received dst=%s",
              cut(packet.destination).c_str());
        QVLOG(QVLogSectionICMP, QVLogLevelTrace, "Unregister host received: %s",
              packet.destination.c_str());
        return;
    }
    QVDNSManager::sharedInstance().queryIPsForDomain(
        *domain, IPv6 ? kRecordIPv6 : kRecordIPv4,
        [this, message, IPv6](bool success, bool, std::vector<std::string> addresses,
                              QVDNSUsedAddressReporter reporter) {
            if (!success || addresses.empty()) return;
            if (reporter) reporter(addresses.front());
            send(message, sockaddrFromIPString(addresses.front(), IPv6), IPv6, addresses.front());
        });
}

void QVICMPManager::send(const std::vector<uint8_t>& message,
                         const std::optional<std::vector<uint8_t>>& address, bool IPv6,
                         const std::string& destination) {
    if (!address) return;
    {
        std::lock_guard lock(senderMutex_);
        if (sender_) {
            sender_(message, *address, IPv6);
            return;
        }
    }
    const ssize_t sent =
        ::sendto(IPv6 ? socket6_ : socket_, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(address->data()), socklen_t(address->size()));
    if (sent < 0)
        QVLOG(QVLogSectionICMP, QVLogLevelWarning, "ICMP send failed dst=%s",
              cut(destination).c_str());
}

void QVICMPManager::setSenderForTesting(Sender sender) {
    std::lock_guard lock(senderMutex_);
    sender_ = std::move(sender);
}

// ---- Addresses -----------------------------------------------------------------------

bool QVICMPManager::isTUNIPData(std::span<const uint8_t> address, bool IPv6) {
    if (IPv6) return address.size() >= 16 && address[0] == 0xFD && address[1] < 64;
    return address.size() >= 4 && address[0] == 198 && (address[1] == 18 || address[1] == 19);
}

std::optional<std::vector<uint8_t>> QVICMPManager::sockaddrFromIPData(
    std::span<const uint8_t> address, bool IPv6) {
    if (IPv6) {
        if (address.size() < 16) return std::nullopt;
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        std::memcpy(&a.sin6_addr, address.data(), 16);
        auto bytes = reinterpret_cast<const uint8_t*>(&a);
        return std::vector<uint8_t>(bytes, bytes + sizeof a);
    }
    if (address.size() < 4) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, address.data(), 4);
    auto bytes = reinterpret_cast<const uint8_t*>(&a);
    return std::vector<uint8_t>(bytes, bytes + sizeof a);
}

std::optional<std::vector<uint8_t>> QVICMPManager::sockaddrFromIPString(const std::string& address,
                                                                        bool IPv6) {
    if (IPv6) {
        uint8_t bytes[16];
        uint32_t scope = 0;
        if (!QVNetworkUtils::parseIPv6Host(address, bytes, &scope)) return std::nullopt;
        auto out = sockaddrFromIPData(bytes, true);
        reinterpret_cast<sockaddr_in6*>(out->data())->sin6_scope_id = scope;
        return out;
    }
    auto bytes = QVNetworkUtils::dataOfIPv4(address);
    if (!bytes) return std::nullopt;
    return sockaddrFromIPData(*bytes, false);
}

// ---- Sockets -----------------------------------------------------------------------------

// Non-blocking from the start: a full send buffer drops the message rather
// than stall the query queue. Datagram sockets raise no SIGPIPE; the writes
// pass MSG_NOSIGNAL all the same.
void QVICMPManager::initSocket() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = qv::icmp::openSocket(AF_INET, false);
    if (socket_ >= 0) {
        ::setsockopt(socket_, IPPROTO_IP, IP_TTL, &kResendHopLimit, sizeof kResendHopLimit);
    }
    if (socket6_ >= 0) ::close(socket6_);
    socket6_ = qv::icmp::openSocket(AF_INET6, false);
    if (socket6_ >= 0) {
        ::setsockopt(socket6_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &kResendHopLimit,
                     sizeof kResendHopLimit);
    }
}

void QVICMPManager::ensureBoundToPhysicalInterface() {
    uint32_t index4 = 0, index6 = 0;
    QVEngineFacts::current().physicalEgressIndexes(&index4, &index6);
    const uint32_t choice4 = index4 ? index4 : index6;
    const uint32_t choice6 = index6 ? index6 : index4;
    if (choice4 == 0 || (choice4 == boundInterfaceIndex4_ && choice6 == boundInterfaceIndex6_))
        return;
    int result4 = 0, result6 = 0, error = 0;
    if (socket_ >= 0) {
        result4 = qv::icmp::pinToInterface(socket_, AF_INET, choice4);
        if (result4) error = result4;
    }
    if (socket6_ >= 0) {
        result6 = qv::icmp::pinToInterface(socket6_, AF_INET6, choice6);
        if (result6) error = result6;
    }
    if (result4 == 0 && result6 == 0) {
        boundInterfaceIndex4_ = choice4;
        boundInterfaceIndex6_ = choice6;
        return;
    }
    QVLOG(QVLogSectionICMP, QVLogLevelWarning,
          "ICMP BOUND_IF(v4=%u v6=%u) failed v4=%d v6=%d errno=%d", choice4, choice6,
          result4 ? -1 : 0, result6 ? -1 : 0, error);
}
