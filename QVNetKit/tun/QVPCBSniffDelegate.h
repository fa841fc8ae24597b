#pragma once
// What the TUN stack's accept path is told by a PCB socket it holds back
// for protocol sniffing. Both calls run on the lwIP queue.

#include <cstdint>
#include <optional>
#include <vector>

#include "QVError.h"

class QVPCBTCPSocket;

class QVPCBSniffDelegate {
public:
    virtual ~QVPCBSniffDelegate() = default;
    // Everything the application has sent so far (the socket's live receive
    // buffer, valid only during the call): the first time bytes are present,
    // and again after each `resetSniffState` once more have arrived.
    virtual void didReceiveFirstData(const std::vector<uint8_t>& data, QVPCBTCPSocket* from) = 0;
    // The connection ended; the socket forgets its sniff delegate right after.
    virtual void didDisconnectWith(QVPCBTCPSocket* socket, const std::optional<QVError>& error) = 0;
};
