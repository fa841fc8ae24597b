#include "NotificationCenter.h"

#include <algorithm>

namespace qv {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* sender,
                                                          Observer observer,
                                                          dispatch::QueuePtr queue) {
    std::lock_guard lock(mutex_);
    Token token = next_++;
    entries_.push_back({token, std::move(name), sender,
                        std::make_shared<Observer>(std::move(observer)), std::move(queue)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::removeAllObservers() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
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
            e.queue->async([observer = e.observer, copy = n] { (*observer)(copy); });
        } else {
            (*e.observer)(n);
        }
    }
}

void NotificationCenter::post(std::string name, std::any object, std::any userInfo,
                              const void* sender) const {
    post(Notification{std::move(name), sender, std::move(object), std::move(userInfo)});
}

}  // namespace qv
