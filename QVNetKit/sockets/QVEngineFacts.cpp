#include "QVEngineFacts.h"

#include <atomic>

namespace {

// Constant-initialised, so installing from another file's static
// initialiser is safe whatever the order.
constinit std::atomic<QVEngineFacts*> installed{nullptr};

}  // namespace

QVEngineFacts& QVEngineFacts::current() {
    if (QVEngineFacts* facts = installed.load(std::memory_order_acquire)) return *facts;
    static QVEngineFacts* standIn = new QVEngineFacts();
    return *standIn;
}

QVEngineFacts* QVEngineFacts::install(QVEngineFacts* facts) {
    return installed.exchange(facts, std::memory_order_acq_rel);
}
