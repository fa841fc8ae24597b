// Stand-in until the stack's stream sockets exist: an accepted connection
// is reset at once, so the application sees a refusal instead of a
// connection that never answers.
#include "QVLogManager.h"
#include "QVTUNManager.h"
#include "lwip/tcp.h"

class QVTUNSniffTable {};

void std::default_delete<QVTUNSniffTable>::operator()(QVTUNSniffTable* table) const {
    delete table;
}

void QVTUNManager::createTCPSocket(struct tcp_pcb* pcb, std::shared_ptr<QVTCPLock> /*lock*/) {
    QVLOG(QVLogSectionTUNServer, QVLogLevelVerbose,
          "[TUN] no stream socket for accepted connections yet, resetting pcb=%p",
          static_cast<void*>(pcb));
    // Nothing will release the connection later, so its count goes now.
    decrementActivePCBCount();
    tcp_abort(pcb);
}

size_t QVTUNManager::pendingSniffCount() { return 0; }
