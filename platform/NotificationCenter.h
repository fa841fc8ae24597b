#pragma once
// Process-wide notification centre: observers register for a name (and,
// optionally, one sender), posting calls them synchronously on the poster's
// thread, or asynchronously on the observer's queue when it gave one.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Dispatch.h"

namespace qv {

struct Notification {
    std::string name;
    // Identity of the poster; observers may filter on it. Not owned.
    const void* sender = nullptr;
    // Payloads. Free-form dictionaries travel as nlohmann::json inside.
    std::any object;
    std::any userInfo;
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = uint64_t;

    static NotificationCenter& defaultCenter();

    // An empty name observes every notification; a null sender every poster.
    // With a queue, the observer runs there asynchronously.
    Token addObserver(std::string name, const void* sender, Observer observer,
                      dispatch::QueuePtr queue = nullptr);
    // Once removal returns the observer never runs again, deliveries already
    // queued included, and is not running on any other thread: a call in
    // progress there is waited for (so do not remove while holding a lock
    // the observer takes). Removing itself from inside its own call is fine;
    // that call finishes normally.
    void removeObserver(Token token);
    void removeAllObservers();

    void post(const Notification& notification) const;
    void post(std::string name, std::any object = {}, std::any userInfo = {},
              const void* sender = nullptr) const;

    size_t observerCount() const;
    // Whether a post of `name` from `sender` would reach anyone now; lets a
    // poster skip building a payload nobody reads.
    bool hasObservers(std::string_view name, const void* sender = nullptr) const;

private:
    struct Registration;
    struct Entry {
        Token token;
        std::string name;
        const void* sender;
        std::shared_ptr<Registration> registration;
        dispatch::QueuePtr queue;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Token next_ = 1;
};

}  // namespace qv
