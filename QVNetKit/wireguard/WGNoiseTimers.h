#pragma once
// The nine timestamps of one peer's tunnel and the decision, at each
// evaluation, which timed protocol actions are due.

#include <cstdint>
#include <vector>

enum WGTimer : int {
    timerNow = 0,
    timerSessionEstablished = 1,
    timerInitiationSent = 2,
    timerAnyReceived = 3,
    timerAnySent = 4,
    timerDataReceived = 5,
    timerDataSent = 6,
    timerCookieReceived = 7,
    timerKeepaliveSent = 8,
};

enum WGTimerAction : int {
    actionInitiate = 0,
    actionKeepalive = 1,
    actionPersistentKeepalive = 2,
    actionClearQueue = 3,
    actionExpire = 4,
    actionClearCookie = 5,
};

class WGNoiseTimers {
public:
    explicit WGNoiseTimers(uint16_t persistentKeepalive);

    void setTimer(int index);
    // -1 when the timer is unset.
    double elapsedSinceTimer(int index) const;
    bool isTimerSet(int index) const;
    void clearTimer(int index);
    void clearAll();
    void incrementHandshakeAttempts() { ++handshakeAttempts_; }
    void resetHandshakeAttempts() { handshakeAttempts_ = 0; }
    int64_t currentHandshakeAttempts() const { return handshakeAttempts_; }
    uint16_t persistentKeepalive() const { return persistentKeepalive_; }
    void setPersistentKeepalive(uint16_t seconds);

    std::vector<int> evaluateTimers(bool hasSession, bool isInitiator, bool handshakeInProgress,
                                    bool hasCookie);

private:
    static constexpr int kTimers = 9;
    bool valid(int index) const { return index >= 0 && index < kTimers; }

    double timestamps_[kTimers] = {};
    bool timestampSet_[kTimers] = {};
    uint16_t persistentKeepalive_;
    int64_t handshakeAttempts_ = 0;
    bool wantKeepalive_ = false;
    bool wantHandshake_ = false;
};
