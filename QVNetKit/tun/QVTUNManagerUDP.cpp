#include "QVTUNManagerUDP.h"

#include <memory>
#include <mutex>
#include <optional>

#include "QVDNSManager.h"
#include "QVFakeDNSManager.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVStringExtensions.h"
#include "QVTUNManager.h"
#include "QVUDPTunnelManager.h"

namespace {

// The TUN interface's own address: datagrams to it are meant for services on
// the machine's loopback.
constexpr const char* kTUNGateway = "198.18.0.1";

void send(std::vector<std::vector<uint8_t>> packets, int family) {
    if (packets.empty()) return;
    auto& tun = QVTUNManager::sharedInstance();
    if (packets.size() == 1) {
        tun.sendDataToTUN(packets.front(), family);
        return;
    }
    const std::vector<int> families(packets.size(), family);
    tun.sendDatasToTUN(packets, families);
}

int familyOf(const QVTUNBAddr& endpoint) {
    return endpoint.kind == QVTUNBAddr::kIPv6 ? QVTUNManager::kFamilyIPv6
                                              : QVTUNManager::kFamilyIPv4;
}

// The answer to a DNS query goes back from the address and port the
// application asked to the application, on the UDP queue.
std::function<void(std::vector<uint8_t>)> answerTo(const QVTUNBAddr& application,
                                                   const QVTUNBAddr& server) {
    return [application, server](std::vector<uint8_t> answer) {
        QVTUNManager::udpQueueForTesting()->async(
            [application, server, answer = std::move(answer)] {
                send(QVTUNUDPPacket::build(answer, application, server), familyOf(application));
            });
    };
}

// The relay hands replies for TUN flows to its delegate, held weakly: this
// one lives as long as the process.
class RelayReceiver final : public QVUDPTunnelManagerDelegate {
public:
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort) override {
        QVTUNUDP::didReceiveData(data, fromHost, fromPort, toHost, toPort);
    }
};

const std::shared_ptr<RelayReceiver>& relayReceiver() {
    static const auto* receiver = new std::shared_ptr<RelayReceiver>(new RelayReceiver());
    return *receiver;
}

// Two host texts of different families: exactly one of them has a ":".
bool mixedFamilies(const std::string& a, const std::string& b) {
    return (a.find(':') == std::string::npos) != (b.find(':') == std::string::npos);
}

void sendICMPError(const std::string& clientHost, int64_t clientPort, const std::string& destHost,
                   int64_t destPort, int64_t mtu) {
    if (clientHost.empty() || destHost.empty() || mixedFamilies(clientHost, destHost)) return;
    const int32_t kind =
        clientHost.find(':') == std::string::npos ? QVTUNBAddr::kIPv4 : QVTUNBAddr::kIPv6;
    const auto client = QVTUNBAddr::make(kind, clientHost, clientPort);
    const auto destination = QVTUNBAddr::make(kind, destHost, destPort);
    if (!client || !destination) return;
    auto packet = QVTUNUDPPacket::buildICMPError(*client, *destination, mtu);
    if (packet.empty()) return;
    QVTUNManager::sharedInstance().sendDataToTUN(packet, familyOf(*client));
}

}  // namespace

bool QVTUNUDP::receivePacket(std::span<const uint8_t> packet) {
    const auto datagram = QVTUNUDPPacket::parse(packet);
    if (!datagram) return false;
    processUDPData(datagram->payload, datagram->from, datagram->to);
    return true;
}

void QVTUNUDP::processUDPData(std::span<const uint8_t> payload, const QVTUNBAddr& from,
                              const QVTUNBAddr& to) {
    const std::string source = from.host().value_or("");
    const std::string destination = to.host().value_or("");
    const int64_t sourcePort = from.hostPort();
    const int64_t destinationPort = to.hostPort();
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace,
          "New UDP recv source=%s:%ld destination=%s:%ld length=%lu", source.c_str(),
          long(sourcePort), destination.c_str(), long(destinationPort),
          static_cast<unsigned long>(payload.size()));

    auto& fake = QVFakeDNSManager::sharedInstance();
    const bool hijacked = fake.needFakeDNS(destination, destinationPort);
    if (hijacked && fake.fakeDNSQueryData(payload, answerTo(from, to))) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelTrace,
              "Receive fake DNS request source=%s:%ld destination=%s:%ld", source.c_str(),
              long(sourcePort), destination.c_str(), long(destinationPort));
        return;
    }
    // What the fake DNS leaves (always-real names, other types) is asked of
    // the engine's resolver when it was sent to one of the TUN's own DNS
    // addresses, or when it is a service-binding query to a hijacked server.
    if (QVFakeDNSManager::toLocalDNS(destination, destinationPort) ||
        (hijacked && QVFakeDNSManager::isServiceBindingQuery(payload))) {
        QVDNSManager::sharedInstance().queryDNSRequestData(payload, source, sourcePort,
                                                           answerTo(from, to));
        return;
    }
    auto& relay = *QVUDPTunnelManager::sharedInstance();
    std::vector<uint8_t> data(payload.begin(), payload.end());
    if (destination == kTUNGateway) {
        relay.writeData(std::move(data), source, sourcePort, "127.0.0.1", destinationPort);
        return;
    }
    if (QVNetworkUtils::isTUNIP(destination)) {
        const auto domain = fake.domainOfFakeIP(destination);
        if (!domain) {
            QVLOG(QVLogSectionTUNServer, QVLogLevelWarning,
                  "[UDP]Unregistered host received dst=%s",
                  QVLogManager::boundedString(destination, 253).c_str());
            return;
        }
        relay.writeDataToDomain(std::move(data), source, sourcePort, *domain, destinationPort,
                                destination);
        return;
    }
    relay.writeData(std::move(data), source, sourcePort, destination, destinationPort);
}

void QVTUNUDP::didReceiveData(std::span<const uint8_t> data, const std::string& fromHost,
                              int64_t fromPort, const std::string& toHost, int64_t toPort) {
    if (toHost.empty()) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelWarning,
              "[UDP]Reply has no destination address, dropped src=%s:%ld",
              QVLogManager::boundedString(fromHost, 253).c_str(), long(fromPort));
        return;
    }
    // The application sees the reply come from the address it sent to.
    std::string source = QVFakeDNSManager::sharedInstance().getFakeIPForRealIP(fromHost);
    if (source.empty()) source = fromHost;
    int32_t kind;
    if (isValidIPv4Address(source)) {
        kind = QVTUNBAddr::kIPv4;
    } else if (isValidIPv6Address(source)) {
        kind = QVTUNBAddr::kIPv6;
    } else {
        QVLOG(QVLogSectionTUNServer, QVLogLevelWarning, "UDP reply has invalid source address: %s",
              QVLogManager::boundedString(source, 253).c_str());
        return;
    }
    const auto from = QVTUNBAddr::make(kind, source, fromPort);
    const auto to = QVTUNBAddr::make(kind, toHost, toPort);
    if (!from || !to) return;
    send(QVTUNUDPPacket::build(data, *to, *from), familyOf(*to));
}

void QVTUNUDP::rejectFlow(const std::string& clientHost, int64_t clientPort,
                          const std::string& destHost, int64_t destPort) {
    QVTUNManager::udpQueueForTesting()->async([=] {
        sendICMPError(clientHost, clientPort, destHost, destPort, 0);
    });
}

void QVTUNUDP::sendUDPPacketTooBig(const std::string& clientHost, int64_t clientPort,
                                   const std::string& destHost, int64_t destPort, int64_t mtu) {
    if (mtu <= 0) return;
    sendICMPError(clientHost, clientPort, destHost, destPort, mtu);
}

void QVTUNUDP::start() {
    auto& relay = *QVUDPTunnelManager::sharedInstance();
    relay.setDelegate(relayReceiver());
    relay.setUdpRejectHandler(&QVTUNUDP::rejectFlow);
}

void QVTUNUDP::stop() { QVUDPTunnelManager::sharedInstance()->setUdpRejectHandler(nullptr); }
