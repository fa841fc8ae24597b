#include "QVSocketEventLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::detail {

namespace {

// Bits of FDWatcher::Shared::state.
enum : uint32_t {
    kReadReady = 1u << 0,
    kWriteReady = 1u << 1,
    kReadWanted = 1u << 2,
    kWriteWanted = 1u << 3,
    kHangupPending = 1u << 4,
    kRdHupSeen = 1u << 5,  // the peer's end of stream was reported
    kErrorSeen = 1u << 6,  // an error or full hang-up was reported
    kPosted = 1u << 7,     // a report block is queued and has not run yet
    kClosed = 1u << 8,
    kUnwatchable = 1u << 9,  // epoll refused the descriptor: every arming reports
};

constexpr uint32_t ready(FDWatcher::Direction d) {
    return d == FDWatcher::Read ? kReadReady : kWriteReady;
}
constexpr uint32_t wanted(FDWatcher::Direction d) {
    return d == FDWatcher::Read ? kReadWanted : kWriteWanted;
}

// Whether `state` holds something the owner waits for.
bool due(uint32_t state) {
    return ((state & kReadReady) && (state & kReadWanted)) ||
           ((state & kWriteReady) && (state & kWriteWanted)) || (state & kHangupPending);
}

class EventLoop;

// A socket that keeps finding bytes when it reads does not wait for arrivals:
// after this many reads in a row its arrivals stop waking the loop.
constexpr int kBusyReadsBeforeMute = 4;

}  // namespace

struct FDWatcher::Shared : std::enable_shared_from_this<FDWatcher::Shared> {
    int fd = -1;
    EventLoop* loop = nullptr;
    dispatch::QueuePtr queue;
    Handler handler;
    std::atomic<uint32_t> state{0};
    bool registered = false;  // only on `queue`
    // Reads that found bytes waiting, in a row; past a few the descriptor
    // stops reporting arrivals nobody waits for (only on `queue`).
    int busyReads = 0;
    bool readMuted = false;

    // Sets `add` and posts a report when that makes one due and none is queued.
    void update(uint32_t add) {
        uint32_t old = state.load(std::memory_order_acquire);
        uint32_t next;
        bool post;
        do {
            if (old & kClosed) return;
            next = old | add;
            post = due(next) && !(old & kPosted);
            if (post) next |= kPosted;
        } while (!state.compare_exchange_weak(old, next, std::memory_order_acq_rel,
                                              std::memory_order_acquire));
        if (post) queue->async([self = shared_from_this()] { self->deliver(); });
    }

    // On `queue`: takes whatever is due and hands it to the handler.
    void deliver() {
        uint32_t old = state.load(std::memory_order_acquire);
        uint32_t next;
        unsigned events;
        do {
            events = 0;
            next = old & ~kPosted;
            if ((old & kReadReady) && (old & kReadWanted)) {
                events |= ReadEvent;
                next &= ~(kReadReady | kReadWanted);
            }
            if ((old & kWriteReady) && (old & kWriteWanted)) {
                events |= WriteEvent;
                next &= ~(kWriteReady | kWriteWanted);
            }
            if (old & kHangupPending) {
                events |= Hangup;
                next &= ~kHangupPending;
            }
        } while (!state.compare_exchange_weak(old, next, std::memory_order_acq_rel,
                                              std::memory_order_acquire));
        if ((old & kClosed) || events == 0) return;
        handler(events);
    }
};

namespace {

// One epoll instance and its thread. Watchers are registered once,
// edge-triggered, with their shared state as the event's data; closing one
// removes it from epoll and parks its state here until the loop has finished
// the batch of events that may still name it. A watcher whose reads keep
// finding bytes drops its read interest until it next waits, so a busy
// stream does not wake the loop for every arrival (its sender pays for each
// such wake-up).
class EventLoop {
public:
    explicit EventLoop(int index) : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
        wakeFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;  // the wake-up descriptor
        ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFD_, &ev);
        std::thread([this, index] {
            std::string name = "qv.sockets." + std::to_string(index);
            pthread_setname_np(pthread_self(), name.c_str());
            run();
        }).detach();
    }

    bool add(FDWatcher::Shared* shared) { return control(EPOLL_CTL_ADD, shared, true); }
    bool setReadInterest(FDWatcher::Shared* shared, bool on) {
        return control(EPOLL_CTL_MOD, shared, on);
    }
    bool control(int op, FDWatcher::Shared* shared, bool readInterest) {
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLRDHUP | EPOLLET;
        if (readInterest) ev.events |= EPOLLIN;
        ev.data.ptr = shared;
        return ::epoll_ctl(epfd_, op, shared->fd, &ev) == 0;
    }

    void retire(std::shared_ptr<FDWatcher::Shared> shared, bool registered) {
        if (registered) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, shared->fd, nullptr);
        bool wake;
        {
            std::lock_guard lock(retiredMutex_);
            wake = retired_.empty();
            retired_.push_back(std::move(shared));
        }
        // An idle loop would hold the state until its next event.
        if (wake) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wakeFD_, &one, sizeof one);
        }
    }

private:
    void run() {
        epoll_event events[256];
        for (;;) {
            int n = ::epoll_wait(epfd_, events, 256, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // the descriptor is unusable; nothing more can be reported
            }
            for (int i = 0; i < n; ++i) {
                auto* shared = static_cast<FDWatcher::Shared*>(events[i].data.ptr);
                if (!shared) {
                    uint64_t count;
                    [[maybe_unused]] ssize_t r = ::read(wakeFD_, &count, sizeof count);
                    continue;
                }
                report(*shared, events[i].events);
            }
            // Nothing of this batch names a retired watcher any more.
            std::vector<std::shared_ptr<FDWatcher::Shared>> gone;
            {
                std::lock_guard lock(retiredMutex_);
                gone.swap(retired_);
            }
        }
    }

    static void report(FDWatcher::Shared& shared, uint32_t events) {
        uint32_t add = 0;
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) add |= kReadReady;
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) add |= kWriteReady;
        uint32_t seen = shared.state.load(std::memory_order_relaxed);
        if ((events & EPOLLRDHUP) && !(seen & kRdHupSeen)) add |= kRdHupSeen | kHangupPending;
        if ((events & (EPOLLHUP | EPOLLERR)) && !(seen & kErrorSeen))
            add |= kErrorSeen | kHangupPending;
        shared.update(add);
    }

    int epfd_;
    int wakeFD_;
    std::mutex retiredMutex_;
    std::vector<std::shared_ptr<FDWatcher::Shared>> retired_;
};

// A few loops share the descriptors; more threads than that only add
// wake-ups, since every report is a handful of atomic operations.
class EventLoops {
public:
    static EventLoops& instance() {
        // Never destroyed: the detached threads run until the process ends.
        static EventLoops* loops = new EventLoops();
        return *loops;
    }
    EventLoop* next() {
        return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].get();
    }
    size_t count() const { return loops_.size(); }

private:
    EventLoops() {
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        size_t n = std::clamp<unsigned>(cores / 4, 1, 4);
        for (size_t i = 0; i < n; ++i)
            loops_.push_back(std::make_unique<EventLoop>(static_cast<int>(i)));
    }
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::atomic<size_t> next_{0};
};

}  // namespace

size_t socketEventLoopCount() { return EventLoops::instance().count(); }

FDWatcher::FDWatcher(int fd, dispatch::QueuePtr queue, Handler handler)
    : fd_(fd), shared_(std::make_shared<Shared>()) {
    shared_->fd = fd;
    shared_->queue = std::move(queue);
    shared_->handler = std::move(handler);
    shared_->loop = EventLoops::instance().next();
}

FDWatcher::~FDWatcher() { close(); }

void FDWatcher::close() {
    if (!shared_) return;
    if (shared_->state.fetch_or(kClosed, std::memory_order_acq_rel) & kClosed) return;
    shared_->loop->retire(shared_, shared_->registered);
    shared_->registered = false;
}

void FDWatcher::willTry(Direction direction) {
    shared_->state.fetch_and(~ready(direction), std::memory_order_acq_rel);
}

void FDWatcher::watch() {
    Shared& s = *shared_;
    if (s.registered || (s.state.load(std::memory_order_relaxed) & (kClosed | kUnwatchable)))
        return;
    // Registering reports what is ready already, edge-triggered or not.
    if (s.loop->add(&s))
        s.registered = true;
    else
        // Not a descriptor epoll can watch (or no longer one): report at
        // every arming and let the handler find out.
        s.state.fetch_or(kUnwatchable, std::memory_order_acq_rel);
}

void FDWatcher::arm(Direction direction) {
    Shared& s = *shared_;
    watch();
    if (direction == Read) {
        s.busyReads = 0;
        if (s.readMuted) {
            // Registering the interest again reports what arrived meanwhile.
            s.readMuted = false;
            if (!s.loop->setReadInterest(&s, true))
                s.state.fetch_or(kUnwatchable, std::memory_order_acq_rel);
        }
    }
    uint32_t add = wanted(direction);
    if (s.state.load(std::memory_order_relaxed) & kUnwatchable) add |= ready(direction);
    s.update(add);
}

void FDWatcher::readFoundBytes() {
    Shared& s = *shared_;
    if (s.readMuted || !s.registered || ++s.busyReads < kBusyReadsBeforeMute) return;
    if (s.loop->setReadInterest(&s, false)) s.readMuted = true;
}

void FDWatcher::disarm(Direction direction) {
    shared_->state.fetch_and(~wanted(direction), std::memory_order_acq_rel);
}

}  // namespace qv::detail
