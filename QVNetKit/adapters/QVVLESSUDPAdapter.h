#pragma once
// The UDP side of a VLESS policy: one VLESS stream per UDP flow, opened with
// the UDP command for the flow's destination; datagrams travel with a 16-bit
// length prefix both ways, framed and cut by the stream socket itself.

#include "QVStreamUDPAdapter.h"

class QVVLESSAdapterFactory;

class QVVLESSUDPAdapter : public QVFactoryStreamUDPAdapter<QVVLESSAdapterFactory> {
public:
    static constexpr const char* kLabel = "vless-udp";

    static std::shared_ptr<QVVLESSUDPAdapter> initWithFactory(
        std::weak_ptr<QVVLESSAdapterFactory> factory);
    using QVFactoryStreamUDPAdapter::QVFactoryStreamUDPAdapter;

    int64_t logSection() const override { return QVLogSectionVLESS; }
};
