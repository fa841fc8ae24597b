// Veyra's program entry. The engine is assembled subsystem by subsystem; for
// now the program runs what exists: it reads the profile into a
// configuration and reports what it found, then keeps the engine clock and
// its one-second heartbeat going, logging to the console.
//
//   veyra [--profile FILE] [--seconds N]    (N defaults to 3; 0 runs until interrupted)
#include <pthread.h>
#include <signal.h>

#include <any>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVConfiguration.h"
#include "QVLogManager.h"
#include "QVTimerManager.h"

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--profile FILE] [--seconds N]\n", program);
    return 2;
}

// Reads the profile and logs what the configuration holds. False when the
// file cannot be read at all; line errors are reported and do not stop us.
bool reportProfile(const std::string& path) {
    auto config = QVConfiguration::createWithFilePath(path);
    if (!config) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelFatal, "Cannot read profile %s", path.c_str());
        return false;
    }
    QVLOG(QVLogSectionConfiguration, QVLogLevelNotify,
          "Profile %s: %zu proxies, %zu policy groups, %zu rules, %zu hosts, %zu error lines",
          path.c_str(), config->policies.size(), config->policyGroups.size(), config->rules.size(),
          config->hosts.size(), config->errorLines.size());
    // The reader has logged each problem already; this is the short list a
    // user reads first.
    constexpr size_t kShown = 20;
    const auto& errors = config->errorLines;
    for (size_t i = 0; i < errors.size() && i < kShown; ++i) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "line %lld: %s",
              static_cast<long long>(errors[i]->lineNum),
              QVLogManager::redactedString(errors[i]->error.value_or(""), 192).c_str());
    }
    if (errors.size() > kShown)
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "... and %zu more error lines",
              errors.size() - kShown);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 3;
    std::string profile;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--profile" && i + 1 < argc) {
            profile = argv[++i];
        } else if (arg == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            seconds = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || seconds < 0) return usage(argv[0]);
        } else {
            return usage(argv[0]);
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

    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "Veyra started %s; the proxy engine does not run yet",
          clock.startTimeString().c_str());
    if (!profile.empty() && !reportProfile(profile)) return 1;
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
