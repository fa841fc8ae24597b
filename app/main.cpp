// Veyra's program entry: runs the engine on a profile until Ctrl-C or
// SIGTERM; SIGHUP reads the profile again and reloads the engine with it.
// A profile with error lines is refused at start (exit status 1) as a reload
// refuses it; lines the engine only notes (unknown keys) do not stop it.
// A Clash/Mihomo YAML or sing-box JSON profile is converted on every read;
// the converted text runs from memory and the file itself is never written.
//
//   veyra [--profile FILE]      (FILE defaults to profiles/default.conf)
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVEngineContext.h"
#include "QVError.h"
#include "QVLogManager.h"
#include "QVRunManager.h"
#include "qv_config_text.h"

namespace {

constexpr const char* kDefaultProfile = "profiles/default.conf";

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--profile FILE]\n", program);
    return 2;
}

// A policy line holds its password, which may stand in a field of its own;
// the log shows such a line only up to its type or key.
std::string loggableLine(const std::string& line) {
    const size_t equals = line.find('=');
    const size_t comma = equals == std::string::npos ? std::string::npos : line.find(',', equals);
    if (comma != std::string::npos) return line.substr(0, comma) + ", …";  // "<name> = <type>, …"
    if (equals != std::string::npos) return line.substr(0, equals + 1) + " …";  // "<key> = …"
    return line;  // a rule: no secret of its own
}

// A warning about a line the reader refused quotes that line.
std::string loggableWarning(const std::string& warning) {
    if (!warning.starts_with("converted: ")) return warning;
    const size_t open = warning.find('\'');
    const size_t close = warning.rfind('\'');
    if (open == std::string::npos || close <= open) return "converted: a line was refused";
    const std::string line = warning.substr(open + 1, close - open - 1);
    return warning.substr(0, open + 1) + loggableLine(line) + warning.substr(close);
}

// A foreign profile's conversion, with what it could not carry over listed
// the way a native profile's error lines are: the first few, then a count.
std::shared_ptr<QVConfiguration> convertedProfile(const std::string& path, std::string_view text,
                                                  QVConfigImportFormat format) {
    const auto result = QVConfigImporter::importConfigurationString(text, format);
    if (!result) return nullptr;
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < result->warnings.size() && i < kShown; ++i)
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "Converting %s: %s", path.c_str(),
              QVLogManager::redactedString(loggableWarning(result->warnings[i]), 192).c_str());
    if (result->warnings.size() > kShown)
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "... and %zu more conversion warnings",
              result->warnings.size() - kShown);
    if (!result->usable()) {
        // An error is "<message>: <the line>", the line cut like a warning's.
        const std::string reason =
            result->errors.empty() ? "no profile" : loggableLine(result->errors.front());
        QVLOG(QVLogSectionConfiguration, QVLogLevelFatal, "Cannot convert profile %s: %s",
              path.c_str(), QVLogManager::redactedString(reason, 200).c_str());
        return nullptr;
    }
    // Included files are found beside the foreign file, as for a native one.
    std::string base = std::filesystem::path(path).parent_path().string();
    if (base.empty()) base = ".";
    return QVConfiguration::createWithLines(
        QVConfiguration::linesOfText(result->convertedConfigurationText), std::nullopt, base, path);
}

std::shared_ptr<QVConfiguration> readProfile(const std::string& path) {
    const auto file = qv_config_read_text_file(path, QVConfigurationMaxFileBytes);
    if (!file.text) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelFatal, "Cannot read profile %s: profile %s",
              path.c_str(), QVLogManager::redactedString(file.error, 200).c_str());
        return nullptr;
    }
    const auto format = QVConfigImporter::detectFormatForContent(*file.text, path);
    auto configuration = format == QVConfigImportFormatNative
                             ? QVConfiguration::createWithFilePath(path)
                             : convertedProfile(path, *file.text, format);
    if (!configuration) {
        if (format == QVConfigImportFormatNative)
            QVLOG(QVLogSectionConfiguration, QVLogLevelFatal, "Cannot read profile %s",
                  path.c_str());
        return nullptr;
    }
    QVLOG(QVLogSectionConfiguration, QVLogLevelNotify,
          "Profile %s: %zu proxies, %zu policy groups, %zu rules, %zu error lines", path.c_str(),
          configuration->policies.size(), configuration->policyGroups.size(),
          configuration->rules.size(), configuration->errorLines.size());
    // The reader has logged each problem already; this is the short list a
    // user reads first, with the line to look at.
    constexpr size_t kShown = 20;
    const auto& errors = configuration->errorLines;
    for (size_t i = 0; i < errors.size() && i < kShown; ++i) {
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "line %lld: %s",
              static_cast<long long>(errors[i]->lineNum),
              QVLogManager::redactedString(errors[i]->error.value_or(""), 192).c_str());
    }
    if (errors.size() > kShown)
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "... and %zu more error lines",
              errors.size() - kShown);
    return configuration;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The engine silences the console while it takes the profile's log level
// (start and reload), so warnings and errors written meanwhile (a listener
// moved off a taken port, say) would reach the log file only. They are shown
// on the console once it is back.
void showSilencedWarnings(double since) {
    for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries()) {
        if (entry.timestamp < since || (entry.level != "WRN" && entry.level != "FTL")) continue;
        std::string line = "[" + entry.level + "][" + entry.section + "] " + entry.message + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

// The engine keeps its log in the run folder; the program shows it on the
// console too, at the profile's level but never below notify, and then says
// where the listeners are: the line users (and the program's own test) look
// for.
void logListeners(QVRunManager& run, const QVConfiguration& configuration, double since) {
    QVLogManager::sharedInstance().setNSLogLevel(
        std::max<int64_t>(configuration.logLevel, QVLogLevelNotify));
    showSilencedWarnings(since);
    QVLOG(QVLogSectionRUN, QVLogLevelNotify,
          "Listening: HTTP proxy on %s:%lld, SOCKS5 proxy on %s:%lld", run.httpInterface().c_str(),
          (long long)run.httpPort(), run.socksInterface().c_str(), (long long)run.socksPort());
}

}  // namespace

int main(int argc, char** argv) {
    std::string profile = kDefaultProfile;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--profile" && i + 1 < argc) {
            profile = argv[++i];
        } else {
            return usage(argv[0]);
        }
    }

    // Block the signals we wait for before any thread exists, so every
    // thread inherits the mask and only the wait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that goes away mid-write must not end the program.
    signal(SIGPIPE, SIG_IGN);

    auto& log = QVLogManager::sharedInstance();
    log.setNSLogLevel(QVLogLevelNotify);

    auto configuration = readProfile(profile);
    if (!configuration) return 1;
    // What a reload would refuse, a start refuses too: running what could be
    // read of a profile drops its bad lines, and a dropped rule lets its
    // traffic fall through to the final policy. The error lines (with their
    // reasons) are listed above.
    auto verdict =
        QVEngineContextBuilder::prepareCandidateWithConfiguration(configuration, 0, "start");
    if (!verdict.isValid()) {
        // A refusal without error lines (a profile without an identity) is
        // said here, as the reload says it.
        if (configuration->errorLines.empty())
            for (const auto& problem : verdict.problems)
                QVLOG(QVLogSectionConfiguration, QVLogLevelWarning, "%s",
                      QVLogManager::redactedString(problem, 192).c_str());
        QVLOG(QVLogSectionConfiguration, QVLogLevelFatal,
              "Profile %s refused (%s); nothing was started", profile.c_str(),
              QVEngineContextBuilder::descriptionForRejectReason(verdict.rejectReason));
        log.flushFileBuffer();
        return 1;
    }

    auto& run = QVRunManager::sharedInstance();
    run.setAppName("Veyra");
    const double started = wallSeconds();
    run.startWithConfiguration(configuration);
    if (!run.running()) {
        log.setNSLogLevel(QVLogLevelNotify);
        showSilencedWarnings(started);
        QVLOG(QVLogSectionRUN, QVLogLevelFatal, "The engine did not start");
        log.flushFileBuffer();
        return 1;
    }
    logListeners(run, *configuration, started);
    run.cleanHistoryLimit(QVRunManager::kDefaultHistoryLimit);

    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal != SIGHUP) break;
        QVLOG(QVLogSectionRUN, QVLogLevelNotify, "SIGHUP: reloading %s", profile.c_str());
        if (auto next = readProfile(profile)) {
            const double reloaded = wallSeconds();
            run.reloadWithConfiguration(next);
            logListeners(run, *next, reloaded);
        }
    }
    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "Stopping");
    run.stop();
    run.waitForHistoryJobs();
    QVLOG(QVLogSectionRUN, QVLogLevelNotify, "Veyra stopped");
    log.flushFileBuffer();
    return 0;
}
