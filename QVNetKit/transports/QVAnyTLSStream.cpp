#include "QVAnyTLSStream.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "QVQueueManager.h"

std::shared_ptr<QVAnyTLSStream> QVAnyTLSStream::initWithStreamId(
    int64_t streamId, std::weak_ptr<QVAnyTLSStreamInternalDelegate> internalDelegate) {
    return std::shared_ptr<QVAnyTLSStream>(
        new QVAnyTLSStream(streamId, std::move(internalDelegate)));
}

QVAnyTLSStream::QVAnyTLSStream(int64_t streamId,
                               std::weak_ptr<QVAnyTLSStreamInternalDelegate> internalDelegate)
    : streamId_(streamId),
      readQueue_(QVQueueManager::createQueueWithLabel("QV.AnyTLS.Stream.ReadQueue")),
      internalDelegate_(std::move(internalDelegate)) {}

QVAnyTLSStream::~QVAnyTLSStream() {
    // The session's counts must not keep what this stream held.
    _consumeBufferedBytes(bufferedLength());
    _releaseExactReadReservation();
}

QVError QVAnyTLSStream::error(int64_t code, std::string message) {
    return QVError{kErrorDomain, code, std::move(message)};
}

std::shared_ptr<QVAnyTLSStreamInternalDelegate> QVAnyTLSStream::internal() const {
    std::lock_guard lock(delegateLock_);
    return internalDelegate_.lock();
}

std::shared_ptr<QVAnyTLSStreamDelegate> QVAnyTLSStream::delegate() const {
    std::lock_guard lock(delegateLock_);
    return delegate_.lock();
}

void QVAnyTLSStream::setDelegate(std::weak_ptr<QVAnyTLSStreamDelegate> delegate) {
    std::lock_guard lock(delegateLock_);
    delegate_ = std::move(delegate);
}

void QVAnyTLSStream::setInternalDelegate(
    std::weak_ptr<QVAnyTLSStreamInternalDelegate> internalDelegate) {
    std::lock_guard lock(delegateLock_);
    internalDelegate_ = std::move(internalDelegate);
}

void QVAnyTLSStream::setIsUDP(bool isUDP) {
    std::lock_guard lock(delegateLock_);
    isUDP_ = isUDP;
}

bool QVAnyTLSStream::isUDP() const {
    std::lock_guard lock(delegateLock_);
    return isUDP_;
}

// ---- Owner side -----------------------------------------------------------

void QVAnyTLSStream::openStream() {
    if (auto session = internal()) session->streamNeedOpenStream(this);
}

void QVAnyTLSStream::connectToHost(const std::string& host, int64_t port) {
    if (auto session = internal()) session->streamNeedConnectTo(this, host, port);
}

void QVAnyTLSStream::disconnect() {
    if (auto session = internal()) session->streamNeedClose(this);
}

void QVAnyTLSStream::write(std::span<const uint8_t> data) {
    if (auto session = internal()) session->streamNeedWriteData(this, data);
}

void QVAnyTLSStream::readData() { readDataToLength(-1); }

void QVAnyTLSStream::readDataToLength(int64_t length) {
    readQueue_->async([self = shared_from_this(), length] { self->_readDataToLength(length); });
}

// ---- Session side ---------------------------------------------------------

void QVAnyTLSStream::internalConnected() {
    if (auto owner = delegate()) owner->didConnectWith(this);
}

void QVAnyTLSStream::internalDidWrite() {
    if (auto owner = delegate()) owner->didWriteBy(this);
}

void QVAnyTLSStream::internalReadData(std::vector<uint8_t> data, ReceiveCompletion completion) {
    readQueue_->async([self = shared_from_this(), data = std::move(data),
                       completion = std::move(completion)]() mutable {
        self->_receive(std::move(data), completion);
    });
}

void QVAnyTLSStream::internalReadData(std::vector<uint8_t> data) {
    internalReadData(std::move(data), nullptr);
}

void QVAnyTLSStream::internalClosedWithReason(std::optional<std::string> reason) {
    readQueue_->async([self = shared_from_this(), reason = std::move(reason)] {
        self->_closedWithReason(reason);
    });
}

QVAnyTLSStream::Snapshot QVAnyTLSStream::snapshot() const {
    Snapshot s;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(readQueue_, [&] {
        s.buffered = bufferedLength();
        s.exactBuffered = exactBufferedBytes_;
        s.segments = readBufferSegments_.size();
        s.reservation = exactReadReservationBytes_;
        s.receiveSuspended = receiveSuspended_;
        s.needClose = needClose_;
        s.finished = didNotifyClose_;
    });
    return s;
}

// ---- Steps on the read queue ----------------------------------------------

void QVAnyTLSStream::_receive(std::vector<uint8_t> data, const ReceiveCompletion& completion) {
    auto complete = [&](uint64_t bytes, uint64_t exact, uint64_t frames) {
        if (completion) completion(bytes, exact, frames);
    };
    if (didNotifyClose_ || data.empty()) return complete(0, 0, 0);
    if (isUDP()) {
        if (auto owner = delegate()) owner->didRead(std::move(data), this);
        return complete(0, 0, 0);
    }
    const uint64_t buffered = bufferedLength();
    if (needRead_ && readLength_ < 0) {
        auto out = _takeBuffered(buffered);
        out.insert(out.end(), data.begin(), data.end());
        needRead_ = false;
        complete(0, 0, 0);
        if (auto owner = delegate()) owner->didRead(std::move(out), this);
        _updateReceiveBackpressure();
        return;
    }
    if (needRead_ && readLength_ > 0 && uint64_t(readLength_) > buffered &&
        data.size() >= uint64_t(readLength_) - buffered) {
        const uint64_t k = uint64_t(readLength_) - buffered;
        const uint64_t extra = data.size() - k;
        if (extra > kMaximumBufferedBytes) {
            complete(0, 0, 0);
            return _closeForReceiveError(
                error(kErrorCodeLimit, "AnyTLS stream receive buffer exceeded its limit"));
        }
        auto out = _takeBuffered(buffered);
        out.insert(out.end(), data.begin(), data.begin() + ptrdiff_t(k));
        bool newRun = false;
        _appendBuffered(std::span(data).subspan(size_t(k)), &newRun);
        needRead_ = false;
        complete(extra, 0, newRun ? 1 : 0);
        _releaseExactReadReservation();
        if (auto owner = delegate()) owner->didRead(std::move(out), this);
        _updateReceiveBackpressure();
        return;
    }
    const uint64_t room = buffered >= kMaximumBufferedBytes ? 0 : kMaximumBufferedBytes - buffered;
    if (data.size() > room) {
        complete(0, 0, 0);
        return _closeForReceiveError(
            error(kErrorCodeLimit, "AnyTLS stream receive buffer exceeded its limit"));
    }
    const bool exact = needRead_ && readLength_ > 0;
    bool newRun = false;
    _appendBuffered(data, &newRun);
    if (exact) exactBufferedBytes_ += data.size();
    complete(data.size(), exact ? data.size() : 0, newRun ? 1 : 0);
    _updateReceiveBackpressure();
}

void QVAnyTLSStream::_readDataToLength(int64_t length) {
    if (didNotifyClose_) return;
    if (length > 0 && needClose_ && bufferedLength() < uint64_t(length))
        return _finishWithReceiveError(
            error(kErrorCodeClosed, "AnyTLS stream closed before exact read completed"), false);
    if (length > 0 && uint64_t(length) > kMaximumExactReadLength) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "AnyTLS exact read length %llu exceeds the platform limit of %llu bytes",
                      (unsigned long long)length, (unsigned long long)kMaximumExactReadLength);
        return _closeForReceiveError(error(kErrorCodeLimit, message));
    }
    _releaseExactReadReservation();
    if (length > 0 && !_reserveExactReadBytes(uint64_t(length))) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "AnyTLS exact read length %llu exceeds the session reservation limit",
                      (unsigned long long)length);
        return _closeForReceiveError(error(kErrorCodeLimit, message));
    }
    readLength_ = length > 0 ? length : -1;
    if (length > 0) _classifyBufferedBytesAsExact(std::min(bufferedLength(), uint64_t(length)));
    _realProcessReadDataFromAction(true);
    _updateReceiveBackpressure();
}

void QVAnyTLSStream::_realProcessReadDataFromAction(bool /*fromAction*/) {
    const uint64_t buffered = bufferedLength();
    if (needClose_ && buffered == 0) return _finishClose();
    needRead_ = true;
    if (buffered == 0) return;
    if (readLength_ > 0 && buffered < uint64_t(readLength_)) return;
    auto out = _takeBuffered(readLength_ > 0 ? uint64_t(readLength_) : buffered);
    needRead_ = false;
    _releaseExactReadReservation();
    if (auto owner = delegate()) owner->didRead(std::move(out), this);
}

void QVAnyTLSStream::_closedWithReason(const std::optional<std::string>& reason) {
    if (didNotifyClose_) return;
    if (needRead_ && readLength_ > 0 && bufferedLength() < uint64_t(readLength_)) {
        std::string message = "AnyTLS stream closed before exact read completed";
        if (reason) message += ": " + *reason;
        return _finishWithReceiveError(error(kErrorCodeClosed, message), false);
    }
    _releaseReceiveSuspension();
    _releaseExactReadReservation();
    needClose_ = true;
    if (bufferedLength() == 0) _finishClose();
}

void QVAnyTLSStream::_finishClose() {
    needClose_ = false;
    didNotifyClose_ = true;
    _releaseReceiveSuspension();
    _releaseExactReadReservation();
    if (auto owner = delegate()) owner->didDisconnectWith(this, std::nullopt);
}

void QVAnyTLSStream::_finishWithReceiveError(const QVError& err, bool requestPeerClose) {
    if (didNotifyClose_) return;
    _consumeBufferedBytes(bufferedLength());
    _releaseExactReadReservation();
    needRead_ = false;
    needClose_ = false;
    didNotifyClose_ = true;
    _releaseReceiveSuspension();
    if (requestPeerClose)
        if (auto session = internal()) session->streamNeedClose(this);
    if (auto owner = delegate()) owner->didDisconnectWith(this, err);
}

void QVAnyTLSStream::_closeForReceiveError(const QVError& err) {
    _finishWithReceiveError(err, true);
}

uint64_t QVAnyTLSStream::_effectiveReceiveHighWatermark() const {
    if (needRead_ && readLength_ > 0)
        return std::clamp<uint64_t>(uint64_t(readLength_), kReceiveHighWatermark,
                                    kMaximumBufferedBytes);
    return kReceiveHighWatermark;
}

void QVAnyTLSStream::_releaseReceiveSuspension() {
    if (!receiveSuspended_) return;
    receiveSuspended_ = false;
    if (auto session = internal()) session->streamResumeReceive(this);
}

void QVAnyTLSStream::_updateReceiveBackpressure() {
    if (didNotifyClose_ || needClose_) return _releaseReceiveSuspension();
    const uint64_t buffered = bufferedLength();
    const uint64_t high = _effectiveReceiveHighWatermark();
    if (!receiveSuspended_) {
        if (buffered >= high) {
            receiveSuspended_ = true;
            if (auto session = internal()) session->streamSuspendReceive(this);
        }
        return;
    }
    const bool longExactRead = needRead_ && readLength_ > int64_t(kReceiveHighWatermark);
    if (buffered <= kReceiveLowWatermark || (longExactRead && buffered < high))
        _releaseReceiveSuspension();
}

// ---- Buffer bookkeeping ---------------------------------------------------

std::vector<uint8_t> QVAnyTLSStream::_takeBuffered(uint64_t count) {
    const uint64_t n = std::min(count, bufferedLength());
    std::vector<uint8_t> out(readBuffer_.begin() + ptrdiff_t(readOffset_),
                             readBuffer_.begin() + ptrdiff_t(readOffset_ + n));
    _consumeBufferedBytes(n);
    return out;
}

void QVAnyTLSStream::_consumeBufferedBytes(uint64_t count) {
    const uint64_t n = std::min(count, bufferedLength());
    const uint64_t exact = std::min(exactBufferedBytes_, n);
    exactBufferedBytes_ -= exact;
    readOffset_ += size_t(n);
    uint64_t left = n, dropped = 0;
    while (left > 0 && !readBufferSegments_.empty()) {
        uint64_t& front = readBufferSegments_.front();
        if (front <= left) {
            left -= front;
            readBufferSegments_.erase(readBufferSegments_.begin());
            ++dropped;
        } else {
            front -= left;
            left = 0;
        }
    }
    if (bufferedLength() == 0) {
        // Dropping the storage too keeps a drained stream small.
        std::vector<uint8_t>().swap(readBuffer_);
        readOffset_ = 0;
        dropped += readBufferSegments_.size();
        readBufferSegments_.clear();
    } else if (readOffset_ > readBuffer_.size() / 2) {
        readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + ptrdiff_t(readOffset_));
        readOffset_ = 0;
    }
    if (n == 0 && dropped == 0) return;
    if (auto session = internal()) session->streamDidConsumeBufferedBytes(this, n, exact, dropped);
}

void QVAnyTLSStream::_appendBuffered(std::span<const uint8_t> data, bool* newRun) {
    *newRun = false;
    if (data.empty()) return;
    if (bufferedLength() == 0 || readBufferSegments_.empty()) {
        readBufferSegments_.push_back(data.size());
        *newRun = true;
    } else {
        readBufferSegments_.back() += data.size();
    }
    readBuffer_.insert(readBuffer_.end(), data.begin(), data.end());
}

void QVAnyTLSStream::_classifyBufferedBytesAsExact(uint64_t count) {
    const uint64_t buffered = bufferedLength();
    const uint64_t open = buffered > exactBufferedBytes_ ? buffered - exactBufferedBytes_ : 0;
    const uint64_t increase = std::min(count, open);
    if (increase == 0) return;
    exactBufferedBytes_ += increase;
    if (auto session = internal()) session->streamDidClassifyBufferedBytesAsExact(this, increase);
}

void QVAnyTLSStream::_releaseExactClassification() {
    const uint64_t n = std::exchange(exactBufferedBytes_, 0);
    if (n == 0) return;
    if (auto session = internal()) session->streamDidReleaseExactBufferedBytes(this, n);
}

bool QVAnyTLSStream::_reserveExactReadBytes(uint64_t count) {
    auto session = internal();
    if (session && !session->streamReserveExactReadBytes(this, count)) return false;
    exactReadReservationBytes_ = count;
    return true;
}

void QVAnyTLSStream::_releaseExactReadReservation() {
    _releaseExactClassification();
    const uint64_t n = std::exchange(exactReadReservationBytes_, 0);
    if (n == 0) return;
    if (auto session = internal()) session->streamReleaseExactReadBytes(this, n);
}
