#pragma once
// The socket layer's event loop: one epoll instance watched by one thread of
// its own. It only reports readiness; every report is posted to the owning
// socket's serial queue, so no socket state is touched on that thread.
// Internal to the socket layer.

#include <cstdint>
#include <functional>
#include <memory>

#include "Dispatch.h"

namespace qv::detail {

// Readiness of one non-blocking descriptor, level-triggered as the socket code
// expects: once armed for a direction, the handler is posted to `queue` when
// the descriptor is ready for it (or has an error or hang-up), also when it
// was ready before arming. Each arming yields at least one event and may yield
// a spurious one; handlers re-check the descriptor. All calls must come from
// `queue`. The descriptor is not owned, but close() must come before the
// descriptor is closed.
class FDWatcher {
public:
    enum Direction { Read = 0, Write = 1 };
    using Handler = std::function<void(Direction)>;

    FDWatcher(int fd, dispatch::QueuePtr queue, Handler handler);
    ~FDWatcher();
    FDWatcher(const FDWatcher&) = delete;
    FDWatcher& operator=(const FDWatcher&) = delete;

    int fd() const { return fd_; }
    // Asks for one readiness event in that direction (idempotent while one is
    // outstanding).
    void arm(Direction direction);
    // Detaches from the event loop; outstanding events are dropped.
    void close();

    struct Shared;

private:
    int fd_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qv::detail
