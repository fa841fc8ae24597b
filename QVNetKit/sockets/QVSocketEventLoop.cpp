#include "QVSocketEventLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qv::detail {

// Watchers are registered one-shot and level-triggered: an armed direction
// that is ready is reported on the next wait even when it became ready before
// arming, and a report disables the descriptor until it is armed again, so a
// watcher never hears of readiness it did not ask for twice.
struct FDWatcher::Shared : std::enable_shared_from_this<FDWatcher::Shared> {
    int fd = -1;
    uint64_t id = 0;
    dispatch::QueuePtr queue;
    Handler handler;
    std::atomic<bool> closed{false};
    // Only touched on `queue`: a direction armed, or reported and not handled yet.
    bool outstanding[2] = {};

    std::mutex mutex;    // guards the fields below (the loop thread reads them too)
    uint32_t armed = 0;  // directions waiting in epoll, as bits 1 << Direction
    bool registered = false;
    bool unwatchable = false;  // epoll refused the descriptor: every arming reports

    void post(Direction direction) {
        queue->async([self = shared_from_this(), direction] {
            self->outstanding[direction] = false;
            if (self->closed.load(std::memory_order_relaxed)) return;
            self->handler(direction);
        });
    }
};

namespace {

uint32_t eventsFor(uint32_t directions) {
    uint32_t events = EPOLLONESHOT;
    if (directions & (1u << FDWatcher::Read)) events |= EPOLLIN;
    if (directions & (1u << FDWatcher::Write)) events |= EPOLLOUT;
    return events;
}

class EventLoop {
public:
    static EventLoop& instance() {
        // Never destroyed: the detached thread runs until the process ends.
        static EventLoop* loop = new EventLoop();
        return *loop;
    }

    int epollFD() const { return epfd_; }

    uint64_t add(std::shared_ptr<FDWatcher::Shared> shared) {
        std::lock_guard lock(mutex_);
        uint64_t id = ++nextId_;
        watchers_.emplace(id, std::move(shared));
        return id;
    }

    void remove(uint64_t id) {
        std::shared_ptr<FDWatcher::Shared> gone;  // released outside the lock
        std::lock_guard lock(mutex_);
        auto it = watchers_.find(id);
        if (it == watchers_.end()) return;
        gone = std::move(it->second);
        watchers_.erase(it);
    }

private:
    EventLoop() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "qv.sockets");
            run();
        }).detach();
    }

    std::shared_ptr<FDWatcher::Shared> find(uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = watchers_.find(id);
        return it == watchers_.end() ? nullptr : it->second;
    }

    void run() {
        epoll_event events[128];
        for (;;) {
            int n = ::epoll_wait(epfd_, events, 128, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // the descriptor is unusable; nothing more can be reported
            }
            for (int i = 0; i < n; ++i) {
                if (auto shared = find(events[i].data.u64)) report(*shared, events[i].events);
            }
        }
    }

    void report(FDWatcher::Shared& shared, uint32_t events) {
        uint32_t fired = 0;
        {
            std::lock_guard lock(shared.mutex);
            if (shared.closed.load(std::memory_order_relaxed) || !shared.registered) return;
            if (events & (EPOLLERR | EPOLLHUP)) {
                fired = shared.armed;
            } else {
                if (events & EPOLLIN) fired |= shared.armed & (1u << FDWatcher::Read);
                if (events & EPOLLOUT) fired |= shared.armed & (1u << FDWatcher::Write);
            }
            shared.armed &= ~fired;
            // The report disabled the descriptor; directions still wanted go
            // back in.
            if (shared.armed != 0) {
                epoll_event ev{};
                ev.events = eventsFor(shared.armed);
                ev.data.u64 = shared.id;
                if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, shared.fd, &ev) != 0) {
                    fired |= shared.armed;
                    shared.armed = 0;
                    shared.unwatchable = true;
                }
            }
        }
        if (fired & (1u << FDWatcher::Read)) shared.post(FDWatcher::Read);
        if (fired & (1u << FDWatcher::Write)) shared.post(FDWatcher::Write);
    }

    int epfd_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<FDWatcher::Shared>> watchers_;
    uint64_t nextId_ = 0;
};

}  // namespace

FDWatcher::FDWatcher(int fd, dispatch::QueuePtr queue, Handler handler)
    : fd_(fd), shared_(std::make_shared<Shared>()) {
    shared_->fd = fd;
    shared_->queue = std::move(queue);
    shared_->handler = std::move(handler);
    shared_->id = EventLoop::instance().add(shared_);
}

FDWatcher::~FDWatcher() { close(); }

void FDWatcher::close() {
    if (!shared_ || shared_->closed.exchange(true)) return;
    auto& loop = EventLoop::instance();
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->registered) ::epoll_ctl(loop.epollFD(), EPOLL_CTL_DEL, fd_, nullptr);
        shared_->registered = false;
        shared_->armed = 0;
    }
    loop.remove(shared_->id);
}

void FDWatcher::arm(Direction direction) {
    Shared& s = *shared_;
    if (s.closed.load(std::memory_order_relaxed) || s.outstanding[direction]) return;
    s.outstanding[direction] = true;
    bool reportNow = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.unwatchable) {
            reportNow = true;
        } else {
            s.armed |= 1u << direction;
            epoll_event ev{};
            ev.events = eventsFor(s.armed);
            ev.data.u64 = s.id;
            int epfd = EventLoop::instance().epollFD();
            if (::epoll_ctl(epfd, s.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, &ev) == 0) {
                s.registered = true;
            } else {
                // Not a descriptor epoll can watch (or no longer one): report
                // at once and let the handler find out.
                s.armed &= ~(1u << direction);
                s.unwatchable = true;
                reportNow = true;
            }
        }
    }
    if (reportNow) s.post(direction);
}

}  // namespace qv::detail
