#include "QVPublishedState.h"

#include <algorithm>

namespace qv::detail {

namespace {

// The global epoch starts at 1 so that 0 can mean "not reading".
std::atomic<uint64_t> gEpoch{1};

struct alignas(64) ReaderSlot {
    std::atomic<uint64_t> active{0};
    uint32_t depth = 0;
};

struct SlotRegistry {
    std::mutex mutex;
    std::vector<ReaderSlot*> slots;
};

SlotRegistry& registry() {
    static auto* const instance = new SlotRegistry();
    return *instance;
}

struct ThreadSlot {
    ReaderSlot* slot;
    ThreadSlot() : slot(new ReaderSlot()) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.slots.push_back(slot);
    }
    ~ThreadSlot() {
        auto& r = registry();
        {
            std::lock_guard lock(r.mutex);
            r.slots.erase(std::remove(r.slots.begin(), r.slots.end(), slot), r.slots.end());
        }
        delete slot;
    }
};

thread_local ThreadSlot tSlot;

}  // namespace

void PublishedStateEpochs::enter() {
    ReaderSlot* slot = tSlot.slot;
    if (slot->depth++ == 0) {
        slot->active.store(gEpoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    }
}

void PublishedStateEpochs::leave() {
    ReaderSlot* slot = tSlot.slot;
    if (--slot->depth == 0) slot->active.store(0, std::memory_order_release);
}

uint64_t PublishedStateEpochs::advance() {
    uint64_t ended = gEpoch.fetch_add(1, std::memory_order_seq_cst);
    if (ended + 1 == 0) gEpoch.store(1, std::memory_order_seq_cst);  // never in practice
    return ended;
}

bool PublishedStateEpochs::isQuiescent(uint64_t epoch) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const ReaderSlot* slot : r.slots) {
        const uint64_t active = slot->active.load(std::memory_order_seq_cst);
        if (active != 0 && active <= epoch) return false;
    }
    return true;
}

}  // namespace qv::detail
