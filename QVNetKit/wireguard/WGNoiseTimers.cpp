#include "WGNoiseTimers.h"

#include <sodium.h>

#include <algorithm>

#include "WGConstants.h"
#include "WGSecureBuffer.h"

WGNoiseTimers::WGNoiseTimers(uint16_t persistentKeepalive)
    : persistentKeepalive_(persistentKeepalive) {}

void WGNoiseTimers::setTimer(int index) {
    if (!valid(index)) return;
    timestamps_[index] = WGClock::now();
    timestampSet_[index] = true;
    if (index == timerAnyReceived) {
        wantKeepalive_ = true;
        wantHandshake_ = false;
    } else if (index == timerAnySent) {
        wantHandshake_ = true;
        wantKeepalive_ = false;
    }
}

double WGNoiseTimers::elapsedSinceTimer(int index) const {
    if (!valid(index) || !timestampSet_[index]) return -1;
    return WGClock::now() - timestamps_[index];
}

bool WGNoiseTimers::isTimerSet(int index) const { return valid(index) && timestampSet_[index]; }

void WGNoiseTimers::clearTimer(int index) {
    if (!valid(index)) return;
    timestamps_[index] = 0;
    timestampSet_[index] = false;
}

void WGNoiseTimers::clearAll() {
    std::fill(std::begin(timestamps_), std::end(timestamps_), 0.0);
    std::fill(std::begin(timestampSet_), std::end(timestampSet_), false);
    handshakeAttempts_ = 0;
    wantKeepalive_ = false;
    wantHandshake_ = false;
}

void WGNoiseTimers::setPersistentKeepalive(uint16_t seconds) {
    persistentKeepalive_ = seconds;
    clearTimer(timerKeepaliveSent);
}

std::vector<int> WGNoiseTimers::evaluateTimers(bool hasSession, bool isInitiator,
                                               bool handshakeInProgress, bool hasCookie) {
    std::vector<int> actions;
    const double now = WGClock::now();
    timestamps_[timerNow] = now;
    timestampSet_[timerNow] = true;
    const auto& t = timestamps_;
    const auto& set = timestampSet_;

    if (hasCookie && set[timerCookieReceived] &&
        now - t[timerCookieReceived] >= WGConstants::cookieExpirationTime())
        actions.push_back(actionClearCookie);
    if (set[timerSessionEstablished] &&
        now - t[timerSessionEstablished] >= WGConstants::rejectAfterTime() * 3) {
        actions.push_back(actionExpire);
        return actions;
    }
    if (handshakeInProgress) {
        if (!set[timerInitiationSent]) return actions;
        const double since = now - t[timerInitiationSent];
        if (since >= WGConstants::rekeyAttemptTime()) {
            actions.push_back(actionExpire);
            return actions;
        }
        WGSodiumInit::ensure();
        const double jitter = double(randombytes_uniform(334)) / 1000.0;
        if (since >= WGConstants::rekeyTimeout() + jitter) actions.push_back(actionInitiate);
        return actions;
    }
    if (set[timerSessionEstablished] && hasSession && isInitiator) {
        const double established = t[timerSessionEstablished];
        if (set[timerDataSent] && t[timerDataSent] > established &&
            now - established >= WGConstants::rekeyAfterTime())
            actions.push_back(actionInitiate);
        if (set[timerDataReceived] && t[timerDataReceived] > established &&
            now - established >= WGConstants::rejectAfterTime() - WGConstants::keepaliveTimeout() -
                                     WGConstants::rekeyTimeout())
            actions.push_back(actionInitiate);
    }
    if (set[timerDataSent] && wantHandshake_) {
        const bool anyReceived = set[timerAnyReceived];
        if (!anyReceived || t[timerDataSent] > t[timerAnyReceived]) {
            const double reference = anyReceived ? t[timerAnyReceived] : t[timerDataSent];
            if (now - reference >= WGConstants::keepaliveTimeout() + WGConstants::rekeyTimeout()) {
                wantHandshake_ = false;
                actions.push_back(actionInitiate);
            }
        }
    }
    if (std::find(actions.begin(), actions.end(), actionInitiate) != actions.end()) return actions;
    if (set[timerDataReceived] && wantKeepalive_) {
        const bool anySent = set[timerAnySent];
        if (!anySent || t[timerDataReceived] > t[timerAnySent]) {
            const double reference = anySent ? t[timerAnySent] : t[timerDataReceived];
            if (now - reference >= WGConstants::keepaliveTimeout()) {
                wantKeepalive_ = false;
                actions.push_back(actionKeepalive);
            }
        }
    }
    if (!hasSession || persistentKeepalive_ == 0) return actions;
    if (set[timerKeepaliveSent]) {
        if (now - t[timerKeepaliveSent] >= persistentKeepalive_) {
            timestamps_[timerKeepaliveSent] = now;
            actions.push_back(actionPersistentKeepalive);
        }
    } else {
        timestamps_[timerKeepaliveSent] = now;
        timestampSet_[timerKeepaliveSent] = true;
        actions.push_back(actionPersistentKeepalive);
    }
    return actions;
}
