#include "InterceptionFlow.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "QVMITMProcessor.h"
#include "QVQueueManager.h"
#include "QVTLSMiddler.h"

namespace qv::detail {

namespace {

constexpr double kClientDrainStallSeconds = 10.0;

}  // namespace

void InterceptionWindows::clientWriteStarted(size_t length) {
    std::lock_guard lock(lock_);
    clientWrites_.push_back(length);
    clientBytes_ += length;
}

bool InterceptionWindows::clientWriteCompleted() {
    std::lock_guard lock(lock_);
    if (!clientWrites_.empty()) {
        clientBytes_ -= clientWrites_.front();
        clientWrites_.pop_front();
    }
    if (originReadHeld_ && clientBytes_ <= kWindowBytes) {
        originReadHeld_ = false;
        return true;
    }
    return false;
}

bool InterceptionWindows::originReadMayStart() {
    std::lock_guard lock(lock_);
    if (clientBytes_ > kWindowBytes) {
        originReadHeld_ = true;
        return false;
    }
    return true;
}

void InterceptionWindows::originDeliveryArrived() {
    std::lock_guard lock(lock_);
    ++originDeliveries_;
}

size_t InterceptionWindows::originDeliveriesToAnswer() {
    std::lock_guard lock(lock_);
    return std::max<size_t>(1, std::exchange(originDeliveries_, 0));
}

void InterceptionWindows::originWriteStarted(size_t length) {
    std::lock_guard lock(lock_);
    originBytes_ += length;
}

bool InterceptionWindows::originTookWrites() {
    std::lock_guard lock(lock_);
    originBytes_ = 0;
    return std::exchange(clientReadHeld_, false);
}

bool InterceptionWindows::clientReadMayStart() {
    std::lock_guard lock(lock_);
    if (originBytes_ > kWindowBytes) {
        clientReadHeld_ = true;
        return false;
    }
    return true;
}

bool interceptionTakesOverUpstreamClose(QVTLSMiddler& middler,
                                        const std::shared_ptr<QVMITMProcessor>& processor,
                                        std::function<void()> closeLater) {
    bool takenOver = false;
    middler.performOnProcessQueueAndWait([&] {
        if (!middler.clientHandshakeComplete()) return;
        if (processor && processor->upstreamDidClose()) {
            takenOver = true;
            return;
        }
        takenOver = middler.performAfterClientWritesDrain(
            [closeLater = std::move(closeLater)] {
                QVQueueManager::executeOnQueueAsynchronizedly(closeLater);
            },
            kClientDrainStallSeconds);
    });
    return takenOver;
}

void endInterception(const std::shared_ptr<QVTLSMiddler>& middler,
                     const std::shared_ptr<QVMITMProcessor>& processor) {
    if (processor) {
        if (middler) {
            middler->performOnProcessQueueAndWait([&] { processor->close(); });
        } else {
            processor->close();
        }
    }
    if (middler) middler->stop();
}

std::vector<uint8_t> continueResponseBytes() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return {kContinue.begin(), kContinue.end()};
}

}  // namespace qv::detail
