#pragma once
// The outbound leg of the REJECT family. It never dials: it pretends to
// connect at once and then, by its mode, closes after a short delay, holds
// the connection open without answering (REJECT-DROP, or REJECT and
// REJECT-TINYGIF for an escalated host), or answers the first HTTP/1
// request itself with a small synthetic response and closes. A client of the
// HTTP proxy that got no answer receives a 503 rejection (or the error page
// when "show-error-page-for-reject" is on) when the socket closes.
//
// Status goes from idle straight to disconnected (4); every answer happens
// at most once.

#include <atomic>
#include <memory>

#include "QVAdapterSocket.h"

class QVRejectAdapterSocket : public QVAdapterSocket {
public:
    static std::shared_ptr<QVRejectAdapterSocket> initWithRejectMode(int64_t mode);
    static std::shared_ptr<QVRejectAdapterSocket> initWithDelay(int64_t seconds);

    // Seconds a non-synthetic, non-drop reject waits before it closes.
    int64_t delay() const { return delay_.load(); }
    void setDelay(int64_t seconds) { delay_ = seconds; }
    int64_t rejectMode() const { return rejectMode_.load(); }
    void setRejectMode(int64_t mode) { rejectMode_ = mode; }
    // This connection's host is escalated, so it behaves as REJECT-DROP.
    bool escalatedToDrop() const { return escalatedToDrop_.load(); }

    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    void startAdapter() override;
    // Answers the first HTTP/1 request in a synthetic mode; anything else
    // closes.
    void write(std::vector<uint8_t> data) override;
    void disconnect() override;
    void forceDisconnect() override;

    static int64_t logSectionOfClass() { return QVLogSectionReject; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    int64_t effectiveMode() const { return escalatedToDrop() ? 1 : rejectMode(); }
    bool isSyntheticMode() const {
        const int64_t mode = effectiveMode();
        return mode >= 3 && mode <= 7;
    }
    // Ends the leg once: the HTTP rejection unless dropping, then status 4
    // and the close report.
    void close();
    void writeRejectResponseIfHTTP();
    // Hands `response` to the delegate as if the server had sent it.
    void deliver(std::vector<uint8_t> response);

    std::atomic<int64_t> delay_{1};
    std::atomic<int64_t> rejectMode_{0};
    std::atomic<bool> escalatedToDrop_{false};
    std::atomic<bool> responded_{false};
    std::atomic<bool> closed_{false};
};
