// Veyra's program entry. The engine is assembled subsystem by subsystem; for
// now the program starts what exists: the engine clock with its one-second
// heartbeat and the log manager writing to the console, for a few beats.
//
//   veyra [seconds]    (default 3; 0 runs until interrupted)
#include <any>
#include <atomic>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVLogManager.h"
#include "QVTimerManager.h"

int main(int argc, char** argv) {
    long seconds = 3;
    if (argc > 1) {
        char* end = nullptr;
        seconds = std::strtol(argv[1], &end, 10);
        if (!end || *end != '\0' || seconds < 0) {
            std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
            return 2;
        }
    }

    // Block the stop signals before any thread exists, so every thread
    // inherits the mask and only the wait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto& log = QVLogManager::sharedInstance();
    log.setNSLogLevel(QVLogLevelInfo);

    auto& clock = QVTimerManager::sharedInstance();
    std::atomic<long> beats{0};
    qv::NotificationCenter::defaultCenter().addObserver(
        "QVTimerNotification", nullptr, [&](const qv::Notification& n) {
            double t = 0;
            if (auto* j = std::any_cast<nlohmann::json>(&n.object)) t = j->value("time", 0.0);
            QVLOG(QVLogSectionRUN, QVLogLevelInfo, "heartbeat %ld at %.3f s", beats.load() + 1, t);
            ++beats;
        });

    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "Veyra started %s; engine foundation only",
          clock.startTimeString().c_str());
    clock.startTimer();

    const timespec poll{0, 100 * 1000 * 1000};
    while (seconds == 0 || beats.load() < seconds) {
        if (sigtimedwait(&stopSignals, nullptr, &poll) > 0) break;
    }
    clock.cancelTimer();
    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "Veyra stopped after %ld beats", beats.load());
    log.flushFileBuffer();
    return 0;
}
