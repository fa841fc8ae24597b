#pragma once
// Scratch buffers of one fixed size, lent for the length of one operation
// and given back. Up to `kept` idle buffers wait for the next borrower, the
// rest go back to the allocator at once; `releaseIdle` frees the waiting
// ones too. Unlike one buffer per thread, what a burst of worker threads
// made does not stay with those threads for the rest of the run.
//
// Safe from any thread, without a lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class QVScratchPool {
public:
    static constexpr size_t kMaxKept = 16;

    // A borrowed buffer, given back when it goes.
    class Lease {
    public:
        Lease(QVScratchPool& pool, uint8_t* buffer) : pool_(pool), buffer_(buffer) {}
        ~Lease() { pool_.give(buffer_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        uint8_t* get() const { return buffer_; }

    private:
        QVScratchPool& pool_;
        uint8_t* buffer_;
    };

    QVScratchPool(size_t bufferSize, size_t kept)
        : bufferSize_(bufferSize), kept_(kept < kMaxKept ? kept : kMaxKept) {}
    ~QVScratchPool() { releaseIdle(); }
    QVScratchPool(const QVScratchPool&) = delete;
    QVScratchPool& operator=(const QVScratchPool&) = delete;

    Lease lease() { return Lease(*this, take()); }

    // Frees every idle buffer; answers how many.
    size_t releaseIdle() {
        size_t freed = 0;
        for (auto& slot : slots_) {
            if (uint8_t* buffer = slot.value.exchange(nullptr, std::memory_order_acquire)) {
                delete[] buffer;
                ++freed;
            }
        }
        return freed;
    }

    size_t idleCount() const {
        size_t count = 0;
        for (const auto& slot : slots_)
            if (slot.value.load(std::memory_order_relaxed)) ++count;
        return count;
    }
    size_t bufferSize() const { return bufferSize_; }

private:
    uint8_t* take() {
        for (size_t i = 0; i < kept_; ++i)
            if (uint8_t* buffer = slots_[i].value.exchange(nullptr, std::memory_order_acquire))
                return buffer;
        return new uint8_t[bufferSize_];
    }

    void give(uint8_t* buffer) {
        for (size_t i = 0; i < kept_; ++i) {
            uint8_t* empty = nullptr;
            if (slots_[i].value.compare_exchange_strong(empty, buffer, std::memory_order_release,
                                                        std::memory_order_relaxed))
                return;
        }
        delete[] buffer;
    }

    // One cache line each: borrowers on different threads do not contend.
    struct alignas(64) Slot {
        std::atomic<uint8_t*> value{nullptr};
    };
    const size_t bufferSize_;
    const size_t kept_;
    std::array<Slot, kMaxKept> slots_;
};
