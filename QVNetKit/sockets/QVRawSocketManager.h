#pragma once
// QVRawSocketManager: the one place that decides which family a new raw
// socket belongs to, so one profile setting ("network-framework") switches
// the whole engine: with it on, outbound stream and datagram sockets are of
// the network-framework family (QVNWTCPSocket, QVNWUDPSocket), otherwise
// dispatch-based (QVGCDTCPSocket, QVGCDUDPSocket). The run manager writes the
// setting on every start and reload; until it does, the field is off. Sockets
// already made keep their family. Never a tunnel-provider socket.

#include <atomic>
#include <memory>

#include "Dispatch.h"
#include "QVGCDTCPSocket.h"
#include "QVGCDUDPSocket.h"
#include "QVTCPSocketProtocol.h"
#include "QVUDPSocketProtocol.h"

class QVRawSocketManager {
public:
    static QVRawSocketManager& sharedInstance();

    // Written by the run manager on every start and reload; read anywhere.
    void setUseNetworkIfPossible(bool flag);
    bool useNetworkIfPossible() const;

    // A new unconnected raw stream socket of the chosen family, on a new
    // serial queue of its own. The argument lets a caller refuse a
    // tunnel-provider socket; this manager never makes one.
    std::shared_ptr<QVTCPSocketProtocol> getRawTCPSocketWithoutNETCP(bool withoutNETCP);
    std::shared_ptr<QVTCPSocketProtocol> getRawTCPSocket();
    // Always a dispatch-based stream socket on a new serial queue of its own.
    std::shared_ptr<QVGCDTCPSocket> getGCDTCPSocket();
    // A dispatch-based stream socket on the given queue.
    std::shared_ptr<QVGCDTCPSocket> getGCDTCPSocketWithQueue(qv::dispatch::QueuePtr queue);
    // A new raw datagram socket of the chosen family delivering on
    // `delegateQueue`.
    std::shared_ptr<QVUDPSocketProtocol> getRawUDPSocketDelegate(
        std::weak_ptr<QVUDPSocketDelegate> delegate, qv::dispatch::QueuePtr delegateQueue);

private:
    QVRawSocketManager() = default;
    std::atomic<bool> useNetworkIfPossible_{false};
};
