#pragma once
// The one UDP adapter of the direct policies: datagrams leave straight for
// their destinations. The factory base hands it out from `getUDPAdapter`,
// renamed after the asking factory's endpoint each time. So far it is the
// ready, never-terminated adapter object the factories hand out; sending
// through per-flow sockets joins with the UDP relay.

#include <memory>

#include "QVBaseUDPAdapter.h"

class QVDirectUDPAdapter : public QVBaseUDPAdapter {
public:
    // Made on first use and kept for the whole process; ready at once.
    static const std::shared_ptr<QVDirectUDPAdapter>& sharedInstance();
};
