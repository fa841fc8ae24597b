#pragma once
// The engine's single logging facility. Call sites ask `checkLogSection`
// first and only then build and send the message:
//
//   auto& lm = QVLogManager::sharedInstance();
//   if (lm.checkLogSection(QVLogSectionTool, QVLogLevelInfo))
//       lm.QVLogFrom(QVLogSectionTool, QVLogLevelInfo, "opened %s", path.c_str());
//
// or, for an object that implements QVLogProtocol, QVLogFromSource(*this, ...).
// The QVLOG / QVLOG_SOURCE macros do both steps.

#include <cstdarg>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QVError.h"

// Levels: a smaller positive number is more severe.
enum : int64_t {
    QVLogLevelNone = -9999,
    QVLogLevelFatal = 1,
    QVLogLevelWarning = 2,
    QVLogLevelNotify = 3,
    QVLogLevelInfo = 4,
    QVLogLevelVerbose = 5,
    QVLogLevelTrace = 6,   // developer level "qv_tracemode"
    QVLogLevelTuning = 7,  // developer level "qv_5384_tuningmode"
};

// Sections: one bit each, in table order. -1 means "no section".
enum : int64_t {
    QVLogSectionNone = -1,
    QVLogSectionDNS = int64_t{1} << 0,
    QVLogSectionTunnel = int64_t{1} << 1,
    QVLogSectionHTTPProxy = int64_t{1} << 2,
    QVLogSectionSocks5Proxy = int64_t{1} << 3,
    QVLogSectionHTTPServer = int64_t{1} << 4,
    QVLogSectionSocks5Server = int64_t{1} << 5,
    QVLogSectionMitM = int64_t{1} << 6,
    QVLogSectionSSR = int64_t{1} << 7,
    QVLogSectionPolicy = int64_t{1} << 8,
    QVLogSectionAdapterFactory = int64_t{1} << 9,
    QVLogSectionConfiguration = int64_t{1} << 10,
    QVLogSectionGEOIP = int64_t{1} << 11,
    QVLogSectionRUN = int64_t{1} << 12,
    QVLogSectionDB = int64_t{1} << 13,
    QVLogSectionDirect = int64_t{1} << 14,
    QVLogSectionReject = int64_t{1} << 15,
    QVLogSectionTool = int64_t{1} << 16,
    QVLogSectionUSB = int64_t{1} << 17,
    QVLogSectionCOM = int64_t{1} << 18,
    QVLogSectionTUN = int64_t{1} << 19,
    QVLogSectionTUNServer = int64_t{1} << 20,
    QVLogSectionTCP = int64_t{1} << 21,
    QVLogSectionTrojan = int64_t{1} << 22,
    QVLogSectionVMess = int64_t{1} << 23,
    QVLogSectionWebSocket = int64_t{1} << 24,
    QVLogSectionTLSChecker = int64_t{1} << 25,
    QVLogSectionVLESS = int64_t{1} << 26,
    QVLogSectionXTLS = int64_t{1} << 27,
    QVLogSectionTLSOS = int64_t{1} << 28,
    QVLogSectionUDP = int64_t{1} << 29,
    QVLogSectionQUIC = int64_t{1} << 30,
    QVLogSectionICMP = int64_t{1} << 31,
    QVLogSectionSSH = int64_t{1} << 32,
    QVLogSectionEXT = int64_t{1} << 33,
    QVLogSectionAnyTLS = int64_t{1} << 34,
    QVLogSectionShadowTLS = int64_t{1} << 35,
};

// What a logging object answers: its class's section and an optional identity.
class QVLogProtocol {
public:
    virtual ~QVLogProtocol() = default;
    virtual int64_t logSection() const { return QVLogSectionNone; }
    // Empty means no identity tag.
    virtual std::string logId() const { return {}; }
};

struct QVLogEntry {
    double timestamp = 0;  // wall time, seconds since 1970 ("timestamp" and "wall_time")
    std::string level;     // tag without brackets, or ""
    std::string section;   // section name, or ""
    std::string message;
};

class QVLogManager {
public:
    static QVLogManager& sharedInstance();

    bool checkLogSection(int64_t section, int64_t level) const;

    void QVLogFrom(int64_t section, int64_t level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void QVLogFromSource(const QVLogProtocol& source, int64_t level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void QVLogFromV(int64_t section, int64_t level, const char* format, va_list args);

    void QVNSLogFrom(int64_t section, int64_t level, const std::string& line);
    void QVFileLogFrom(int64_t section, int64_t level, const std::string& line);

    void setLogPath(const std::optional<std::string>& basePath);
    void setLogLevel(int64_t level);
    void setNSLogLevel(int64_t level);
    void setFileLogLevel(int64_t level);
    void setLogSection(int64_t mask);
    void setNSLogSection(int64_t mask);
    void setFileLogSection(int64_t mask);

    int64_t currentLogLevel() const;
    int64_t currentNSLogLevel() const;
    int64_t currentFileLogSection() const;
    int64_t currentNSLogSection() const;
    std::optional<std::string> currentLogFilePath() const;
    std::vector<std::string> logFilePaths() const;

    void flushFileBuffer();
    void cleanup();
    void setRotationLimitsForTesting(uint64_t bytes, uint64_t shards);
    std::vector<QVLogEntry> recentLogEntries() const;

    std::string levelLogName(int64_t level) const;
    std::string sectionLogName(int64_t section) const;
    std::string _sectionLogName(int64_t section) const;

    static std::vector<std::string> logLevelNames();
    static std::string nameForLogLevel(int64_t level);
    static int64_t logLevelForName(std::string_view name, bool* found = nullptr);
    static std::vector<std::string> logSectionNames();
    static std::string nameForLogSection(int64_t section);
    static int64_t logSectionForName(std::string_view name, bool* found = nullptr);
    static std::vector<std::string> namesForLogSectionMask(int64_t mask);
    static void writeData(std::string_view bytes, const std::string& path);

    // ---- Turning outside values into short, safe log texts -------------
    // Lengths and limits count UTF-16 code units; a limit of 0 means 256.
    // Implemented in QVLogText.cpp.

    // Cuts to `limit` units (never inside a composed character) and appends
    // "… (N chars)" with the full length N. Empty in, empty out.
    static std::string boundedString(std::string_view text, uint64_t limit);
    // Hides credentials (header values, key=value secrets, URL user
    // information) and cuts to `limit`.
    static std::string redactedString(std::string_view text, uint64_t limit);
    // Hides credentials without cutting.
    static std::string redactedText(std::string_view text);
    // The URL without user information and fragment, a non-empty query shown
    // as "<redacted>", then redacted and cut. Empty for an empty URL.
    static std::string URLSummary(std::string_view url, uint64_t limit);
    static std::string configSummary(std::string_view text, uint64_t limit);
    // "domain (code): message", redacted and cut; empty without an error.
    static std::string errorSummary(const std::optional<QVError>& error, uint64_t limit);
    // "<N bytes>"; empty for a null buffer.
    static std::string dataSummary(std::span<const uint8_t> data);
    static std::string dataSummary(const std::vector<uint8_t>* data);
    // "<N header(s); names=a, b>" with at most 32 redacted names, sorted.
    // "{}" for no fields.
    static std::string headerSummary(const std::vector<std::pair<std::string, std::string>>& fields,
                                     uint64_t limit);
    // A JSON object of fields (any other JSON value counts as no fields).
    static std::string headerSummary(const nlohmann::json& fields, uint64_t limit);
    // Rate limit for one recurring warning: yes at most once per `interval`
    // seconds for the same key. An empty key or an interval <= 0 always passes.
    static bool shouldLogWarningForKey(std::string_view key, double interval);

    // Bounds what one bulk task on the calling thread logs (reading a whole
    // profile or module, say), however many problems its input holds. While
    // the outermost scope of the thread lives, a line whose message was
    // already shown is dropped, and after `limit` shown lines the rest are
    // only counted; when that scope ends, one warning in `section` says how
    // many lines were left out ("<what>: N more log line(s) left out").
    // Scopes nested inside it change nothing. Other threads are not affected.
    class LogBudgetScope {
    public:
        LogBudgetScope(int64_t section, size_t limit, std::string what);
        ~LogBudgetScope();
        LogBudgetScope(const LogBudgetScope&) = delete;
        LogBudgetScope& operator=(const LogBudgetScope&) = delete;
        // Lines dropped so far by the thread's active scope (0 without one).
        static size_t leftOutOnThisThread();

        struct State;

    private:
        State* state_ = nullptr;  // null for a nested scope
    };

    struct Impl;

private:
    QVLogManager();
    ~QVLogManager();
    Impl* impl_;
};

#define QVLOG(section, level, ...)                             \
    do {                                                       \
        auto& qv_lm_ = QVLogManager::sharedInstance();         \
        if (qv_lm_.checkLogSection((section), (level)))        \
            qv_lm_.QVLogFrom((section), (level), __VA_ARGS__); \
    } while (0)

#define QVLOG_SOURCE(source, level, ...)                            \
    do {                                                            \
        auto& qv_lm_ = QVLogManager::sharedInstance();              \
        if (qv_lm_.checkLogSection((source).logSection(), (level))) \
            qv_lm_.QVLogFromSource((source), (level), __VA_ARGS__); \
    } while (0)
