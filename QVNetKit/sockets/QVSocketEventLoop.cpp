#include "QVSocketEventLoop.h"

#include <poll.h>

#include <thread>
#include <vector>

namespace qv::detail {

namespace {

constexpr int kEventLoopThreads = 2;

struct EventLoop {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<std::thread> threads;

    EventLoop() {
        for (int i = 0; i < kEventLoopThreads; ++i) {
            threads.emplace_back([this] {
                for (;;) {
                    try {
                        context.run();
                        return;
                    } catch (...) {
                        // A handler never throws on purpose; keep the loop alive.
                    }
                }
            });
            threads.back().detach();
        }
    }
};

}  // namespace

asio::io_context& socketEventLoop() {
    // Never destroyed: detached threads keep running until the process ends.
    static EventLoop* loop = new EventLoop();
    return loop->context;
}

// State shared with the event-loop handlers, which may outlive the watcher.
struct FDWatcher::Shared {
    dispatch::QueuePtr queue;
    Handler handler;
    bool closed = false;         // only touched on `queue`
    bool waiting[2] = {};        // an Asio wait is outstanding
    bool directPending[2] = {};  // a readiness event was posted directly
};

FDWatcher::FDWatcher(int fd, dispatch::QueuePtr queue, Handler handler)
    : fd_(fd), shared_(std::make_shared<Shared>()) {
    shared_->queue = std::move(queue);
    shared_->handler = std::move(handler);
    io_ = std::make_unique<asio::posix::stream_descriptor>(socketEventLoop());
    asio::error_code ec;
    io_->assign(fd, ec);
    if (ec) io_.reset();
}

FDWatcher::~FDWatcher() { close(); }

void FDWatcher::close() {
    if (shared_) shared_->closed = true;
    if (io_) {
        io_->release();  // detaches without closing the descriptor
        io_.reset();
    }
}

void FDWatcher::arm(Direction direction) {
    auto shared = shared_;
    if (shared->closed) return;
    int d = direction;
    // The event loop is edge-triggered: register the wait first, then look at
    // the descriptor's current state so readiness that came before the wait
    // is not lost.
    if (io_ && !shared->waiting[d]) {
        shared->waiting[d] = true;
        io_->async_wait(direction == Read ? asio::posix::descriptor_base::wait_read
                                          : asio::posix::descriptor_base::wait_write,
                        [shared, d](const asio::error_code& ec) {
                            shared->queue->async([shared, d, ec] {
                                shared->waiting[d] = false;
                                if (ec || shared->closed) return;
                                shared->handler(static_cast<Direction>(d));
                            });
                        });
    }
    if (shared->directPending[d]) return;
    pollfd p{fd_, static_cast<short>(direction == Read ? POLLIN : POLLOUT), 0};
    if (!io_ || (::poll(&p, 1, 0) > 0 && p.revents != 0)) {
        shared->directPending[d] = true;
        shared->queue->async([shared, d] {
            shared->directPending[d] = false;
            if (shared->closed) return;
            shared->handler(static_cast<Direction>(d));
        });
    }
}

}  // namespace qv::detail
