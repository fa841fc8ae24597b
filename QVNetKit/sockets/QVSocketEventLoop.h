#pragma once
// The socket layer's event loop: one Asio io_context (epoll) run by a small
// fixed set of threads. It only reports readiness and timer expiry; every
// handler immediately posts its work to the owning socket's serial queue, so
// no socket state is touched on these threads. Internal to the socket layer
// (includes Asio); never include it from a public header.

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "Dispatch.h"

namespace qv::detail {

// The shared io_context; its threads start on first use and live for the
// whole process.
asio::io_context& socketEventLoop();

// Readiness of one non-blocking descriptor, level-triggered as the socket code
// expects: once armed for a direction, the handler is posted to `queue` when
// the descriptor is ready for it (or has an error or hang-up), also when it
// was ready before arming. Each arming yields at least one event and may yield
// a spurious one; handlers re-check the descriptor. All calls must come from
// `queue`. The descriptor is not owned: close() only detaches it.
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

private:
    struct Shared;
    int fd_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<asio::posix::stream_descriptor> io_;
};

}  // namespace qv::detail
