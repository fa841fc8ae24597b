#include "NotificationCenter.h"

#include <algorithm>
#include <condition_variable>

namespace qv {

namespace {

// The registrations whose observer runs on this thread now, innermost
// first, so that a removal from inside an observer does not wait for itself.
struct RunningCall {
    const void* registration;
    const RunningCall* prev;
};

thread_local const RunningCall* t_running = nullptr;

}  // namespace

// One observer, shared by every delivery on its way, so that removal can
// stop queued ones and wait out running ones.
struct NotificationCenter::Registration {
    explicit Registration(Observer o) : observer(std::move(o)) {}

    void deliver(const Notification& notification) {
        {
            std::lock_guard lock(mutex);
            if (removed) return;
            ++running;
        }
        // Also when the observer throws.
        struct CallScope {
            Registration& r;
            RunningCall call{&r, t_running};
            explicit CallScope(Registration& registration) : r(registration) { t_running = &call; }
            ~CallScope() {
                t_running = call.prev;
                std::lock_guard lock(r.mutex);
                --r.running;
                if (r.removed) r.idle.notify_all();
            }
        } scope{*this};
        observer(notification);
    }

    void remove() {
        size_t own = 0;
        for (const RunningCall* c = t_running; c; c = c->prev) own += c->registration == this;
        Observer dropped;
        {
            std::unique_lock lock(mutex);
            removed = true;
            idle.wait(lock, [&] { return running <= own; });
            // Nothing runs it any more: free what it holds now rather than
            // when the last queued delivery lets go of it.
            if (running == 0) dropped = std::move(observer);
        }
    }

    Observer observer;
    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    size_t running = 0;
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: pool threads may still post while the process exits.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* sender,
                                                          Observer observer,
                                                          dispatch::QueuePtr queue) {
    auto registration = std::make_shared<Registration>(std::move(observer));
    std::lock_guard lock(mutex_);
    Token token = next_++;
    entries_.push_back({token, std::move(name), sender, std::move(registration), std::move(queue)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::shared_ptr<Registration> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [token](const Entry& e) { return e.token == token; });
        if (it == entries_.end()) return;
        removed = std::move(it->registration);
        entries_.erase(it);
    }
    // Outside the centre's lock: a running observer may post or add observers.
    removed->remove();
}

void NotificationCenter::removeAllObservers() {
    std::vector<Entry> removed;
    {
        std::lock_guard lock(mutex_);
        removed.swap(entries_);
    }
    for (auto& e : removed) e.registration->remove();
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool NotificationCenter::hasObservers(std::string_view name, const void* sender) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
        if (!e.name.empty() && e.name != name) continue;
        if (e.sender && e.sender != sender) continue;
        return true;
    }
    return false;
}

void NotificationCenter::post(const Notification& n) const {
    // Snapshot under the lock, call outside it: observers may add or remove
    // observers, or post again, from inside their callback.
    std::vector<Entry> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (!e.name.empty() && e.name != n.name) continue;
            if (e.sender && e.sender != n.sender) continue;
            targets.push_back(e);
        }
    }
    for (const auto& e : targets) {
        if (e.queue) {
            e.queue->async(
                [registration = e.registration, copy = n] { registration->deliver(copy); });
        } else {
            e.registration->deliver(n);
        }
    }
}

void NotificationCenter::post(std::string name, std::any object, std::any userInfo,
                              const void* sender) const {
    post(Notification{std::move(name), sender, std::move(object), std::move(userInfo)});
}

}  // namespace qv
