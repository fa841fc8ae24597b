#pragma once
// The UDP side of a VMess policy: one VMess stream per UDP flow, opened with
// the UDP command for the flow's destination; each datagram travels as one
// chunk and each response chunk is one reply.

#include "QVStreamUDPAdapter.h"

class QVVMessAdapterFactory;

class QVVMessUDPAdapter : public QVFactoryStreamUDPAdapter<QVVMessAdapterFactory> {
public:
    static constexpr const char* kLabel = "vmess-udp";

    static std::shared_ptr<QVVMessUDPAdapter> initWithFactory(
        std::weak_ptr<QVVMessAdapterFactory> factory);
    using QVFactoryStreamUDPAdapter::QVFactoryStreamUDPAdapter;

    // A datagram longer than one chunk is refused: split over two chunks it
    // would arrive as two datagrams.
    std::optional<std::vector<uint8_t>> framedDatagram(std::span<const uint8_t> datagram,
                                                       const std::string& host,
                                                       int64_t port) override;

    int64_t logSection() const override { return QVLogSectionVMess; }
};
