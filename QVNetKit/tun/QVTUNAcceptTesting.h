#pragma once
// Test seams of the TUN stack's accept path (QVTUNManagerTCP.cpp). Both are
// read on the lwIP queue; set them there (QVTUNManager::performOnLwipQueueSync)
// and put them back (empty) before the test ends.

#include <functional>
#include <memory>

class QVPCBTCPSocket;
class QVTCPProxySocket;

namespace QVTUNAcceptTesting {

// Every accepted connection's stream socket goes to `handler` instead of
// becoming an engine connection (the keep-alive is set already).
void setSocketHandler(std::function<void(std::shared_ptr<QVPCBTCPSocket>)> handler);
// The legs that would be handed to the tunnel manager go to `opener`.
void setTunnelOpener(std::function<void(std::shared_ptr<QVTCPProxySocket>)> opener);

}  // namespace QVTUNAcceptTesting
