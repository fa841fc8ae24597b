#include "QVVMessUDPAdapter.h"

#include "QVVMessAdapterFactory.h"

std::shared_ptr<QVVMessUDPAdapter> QVVMessUDPAdapter::initWithFactory(
    std::weak_ptr<QVVMessAdapterFactory> factory) {
    return make<QVVMessUDPAdapter>(kLabel, std::move(factory));
}

std::optional<std::vector<uint8_t>> QVVMessUDPAdapter::framedDatagram(
    std::span<const uint8_t> datagram, const std::string& host, int64_t port) {
    if (datagram.size() > QVVMessProcessor::kMaximumChunkPayload) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "VMess UDP datagram of %zu bytes to %s:%ld exceeds one chunk and was dropped",
                     datagram.size(), QVLogManager::boundedString(host, 253).c_str(), long(port));
        return std::nullopt;
    }
    return QVStreamUDPAdapter::framedDatagram(datagram, host, port);
}
