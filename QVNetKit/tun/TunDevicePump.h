#pragma once
// A TUN device joined to the TUN manager, for tests and benchmarks that own
// the device themselves: packets the kernel routes into it reach the
// manager in batches, and what the manager sends out is written back. Header
// only, so that benchmark drivers can use it without the test libraries.

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVTUNManager.h"

namespace tuntest {

// Creates the TUN device `name` (one IP packet per read, no header in
// front) in the calling thread's network namespace. The descriptor is
// non-blocking; -1 with `error` set when it cannot be made.
inline int openTunDevice(const char* name, std::string& error) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("/dev/net/tun unavailable: ") + std::strerror(errno);
        return -1;
    }
    struct ifreq request {};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        error = std::string("cannot create the TUN device: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

class TunDevicePump {
public:
    TunDevicePump() = default;
    ~TunDevicePump() { stop(); }
    TunDevicePump(const TunDevicePump&) = delete;
    TunDevicePump& operator=(const TunDevicePump&) = delete;

    // Makes the pump `manager`'s delegate and starts reading `fd`, which
    // stays the caller's to close after `stop`.
    void start(int fd, QVTUNManager& manager) {
        stop();
        fd_ = fd;
        manager_ = &manager;
        writer_ = std::make_shared<Writer>();
        writer_->fd = fd;
        manager.setDelegate(writer_);
        stopping_ = false;
        reader_ = std::thread([this] { readLoop(); });
    }

    void stop() {
        stopping_ = true;
        if (reader_.joinable()) reader_.join();
        if (writer_) {
            std::lock_guard lock(writer_->mutex);
            writer_->fd = -1;
        }
        if (manager_) manager_->setDelegate({});
        manager_ = nullptr;
        fd_ = -1;
    }

    uint64_t packetsRead() const { return packetsRead_.load(); }

private:
    static constexpr size_t kMaxPacket = 65536;
    static constexpr size_t kReadBatch = 64;

    struct Writer final : QVTUNManagerDelegate {
        std::mutex mutex;
        int fd = -1;
        void write(const std::vector<uint8_t>& packet) {
            std::lock_guard lock(mutex);
            if (fd < 0) return;
            // A full device queue drops the packet, as a real link would.
            (void)!::write(fd, packet.data(), packet.size());
        }
        void sendDataToTUN(const std::vector<uint8_t>& packet, int) override { write(packet); }
        void sendDatasToTUN(const std::vector<std::vector<uint8_t>>& packets,
                            const std::vector<int>&) override {
            for (const auto& p : packets) write(p);
        }
    };

    void readLoop() {
        std::vector<uint8_t> buffer(kMaxPacket);
        while (!stopping_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            std::vector<std::vector<uint8_t>> batch;
            while (batch.size() < kReadBatch) {
                const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
                if (n <= 0) break;
                batch.emplace_back(buffer.begin(), buffer.begin() + n);
            }
            if (batch.empty()) continue;
            packetsRead_ += batch.size();
            manager_->receiveDatasFromTUN(batch);
        }
    }

    int fd_ = -1;
    QVTUNManager* manager_ = nullptr;
    std::shared_ptr<Writer> writer_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> packetsRead_{0};
    std::thread reader_;
};

}  // namespace tuntest
