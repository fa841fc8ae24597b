#pragma once
// The threads that wait on the system resolver library. A lookup there
// blocks for as long as the machine's resolver takes (seconds when it does
// not answer), so it never runs on the shared worker pool: a few threads of
// our own take the lookups in turn from a bounded queue, and a lookup that
// finds the queue full is refused at once instead of piling up.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class QVDNSSystemResolverThreads {
public:
    static constexpr size_t kThreads = 4;
    static constexpr size_t kQueueLimit = 64;

    // The engine's set, started on first use and kept for the process's
    // life (a lookup may still be blocked in the library at exit).
    static QVDNSSystemResolverThreads& shared();

    QVDNSSystemResolverThreads(size_t threads, size_t queueLimit);
    // Drops what is still queued and waits for the running jobs to return.
    ~QVDNSSystemResolverThreads();
    QVDNSSystemResolverThreads(const QVDNSSystemResolverThreads&) = delete;
    QVDNSSystemResolverThreads& operator=(const QVDNSSystemResolverThreads&) = delete;

    // False when the queue is full (or the set is stopping): the job is not run.
    bool submit(std::function<void()> job);
    // Jobs queued or running.
    size_t pending() const;

private:
    void run();

    const size_t maxThreads_;
    const size_t queueLimit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    size_t running_ = 0;
    bool stopping_ = false;
};
