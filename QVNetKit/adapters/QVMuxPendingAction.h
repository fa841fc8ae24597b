#pragma once
// The ordered action queue of a multiplexing connection. Its owner decides
// what to do on its private state queue and queues the outward calls here;
// they run later on the calling thread, outside the state queue and in queue
// order. A terminal action always runs; a lifecycle action runs only while
// the generation it was queued under is still the owner's, so one step of
// the generation drops every lifecycle action queued before it.
//
// The queue has no lock of its own: every member but `drain` is called on
// the owner's state queue, and `drain` enters it through the owner's `sync`.

#include <cstdint>
#include <functional>
#include <vector>

// One queued piece of work.
class QVMuxPendingAction {
public:
    QVMuxPendingAction(bool terminal, std::function<void()> block, uint64_t generation)
        : terminal_(terminal), block_(std::move(block)), generation_(generation) {}
    const std::function<void()>& block() const { return block_; }
    uint64_t generation() const { return generation_; }
    bool isTerminal() const { return terminal_; }

private:
    bool terminal_;
    std::function<void()> block_;
    uint64_t generation_;
};

class QVMuxActionQueue {
public:
    // Lifecycle actions waiting at most; the owner fails past it.
    static constexpr uint64_t kMaxLifecycleActions = 1024;

    // NO, and nothing queued, when the lifecycle bound is reached.
    bool enqueueLifecycle(std::function<void()> block, uint64_t generation) {
        if (lifecycleCount_ >= kMaxLifecycleActions) return false;
        actions_.emplace_back(false, std::move(block), generation);
        ++lifecycleCount_;
        return true;
    }
    void enqueueTerminal(std::function<void()> block, uint64_t generation) {
        actions_.emplace_back(true, std::move(block), generation);
    }
    uint64_t lifecycleCount() const { return lifecycleCount_; }
    // A drain is running, or lifecycle work waits for one.
    bool busy() const { return draining_ || lifecycleCount_ > 0; }

    // Runs what is queued, batch by batch, until nothing is left. A drain
    // started while another runs only leaves its work to the running loop,
    // so actions that call back into the owner neither deadlock nor
    // overtake each other. `sync(block)` runs the block on the owner's
    // state queue; `live(generation)`, called there, tells whether a
    // lifecycle action of that generation may still run. YES when this call
    // was the one that ran the queue empty.
    template <typename Sync, typename Live>
    bool drain(const Sync& sync, const Live& live) {
        bool start = false;
        sync([&] {
            if (draining_ || actions_.empty()) return;
            draining_ = true;
            start = true;
        });
        if (!start) return false;
        for (;;) {
            std::vector<QVMuxPendingAction> batch;
            sync([&] {
                batch.swap(actions_);
                if (batch.empty()) draining_ = false;
            });
            if (batch.empty()) return true;
            for (const auto& action : batch) {
                if (!action.isTerminal()) {
                    bool run = false;
                    sync([&] {
                        --lifecycleCount_;
                        run = live(action.generation());
                    });
                    if (!run) continue;
                }
                action.block()();
            }
        }
    }

private:
    std::vector<QVMuxPendingAction> actions_;
    uint64_t lifecycleCount_ = 0;
    bool draining_ = false;
};
