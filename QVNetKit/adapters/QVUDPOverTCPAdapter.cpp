#include "QVUDPOverTCPAdapter.h"

#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVNetworkUtils.h"

namespace {

int64_t normalisedVersion(int64_t version) { return version == 1 ? 1 : 2; }

std::vector<uint8_t> addressOf(const std::string& host, int64_t port, bool socks5Form) {
    if (port < 0 || port > 65535) return {};
    return socks5Form ? QVNetworkUtils::SOCKS5PacketHeaderHost(host, uint16_t(port))
                      : QVNetworkUtils::UoTPacketHeaderHost(host, uint16_t(port));
}

}  // namespace

std::shared_ptr<QVUDPOverTCPAdapter> QVUDPOverTCPAdapter::initWithVersion(
    int64_t version, StreamProvider streamProvider) {
    version = normalisedVersion(version);
    return make<QVUDPOverTCPAdapter>("uot-v" + std::to_string(version), version,
                                     std::move(streamProvider));
}

QVUDPOverTCPAdapter::QVUDPOverTCPAdapter(int64_t version, StreamProvider streamProvider)
    : version_(normalisedVersion(version)), streamProvider_(std::move(streamProvider)) {}

std::string QVUDPOverTCPAdapter::magicHostForVersion(int64_t version) {
    return version == 1 ? kMagicHostV1 : kMagicHostV2;
}

std::optional<std::vector<uint8_t>> QVUDPOverTCPAdapter::requestForHost(const std::string& host,
                                                                        int64_t port) {
    auto address = addressOf(host, port, true);
    if (address.empty()) return std::nullopt;
    address.insert(address.begin(), 0x01);
    return address;
}

std::optional<std::vector<uint8_t>> QVUDPOverTCPAdapter::frameDatagram(
    std::span<const uint8_t> datagram, int64_t version, const std::string& host, int64_t port) {
    if (datagram.size() > kMaximumDatagramLength) return std::nullopt;
    std::vector<uint8_t> out;
    if (version == 1) {
        out = addressOf(host, port, false);
        if (out.empty()) return std::nullopt;
    }
    out.reserve(out.size() + 2 + datagram.size());
    out.push_back(uint8_t(datagram.size() >> 8));
    out.push_back(uint8_t(datagram.size()));
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

std::vector<std::vector<uint8_t>> QVUDPOverTCPAdapter::datagramsFromBuffer(
    std::vector<uint8_t>& buffer, int64_t version, bool& malformed) {
    std::vector<std::vector<uint8_t>> datagrams;
    size_t offset = 0;
    while (offset < buffer.size()) {
        size_t at = offset;
        const size_t left = buffer.size() - offset;
        if (version == 1) {
            size_t address = 0;
            switch (buffer[at]) {
                case 0:
                    address = 1 + 4 + 2;
                    break;
                case 1:
                    address = 1 + 16 + 2;
                    break;
                case 2:
                    if (left < 2) break;
                    address = 1 + 1 + size_t(buffer[at + 1]) + 2;
                    break;
                default:
                    malformed = true;
                    break;
            }
            if (malformed || address == 0 || left < address) break;
            at += address;
        }
        if (buffer.size() - at < 2) break;
        const size_t length = size_t(buffer[at] << 8 | buffer[at + 1]);
        if (buffer.size() - at - 2 < length) break;
        datagrams.emplace_back(buffer.begin() + ptrdiff_t(at + 2),
                               buffer.begin() + ptrdiff_t(at + 2 + length));
        offset = at + 2 + length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + ptrdiff_t(offset));
    return datagrams;
}

std::shared_ptr<QVAdapterSocket> QVUDPOverTCPAdapter::newStreamSocketForHost(
    const std::string& host, int64_t port) {
    // A destination the address forms cannot carry never gets a stream.
    if (!streamProvider_ || addressOf(host, port, true).empty()) return nullptr;
    return streamProvider_(host, port);
}

std::optional<std::vector<uint8_t>> QVUDPOverTCPAdapter::framedDatagram(
    std::span<const uint8_t> datagram, const std::string& host, int64_t port) {
    return frameDatagram(datagram, version_, host, port);
}

std::shared_ptr<QVConnectSession> QVUDPOverTCPAdapter::streamSessionForHost(const std::string&,
                                                                            int64_t) {
    auto session = std::make_shared<QVConnectSession>();
    session->setHost(magicHostForVersion(version_));
    session->port = 0;
    session->transport = 1;
    session->oriIsIP = false;
    return session;
}

std::optional<std::vector<uint8_t>> QVUDPOverTCPAdapter::streamPreambleForHost(
    const std::string& host, int64_t port) {
    if (version_ == 1) return std::nullopt;
    return requestForHost(host, port);
}

std::vector<std::vector<uint8_t>> QVUDPOverTCPAdapter::datagramsFromReplyBuffer(
    std::vector<uint8_t>& buffer, bool& malformed) {
    return datagramsFromBuffer(buffer, version_, malformed);
}
