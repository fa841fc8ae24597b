#pragma once
// The socket layer's event loops: a few epoll instances, each watched by one
// thread of its own. They only report readiness; every report is posted to
// the owning socket's serial queue, so no socket state is touched on their
// threads. Internal to the socket layer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Dispatch.h"

namespace qv::detail {

// Readiness of one non-blocking descriptor. The descriptor is registered once,
// edge-triggered, with its state reachable from the event itself: a report
// costs the loop a few atomic operations and, only when the socket waits for
// it, one block posted to the socket's queue. Nothing is re-armed in the
// kernel per report; a stream whose reads keep finding bytes stops reporting
// arrivals (one change of its registration) until it next waits (one more).
//
// The owner tries its read or write first and waits only when the descriptor
// is not ready:
//     watcher.willTry(Read);  n = recv(...);  if (EAGAIN) watcher.arm(Read);
// `arm` posts the handler once the direction is ready, at once when readiness
// was reported since `willTry`, so no report is lost between the attempt and
// the arming. A report may be spurious; handlers re-check the descriptor.
// A hang-up, error or end of stream is reported once as `Hangup`, armed or not,
// so an idle socket still learns that its peer has gone.
//
// All calls must come from `queue`. The descriptor is not owned, but close()
// must come before it is closed.
class FDWatcher {
public:
    enum Direction { Read = 0, Write = 1 };
    // Events passed to the handler, as bits.
    enum : unsigned { ReadEvent = 1u << Read, WriteEvent = 1u << Write, Hangup = 1u << 2 };
    using Handler = std::function<void(unsigned events)>;

    FDWatcher(int fd, dispatch::QueuePtr queue, Handler handler);
    ~FDWatcher();
    FDWatcher(const FDWatcher&) = delete;
    FDWatcher& operator=(const FDWatcher&) = delete;

    int fd() const { return fd_; }
    // Registers the descriptor (once), so hang-ups are reported from now on.
    // Only for a connected or listening descriptor: a socket that has not
    // started connecting reads as hung up.
    void watch();
    // An attempt in `direction` is about to use up what readiness was reported.
    void willTry(Direction direction);
    // Waits for readiness in `direction`: the handler is posted once it comes
    // (idempotent while waiting). Registers the descriptor when needed.
    void arm(Direction direction);
    // Stops waiting in `direction`.
    void disarm(Direction direction);
    // A read found its buffer filled: a stream that keeps doing so stops
    // waking the loop for every arrival until it next waits (arm).
    void readFoundBytes();
    // Detaches from the event loop; pending reports are dropped.
    void close();

    struct Shared;

private:
    int fd_;
    std::shared_ptr<Shared> shared_;
};

// Number of event loop threads (for tests and diagnostics).
size_t socketEventLoopCount();

}  // namespace qv::detail
