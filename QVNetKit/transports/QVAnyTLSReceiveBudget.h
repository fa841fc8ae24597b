#pragma once
// The receive budget of one PSH payload on its way from the session's read
// loop to its stream: made when the payload is read (its bytes count as
// pending), finished once with what the stream kept (they move to buffered).
// A budget dropped unfinished finishes with zeros, so no pending count is
// ever left behind.

#include <cstdint>
#include <memory>
#include <mutex>

class QVAnyTLSSession;

class QVAnyTLSReceiveBudget {
public:
    QVAnyTLSReceiveBudget(std::weak_ptr<QVAnyTLSSession> session, uint64_t length);
    ~QVAnyTLSReceiveBudget();
    QVAnyTLSReceiveBudget(const QVAnyTLSReceiveBudget&) = delete;
    QVAnyTLSReceiveBudget& operator=(const QVAnyTLSReceiveBudget&) = delete;

    // Acts on the first call only.
    void finishWithBufferedBytes(uint64_t bufferedBytes, uint64_t exactBytes, uint64_t frames);

    uint64_t length() const { return length_; }
    bool finished() const;

private:
    std::weak_ptr<QVAnyTLSSession> session_;
    const uint64_t length_;
    mutable std::mutex lock_;
    bool finished_ = false;
};
