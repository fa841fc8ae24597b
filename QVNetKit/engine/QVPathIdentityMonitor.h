#pragma once
// Watches the identity of the machine's physical network path, reduced to
// one text: the sorted "interface|address" pairs of the physical links
// (link-local addresses left out). When that text changes and stays changed
// for the settle delay (2 s), the handler runs once, on the monitor's queue,
// with the text found at the delay's end; a change that flips back within
// the delay is never reported. Path events and a 15 s timer both trigger the
// comparison. Every start and stop raises a generation, so a delay that was
// scheduled before a stop never reports after it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Dispatch.h"

class QVNetworkPathMonitor;

class QVPathIdentityMonitor : public std::enable_shared_from_this<QVPathIdentityMonitor> {
public:
    static std::shared_ptr<QVPathIdentityMonitor> sharedInstance();
    // A monitor of its own (tests); the shared one is made the same way.
    static std::shared_ptr<QVPathIdentityMonitor> create();

    // Asynchronous. Already running: swaps the handler and takes a fresh
    // baseline. Otherwise starts with a baseline of the identity at the call.
    void startWithHandler(std::function<void()> handler);
    void stop();
    void recheckNow();

    double settleSeconds() const;
    void setSettleSeconds(double seconds);
    // Snapshots come from the provider while it is set.
    void setIdentityProviderForTesting(std::function<std::string()> provider);
    // Runs `block` on the monitor's queue after everything queued before it.
    void flushForTesting(const std::function<void()>& block);
    const qv::dispatch::QueuePtr& queue() const { return queue_; }

    // The snapshot text of the machine now; "<snapshot-failed>" when the
    // interface list cannot be read.
    static std::string currentPathIdentity();

private:
    QVPathIdentityMonitor();
    std::string _snapshot() const;
    void _compareOnQueue();
    void _confirm(uint64_t generation);

    qv::dispatch::QueuePtr queue_;
    std::shared_ptr<QVNetworkPathMonitor> monitor_;
    std::shared_ptr<qv::dispatch::TimerSource> timer_;
    std::function<void()> handler_;
    std::string lastFiredIdentity_;
    bool confirmPending_ = false;
    bool running_ = false;
    uint64_t generation_ = 0;
    mutable std::mutex providerLock_;
    std::function<std::string()> identityProviderForTesting_;
    std::atomic<double> settleSeconds_{2.0};
};
