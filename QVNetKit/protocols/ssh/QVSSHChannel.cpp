#include "QVSSHChannel.h"

#include <libssh2.h>

#include <algorithm>

#include "QVSSHSession.h"

QVSSHChannel::QVSSHChannel(std::weak_ptr<QVSSHSession> session,
                           std::weak_ptr<QVSSHChannelDelegate> delegate)
    : session_(std::move(session)), delegate_(std::move(delegate)) {}

// A channel still holding a handle here lost its session first; the library
// frees the handle with the session.
QVSSHChannel::~QVSSHChannel() = default;

std::shared_ptr<QVSSHChannelDelegate> QVSSHChannel::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void QVSSHChannel::setDelegate(std::weak_ptr<QVSSHChannelDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

bool QVSSHChannel::doInitiateWithRawChannel(LIBSSH2_CHANNEL* raw) {
    if (raw) raw_ = raw;
    return true;
}

size_t QVSSHChannel::_didReceiveData(std::vector<uint8_t> data, bool isSTDError) {
    const size_t length = data.size();
    if (auto d = delegate()) {
        if (isSTDError)
            d->channelDidReadStderrData(this, std::move(data));
        else
            d->channelDidReadStdoutData(this, std::move(data));
    }
    return length;
}

// ---- Reading -----------------------------------------------------------------

bool QVSSHChannel::doRead() {
    if (!isOpen() || !raw_) return false;
    auto owner = delegate();
    std::vector<uint8_t> chunk;
    size_t total = 0;
    ssize_t result = LIBSSH2_ERROR_EAGAIN;
    bool limited = false;
    for (;;) {
        if (total >= kReadLimitPerPass) {
            limited = true;
            break;
        }
        if (owner && !owner->channelCanAcceptData(this)) break;
        chunk.resize(total + kReadChunk);
        result = libssh2_channel_read_ex(raw_, 0, reinterpret_cast<char*>(chunk.data() + total),
                                         kReadChunk);
        if (result <= 0) break;
        total += static_cast<size_t>(result);
    }
    chunk.resize(total);
    if (total > 0) {
        _didReceiveData(std::move(chunk), false);
        if (!isOpen() || !raw_) return false;
    }
    if (limited) return true;
    if (result == 0 && libssh2_channel_eof(raw_)) {
        closeOnSessionQueue(std::nullopt);
    } else if (result < 0 && result != LIBSSH2_ERROR_EAGAIN) {
        auto s = session();
        if (s && s->connectionLost()) return false;
        closeOnSessionQueue(s ? s->libsshError() : std::nullopt);
        if (s) s->disconnectIfNeeded();
    }
    return false;
}

// ---- Writing -----------------------------------------------------------------

void QVSSHChannel::writeData(std::vector<uint8_t> data) {
    if (data.empty()) return;
    auto s = session();
    if (!s) return;
    std::weak_ptr<QVSSHChannel> weak = weak_from_this();
    // Always queued, also from the session queue: a writer that answers each
    // completed write with the next one must not recurse.
    s->sessionQueue()->async([weak, data = std::move(data)]() mutable {
        auto self = weak.lock();
        if (!self || !self->isOpen()) return;
        auto s = self->session();
        if (!s || !s->isConnected()) return;
        self->pendingWrites_.push_back(data.size());
        if (self->pendingWriteData_.empty()) {
            self->pendingWriteData_ = std::move(data);
            self->pendingOffset_ = 0;
        } else {
            self->pendingWriteData_.insert(self->pendingWriteData_.end(), data.begin(), data.end());
        }
        if (self->doWrite()) s->scheduleChannelPass();
    });
}

bool QVSSHChannel::doWrite() {
    if (pendingWrites_.empty() || !raw_) return false;
    auto s = session();
    if (!s || s->outboundCongested()) return false;
    if (libssh2_channel_window_write_ex(raw_, nullptr) == 0) return false;
    bool wrote = false;
    size_t completed = 0;
    while (raw_ && pendingOffset_ < pendingWriteData_.size()) {
        const ssize_t result = libssh2_channel_write_ex(
            raw_, 0, reinterpret_cast<const char*>(pendingWriteData_.data() + pendingOffset_),
            pendingWriteData_.size() - pendingOffset_);
        if (result > 0) {
            wrote = true;
            size_t taken = static_cast<size_t>(result);
            pendingOffset_ += taken;
            while (taken > 0 && !pendingWrites_.empty()) {
                const size_t part = std::min(taken, pendingWrites_.front());
                pendingWrites_.front() -= part;
                taken -= part;
                if (pendingWrites_.front() == 0) {
                    pendingWrites_.pop_front();
                    ++completed;
                }
            }
            if (s->outboundCongested()) break;
            continue;
        }
        if (result == 0 || result == LIBSSH2_ERROR_EAGAIN) break;
        if (s->connectionLost()) return wrote;
        closeOnSessionQueue(s->libsshError());
        s->disconnectIfNeeded();
        return wrote;
    }
    if (pendingOffset_ >= pendingWriteData_.size()) {
        pendingWriteData_ = {};
        pendingOffset_ = 0;
    } else if (pendingOffset_ > (1 << 20)) {
        pendingWriteData_.erase(pendingWriteData_.begin(),
                                pendingWriteData_.begin() + static_cast<ptrdiff_t>(pendingOffset_));
        pendingOffset_ = 0;
    }
    if (completed > 0) {
        if (auto d = delegate()) {
            for (size_t i = 0; i < completed && isOpen(); ++i) d->channelDidWriteData(this);
        }
    }
    return wrote;
}

// ---- Closing -----------------------------------------------------------------

void QVSSHChannel::doCloseWithError(std::optional<QVError> error) {
    auto s = session();
    if (!s) {
        // No session left to run on: the library handle went with it.
        if (stage_.exchange(QVSSHChannelStageClosed) == QVSSHChannelStageClosed) return;
        raw_ = nullptr;
        if (auto d = delegate()) d->channelDidClose(this, error);
        return;
    }
    std::weak_ptr<QVSSHChannel> weak = weak_from_this();
    s->dispatchAsyncOnSessionQueue([weak, error = std::move(error)]() mutable {
        if (auto self = weak.lock()) self->closeOnSessionQueue(std::move(error));
    });
}

void QVSSHChannel::closeOnSessionQueue(std::optional<QVError> error) {
    if (stage() == QVSSHChannelStageClosed) return;
    auto s = session();
    if (error && s) s->channelHasRaisedError(this, *error);
    stage_ = QVSSHChannelStageClosed;
    if (raw_) {
        LIBSSH2_CHANNEL* raw = raw_;
        raw_ = nullptr;
        if (s) s->retireRawChannel(raw);
    }
    pendingWriteData_ = {};
    pendingWrites_.clear();
    if (auto d = delegate()) d->channelDidClose(this, error);
}

// ---- Direct-tcpip ------------------------------------------------------------

QVSSHDirectChannel::QVSSHDirectChannel(std::weak_ptr<QVSSHSession> session, std::string targetHost,
                                       uint16_t targetPort,
                                       std::weak_ptr<QVSSHChannelDelegate> delegate)
    : QVSSHChannel(std::move(session), std::move(delegate)),
      targetHost_(std::move(targetHost)),
      targetPort_(targetPort) {}

void QVSSHDirectChannel::doOpen() {
    if (stage() == QVSSHChannelStageOpen) return;
    auto s = session();
    if (!s || !s->rawSession() || !s->beginOpening(this)) return;
    LIBSSH2_CHANNEL* raw = libssh2_channel_direct_tcpip_ex(s->rawSession(), targetHost_.c_str(),
                                                           targetPort_, "127.0.0.1", 22);
    if (!raw && libssh2_session_last_errno(s->rawSession()) == LIBSSH2_ERROR_EAGAIN) return;
    s->endOpening(this);
    if (stage() == QVSSHChannelStageClosed) {
        // Closed while the request ran: the handle only goes back.
        if (raw) s->retireRawChannel(raw);
        return;
    }
    if (raw) {
        doInitiateWithRawChannel(raw);
        setStage(QVSSHChannelStageOpen);
        if (auto d = delegate()) d->channelDidOpen(this);
        return;
    }
    auto error = s->libsshError();
    closeOnSessionQueue(
        error ? *error
              : QVError{QVSSHCoreErrorDomain, QVSSHErrorConnectionFailed, "Open Direct Failed"});
    s->disconnectIfNeeded();
}
