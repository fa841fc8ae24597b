#pragma once
// The one UDP adapter a policy factory shares among all UDP flows of the
// policy: made once on first use, kept, and, once it reports that it gave
// up, marked failed for the factory's lifetime (a configuration reload builds
// a new factory). Factories that are the UDP adapter's factory delegate hold
// one of these.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "QVBaseUDPAdapter.h"

class QVSharedUDPAdapter {
public:
    // The stored adapter, made by `make` on first use.
    std::shared_ptr<QVBaseUDPAdapter> adapter(
        const std::function<std::shared_ptr<QVBaseUDPAdapter>()>& make) {
        std::lock_guard lock(mutex_);
        if (!adapter_) adapter_ = make();
        return adapter_;
    }
    void setAdapter(std::shared_ptr<QVBaseUDPAdapter> adapter) {
        std::lock_guard lock(mutex_);
        adapter_ = std::move(adapter);
    }
    // When `adapter` is the stored one: failed from now on, and the adapter
    // is disconnected (and kept). Any other adapter changes nothing.
    void adapterGaveUp(QVBaseUDPAdapter* adapter) {
        std::shared_ptr<QVBaseUDPAdapter> stored;
        {
            std::lock_guard lock(mutex_);
            if (!adapter || adapter != adapter_.get()) return;
            stored = adapter_;
        }
        failed_ = true;
        stored->disconnect();
    }
    bool failed() const { return failed_.load(); }

private:
    // Recursive: an adapter that gives up while being made finds no stored
    // adapter instead of waiting for itself.
    std::recursive_mutex mutex_;
    std::shared_ptr<QVBaseUDPAdapter> adapter_;
    std::atomic<bool> failed_{false};
};
