// The push write queue of a session: pushes wait in a bounded queue and go
// to the transport one at a time, so a client that stops reading holds at
// most the queue's bytes, and a watchdog closes a client that has not taken
// the write in flight for 20 s. Answers to commands bypass the queue.

#include <atomic>
#include <chrono>

#include "QVComPacket.h"
#include "QVComServerSession.h"

namespace {
std::atomic<double> gPushWriteStallTimeout{QVComServerSession::kPushWriteStallTimeout};
}  // namespace

void QVComServerSession::setPushWriteStallTimeoutForTesting(double seconds) {
    gPushWriteStallTimeout = seconds > 0 ? seconds : kPushWriteStallTimeout;
}

double QVComServerSession::_pushWriteStallTimeout() { return gPushWriteStallTimeout; }

bool QVComServerSession::sendPush(const QVComPacket& packet, bool terminal) {
    auto data = packet.toData();
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[COM-SEND] push cmd=%ld len=%lu", long(packet.cmd()),
                 static_cast<unsigned long>(data ? data->size() : 0));
    return _enqueuePushWriteData(data, terminal);
}

bool QVComServerSession::_enqueuePushWriteData(const std::optional<Bytes>& data, bool terminal) {
    if (!data) {
        // The raw send path closes the transport for a message that did not
        // encode.
        _sendRawMessage(std::nullopt, kTagPush);
        return true;
    }
    bool start = false;
    {
        std::lock_guard lock(pushLock_);
        if (pushWritesClosed_) return true;
        const size_t queued = pendingPushWrites_.size();
        if (queued >= kMaxPendingPushFrames) return false;
        if (queued >= 1 && pendingPushWriteBytes_ + data->size() > kMaxPendingPushBytes)
            return false;
        pendingPushWrites_.push_back({*data, terminal});
        pendingPushWriteBytes_ += data->size();
        if (!pushWriteInFlight_) {
            pushWriteInFlight_ = true;
            start = true;
        }
    }
    if (start) _startPendingPushWrite();
    return true;
}

void QVComServerSession::_startPendingPushWrite() {
    std::optional<Bytes> data;
    bool arm = false;
    {
        std::lock_guard lock(pushLock_);
        if (pushWritesClosed_ || !pushWriteInFlight_ || pendingPushWrites_.empty()) return;
        data = pendingPushWrites_.front().data;
        pushWriteInFlightSince_ = _monotonicNow();
        if (!pushWriteWatchdogArmed_) {
            pushWriteWatchdogArmed_ = true;
            arm = true;
        }
    }
    if (arm) _armPushWriteWatchdogAfter(_pushWriteStallTimeout());
    _sendRawMessage(data, kTagPush);
}

void QVComServerSession::_completePendingPushWrite() {
    bool more = false;
    bool resumeDrain = false;
    {
        std::lock_guard lock(pushLock_);
        if (pushWritesClosed_ || !pushWriteInFlight_ || pendingPushWrites_.empty()) return;
        const uint64_t length = pendingPushWrites_.front().data.size();
        pendingPushWrites_.pop_front();
        pendingPushWriteBytes_ =
            pendingPushWriteBytes_ > length ? pendingPushWriteBytes_ - length : 0;
        more = !pendingPushWrites_.empty();
        if (more)
            pushWriteInFlightSince_ = _monotonicNow();
        else
            pushWriteInFlight_ = false;
        // A drain that stopped at a full queue resumes once room is made.
        resumeDrain = _reservePushDrainIfNeededLocked();
    }
    if (resumeDrain) _dispatchPushDrain();
    if (!more) return;
    if (!processQueue_) {
        _startPendingPushWrite();
        return;
    }
    std::weak_ptr<QVComServerSession> weak = weak_from_this();
    processQueue_->async([weak] {
        if (auto self = weak.lock()) self->_startPendingPushWrite();
    });
}

void QVComServerSession::_closePushWriteAdmission() {
    std::lock_guard lock(pushLock_);
    pushWritesClosed_ = true;
    pendingPushWrites_.clear();
    pendingPushWriteBytes_ = 0;
    pushWriteInFlight_ = false;
}

size_t QVComServerSession::pendingPushWriteCount() const {
    std::lock_guard lock(pushLock_);
    return pendingPushWrites_.size();
}

uint64_t QVComServerSession::pendingPushWriteBytes() const {
    std::lock_guard lock(pushLock_);
    return pendingPushWriteBytes_;
}

double QVComServerSession::_monotonicNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void QVComServerSession::_armPushWriteWatchdogAfter(double seconds) {
    if (!processQueue_) {
        std::lock_guard lock(pushLock_);
        pushWriteWatchdogArmed_ = false;
        return;
    }
    if (seconds < 0) seconds = 0;
    std::weak_ptr<QVComServerSession> weak = weak_from_this();
    processQueue_->after(
        std::chrono::duration_cast<qv::dispatch::Duration>(std::chrono::duration<double>(seconds)),
        [weak] {
            if (auto self = weak.lock()) self->_checkPushWriteWatchdog();
        });
}

void QVComServerSession::_checkPushWriteWatchdog() {
    const double stall = _pushWriteStallTimeout();
    double remaining = 0;
    {
        std::lock_guard lock(pushLock_);
        if (pushWritesClosed_ || !pushWriteInFlight_) {
            pushWriteWatchdogArmed_ = false;
            return;
        }
        const double elapsed = _monotonicNow() - pushWriteInFlightSince_;
        if (elapsed >= stall) {
            pushWriteWatchdogArmed_ = false;
        } else {
            remaining = stall - elapsed;
        }
    }
    if (remaining > 0) {
        _armPushWriteWatchdogAfter(remaining);
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "COM push transport stalled >%.0fs on the in-flight write; closing unresponsive "
                 "client.",
                 stall);
    closeCurrentSocket();
}
