// Arbitrary bytes as packets read from the TUN device, with the stack up:
// truncated headers, false lengths, IP options, IPv6 extension chains and
// whatever lwIP makes of what passes the entry. The first byte picks the
// entry point; for the batch entry the rest is split into packets, each
// preceded by a 2-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "QVICMPManager.h"
#include "QVPCBTCPSocket.h"
#include "QVTUNAcceptTesting.h"
#include "QVTUNManager.h"

namespace {

class Sink final : public QVTUNManagerDelegate {
public:
    void sendDataToTUN(const std::vector<uint8_t>& packet, int family) override {
        sent_ += packet.size() + size_t(family);
    }
    void sendDatasToTUN(const std::vector<std::vector<uint8_t>>& packets,
                        const std::vector<int>& families) override {
        for (size_t i = 0; i < packets.size(); ++i)
            sent_ += packets[i].size() + size_t(families[i]);
    }

private:
    size_t sent_ = 0;
};

QVTUNManager& startedManager() {
    static QVTUNManager& manager = []() -> QVTUNManager& {
        auto& m = QVTUNManager::sharedInstance();
        m.setIPv6Enabled(true);
        m.start();
        static auto sink = std::make_shared<Sink>();
        m.setDelegate(sink);
        // A connection the input manages to open is reset as it is handed
        // over, never relayed out of the machine.
        QVTUNManager::performOnLwipQueueSync([] {
            QVTUNAcceptTesting::setSocketHandler(
                [](std::shared_ptr<QVPCBTCPSocket> socket) { socket->abortWithReset(); });
        });
        // ICMP the input has re-sent goes nowhere either.
        QVICMPManager::sharedInstance().setSenderForTesting(
            [](const std::vector<uint8_t>&, const std::vector<uint8_t>&, bool) {});
        return m;
    }();
    return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& manager = startedManager();
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        std::vector<std::vector<uint8_t>> packets;
        size_t at = 0;
        while (at + 2 <= rest.size() && packets.size() < 64) {
            const size_t length = (size_t(rest[at]) << 8) | rest[at + 1];
            at += 2;
            const size_t take = length < rest.size() - at ? length : rest.size() - at;
            packets.emplace_back(rest.begin() + at, rest.begin() + at + take);
            at += take;
        }
        manager.receiveDatasFromTUN(packets);
    } else {
        manager.receiveDataFromTUN(rest);
    }
    // Each input's work is done before the next: what it left queued can
    // neither pile up nor be blamed on another input.
    QVTUNManager::udpQueueForTesting()->sync([] {});
    QVTUNManager::icmpQueueForTesting()->sync([] {});
    QVTUNManager::performOnLwipQueueSync([] {});
    QVTUNManager::performOnLwipQueueSync([] {});
    return 0;
}
