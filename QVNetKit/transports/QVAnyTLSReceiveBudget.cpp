#include "QVAnyTLSReceiveBudget.h"

#include "QVAnyTLSSession.h"

QVAnyTLSReceiveBudget::QVAnyTLSReceiveBudget(std::weak_ptr<QVAnyTLSSession> session,
                                             uint64_t length)
    : session_(std::move(session)), length_(length) {
    if (auto s = session_.lock()) s->_reservePendingReceiveBytes(length_);
}

QVAnyTLSReceiveBudget::~QVAnyTLSReceiveBudget() { finishWithBufferedBytes(0, 0, 0); }

void QVAnyTLSReceiveBudget::finishWithBufferedBytes(uint64_t bufferedBytes, uint64_t exactBytes,
                                                    uint64_t frames) {
    {
        std::lock_guard lock(lock_);
        if (finished_) return;
        finished_ = true;
    }
    if (length_ == 0) return;
    if (auto s = session_.lock())
        s->_transferPendingReceiveBytes(length_, bufferedBytes, exactBytes, frames);
}

bool QVAnyTLSReceiveBudget::finished() const {
    std::lock_guard lock(lock_);
    return finished_;
}
