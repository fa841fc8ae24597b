#pragma once
// A map of kind 0 (recursive monitor) that also lists its keys in the order
// of their first insertion; a key stored again keeps its first place. count()
// and allKeys() answer from that list.
//
// The map and the key list each have their own protection. Writers are
// serialised among themselves so the list always ends up matching the map,
// but a reader on another thread may briefly see a key in the map that
// allKeys() does not list yet, or the reverse.

#include <mutex>

#include "ThreadSafeArray.h"
#include "ThreadSafeDictionary.h"

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class QVThreadSafeDictionary : public ThreadSafeDictionary<K, V, Hash, KeyEqual> {
    using Base = ThreadSafeDictionary<K, V, Hash, KeyEqual>;

public:
    QVThreadSafeDictionary() : Base(0), keyArray_(2) {}

    uint64_t count() const override { return keyArray_.count(); }

    void removeObjectForKey(const K& key) override {
        std::lock_guard guard(writeMutex_);
        Base::removeObjectForKey(key);
        if (!qv::detail::isNil(key)) keyArray_.removeObject(key);
    }

    void removeAllObjects() override {
        std::lock_guard guard(writeMutex_);
        Base::removeAllObjects();
        keyArray_.removeAllObjects();
    }

    void setObject(V object, K key) override {
        if (qv::detail::isNil(object) || qv::detail::isNil(key)) return;
        std::lock_guard guard(writeMutex_);
        Base::setObject(std::move(object), key);
        int64_t index = keyArray_.indexOfObject(key);
        if (index == -1 || index == ThreadSafeArray<K>::NotFound) {
            keyArray_.addObject(std::move(key));
        }
    }

    // The keys in the order of their first insertion.
    std::vector<K> allKeys() const override { return keyArray_.copyArray(); }

private:
    // Keeps "store, then list" of one writer from interleaving with another's,
    // which could list a key twice or list a key that was just removed.
    std::mutex writeMutex_;
    ThreadSafeArray<K> keyArray_;
};
