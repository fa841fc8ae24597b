#pragma once
// One queued piece of work of a multiplexing connection: a terminal action
// always runs; a lifecycle action runs only while the generation it was
// queued under is still the connection's.

#include <cstdint>
#include <functional>

// One queued piece of work of a multiplexing connection.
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

// The multiplex connection's actions have the same form.
using QVMultiplexPendingAction = QVMuxPendingAction;
