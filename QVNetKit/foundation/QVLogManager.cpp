#include "QVLogManager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "Dispatch.h"
#include "QVLogRing.h"
#include "QVQueueManager.h"
#include "QVStringExtensions.h"
#include "QVTimerManager.h"

namespace {

constexpr uint64_t kDefaultMaxLogFileBytes = 8388608;
constexpr uint64_t kDefaultMaxLogShards = 8;
constexpr size_t kRecentEntryCapacity = 1000;
// The ring's messages: room for a thousand lines of the usual length.
constexpr size_t kRecentTextCapacity = 256 * 1024;
constexpr size_t kRecentMessageLimit = 4096;

struct LevelInfo {
    int64_t value;
    const char* name;
    const char* tag;
};

constexpr std::array<LevelInfo, 8> kLevels = {{
    {QVLogLevelNone, "none", "[NON]"},
    {QVLogLevelFatal, "fatal", "[FTL]"},
    {QVLogLevelWarning, "warning", "[WRN]"},
    {QVLogLevelNotify, "notify", "[NTF]"},
    {QVLogLevelInfo, "info", "[INF]"},
    {QVLogLevelVerbose, "verbose", "[VER]"},
    {QVLogLevelTrace, "qv_tracemode", "[DVR]"},
    {QVLogLevelTuning, "qv_5384_tuningmode", "[DVG]"},
}};

// Bit n of a section mask is entry n.
constexpr std::array<const char*, 36> kSectionNames = {
    "DNS",           "Tunnel", "HTTPProxy", "Socks5Proxy", "HTTPServer",
    "Socks5Server",  "MitM",   "SSR",       "Policy",      "AdapterFactory",
    "Configuration", "GEOIP",  "RUN",       "DB",          "Direct",
    "Reject",        "Tool",   "USB",       "COM",         "TUN",
    "TUNServer",     "TCP",    "Trojan",    "VMess",       "WebSocket",
    "TLSChecker",    "VLESS",  "XTLS",      "TLS-OS",      "UDP",
    "QUIC",          "ICMP",   "SSH",       "EXT",         "AnyTLS",
    "ShadowTLS",
};

const char* levelTag(int64_t level) {
    for (const auto& l : kLevels)
        if (l.value == level) return l.tag;
    return "";
}

// Index of the single table bit `section` equals, or -1.
int sectionIndex(int64_t section) {
    for (size_t i = 0; i < kSectionNames.size(); ++i)
        if (section == (int64_t{1} << i)) return static_cast<int>(i);
    return -1;
}

bool maskPasses(int64_t mask, int64_t section) { return mask == 0 || (mask & section) != 0; }

std::string normalizedName(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kSpace);
    return qv::detail::asciiLowercased(text.substr(first, last - first + 1));
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string sformat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string sformat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = vformat(format, args);
    va_end(args);
    return s;
}

bool writeAll(int fd, std::string_view bytes, int* error) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One record on the console destination, written with a single call so that
// lines of different threads do not interleave.
void writeConsoleRecord(std::string_view line) {
    std::string record(line);
    if (record.empty() || record.back() != '\n') record.push_back('\n');
    int ignored = 0;
    writeAll(STDERR_FILENO, record, &ignored);
}

void reportFileFailure(const char* format, int error) {
    writeConsoleRecord(sformat(format, strerror(error)));
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string lastPathComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fundamental block size of the file system at "/", 4096 when unknown.
uint64_t rootBlockSize() {
    static const uint64_t size = [] {
        struct statvfs st;
        if (::statvfs("/", &st) != 0) return uint64_t{4096};
        uint64_t s = st.f_frsize ? st.f_frsize : st.f_bsize;
        return s ? s : uint64_t{4096};
    }();
    return size;
}

// Key by which the write queue recognises itself.
char gWriteQueueKey;

}  // namespace

// ---- Log budget of one bulk task -------------------------------------------------

struct QVLogManager::LogBudgetScope::State {
    int64_t section = QVLogSectionNone;
    size_t limit = 0;
    std::string what;
    size_t shown = 0;
    size_t leftOut = 0;
    // Messages already shown, by hash: a repeat is left out.
    std::unordered_set<size_t> seen;

    static thread_local State* active;

    // Whether a line of this thread may go out now.
    static bool admit(int64_t level, const std::string& message) {
        State* s = active;
        if (!s) return true;
        size_t key = std::hash<std::string>()(message) ^ size_t(level);
        if (s->shown >= s->limit || !s->seen.insert(key).second) {
            ++s->leftOut;
            return false;
        }
        ++s->shown;
        return true;
    }
};

thread_local QVLogManager::LogBudgetScope::State* QVLogManager::LogBudgetScope::State::active =
    nullptr;

QVLogManager::LogBudgetScope::LogBudgetScope(int64_t section, size_t limit, std::string what) {
    if (State::active) return;
    state_ = new State();
    state_->section = section;
    state_->limit = limit;
    state_->what = std::move(what);
    State::active = state_;
}

QVLogManager::LogBudgetScope::~LogBudgetScope() {
    if (!state_) return;
    State::active = nullptr;
    if (state_->leftOut > 0)
        QVLOG(state_->section, QVLogLevelWarning, "%s: %zu more log line(s) left out",
              state_->what.c_str(), state_->leftOut);
    delete state_;
}

size_t QVLogManager::LogBudgetScope::leftOutOnThisThread() {
    return State::active ? State::active->leftOut : 0;
}

struct QVLogManager::Impl {
    // Channel settings: plain words, read without locks by every log call.
    std::atomic<int64_t> nsLogLevel{QVLogLevelWarning};
    std::atomic<int64_t> fileLogLevel{QVLogLevelWarning};
    std::atomic<int64_t> nsLogSection{0};
    std::atomic<int64_t> fileLogSection{0};
    std::atomic<bool> hasLogPath{false};

    // File state: touched only on the write queue.
    std::optional<std::string> logPath;
    uint64_t maxBufferSizeBytes = 4096;
    uint64_t currentBufferSizeBytes = 0;
    std::string buffer;
    int fd = -1;
    std::optional<std::string> logBasePath;
    uint64_t logShardIndex = 0;
    uint64_t currentLogFileBytes = 0;
    uint64_t maxLogFileBytes = kDefaultMaxLogFileBytes;
    uint64_t maxLogShards = kDefaultMaxLogShards;

    std::mutex ringMutex;
    QVLogRing recentLogEntries{kRecentEntryCapacity, kRecentTextCapacity, kRecentMessageLimit};
    double lastRecentLogWallTime = 0;

    qv::dispatch::QueuePtr writeQueue;
    std::shared_ptr<qv::dispatch::TimerSource> periodicFlushTimer;

    // Runs `block` on the write queue and waits; inline when already there.
    template <class F>
    void onWriteQueue(F&& block) {
        if (qv::dispatch::Queue::currentSpecific(&gWriteQueueKey)) {
            block();
        } else {
            writeQueue->sync(std::forward<F>(block));
        }
    }

    std::string shardPathForIndex(const std::string& base, uint64_t index) const {
        if (index == 0) return base;
        auto slash = base.find_last_of('/');
        size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
        auto dot = base.find_last_of('.');
        bool hasExtension = dot != std::string::npos && dot > nameStart && dot + 1 < base.size();
        if (hasExtension) {
            return base.substr(0, dot) + "." + std::to_string(index) + "." + base.substr(dot + 1);
        }
        return base + "." + std::to_string(index);
    }

    uint64_t highestExistingShardIndexForBase(const std::string& base) const {
        uint64_t index = 0;
        while (fileExists(shardPathForIndex(base, index + 1))) ++index;
        return index;
    }

    std::string shardHeaderData() const {
        auto& clock = QVTimerManager::sharedInstance();
        return sformat("[%f][NTF][Log] log shard %lu | started %s | uptime-epoch %.3f | file %s\n",
                       clock.time(), static_cast<unsigned long>(logShardIndex),
                       clock.startTimeString().c_str(), clock.startTimeInterval(),
                       logPath ? lastPathComponent(*logPath).c_str() : "");
    }

    void closeFile(bool sync) {
        if (fd < 0) return;
        if (sync) ::fsync(fd);
        ::close(fd);
        fd = -1;
    }

    int currentLogFileHandle() {
        if (!logPath) return -1;
        if (fd >= 0) return fd;
        fd = ::open(logPath->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) fd = ::open(logPath->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        currentLogFileBytes = 0;
        off_t size = ::lseek(fd, 0, SEEK_END);
        if (size < 0) {
            reportFileFailure("Log manager size probe fail: %s", errno);
        } else {
            currentLogFileBytes = static_cast<uint64_t>(size);
        }
        if (currentLogFileBytes == 0) {
            std::string header = shardHeaderData();
            int error = 0;
            if (writeAll(fd, header, &error)) {
                currentLogFileBytes = header.size();
            } else {
                reportFileFailure("Log manager header write fail: %s", error);
            }
        }
        return fd;
    }

    void flushBuffer() {
        buffer = std::string();
        currentBufferSizeBytes = 0;
    }

    void rotateLogFile() {
        if (!logBasePath) return;
        if (fd >= 0) {
            if (::close(fd) != 0) reportFileFailure("Log manager rotate close fail: %s", errno);
            fd = -1;
        }
        ++logShardIndex;
        logPath = shardPathForIndex(*logBasePath, logShardIndex);
        currentLogFileBytes = 0;
        hasLogPath.store(logPath.has_value());
        if (maxLogShards != 0 && logShardIndex >= maxLogShards) {
            ::unlink(shardPathForIndex(*logBasePath, logShardIndex - maxLogShards).c_str());
        }
    }

    void sendBufferedDataToFileLogger() {
        if (buffer.empty()) return;
        int file = currentLogFileHandle();
        if (file >= 0) {
            int error = 0;
            if (writeAll(file, buffer, &error)) {
                currentLogFileBytes += buffer.size();
            } else {
                reportFileFailure("Log manager write file fail: %s", error);
            }
        }
        flushBuffer();
        if (logBasePath && maxLogFileBytes != 0 && currentLogFileBytes >= maxLogFileBytes) {
            rotateLogFile();
        }
    }

    void logMessage(const std::string& line) {
        if (line.empty()) return;
        size_t before = buffer.size();
        buffer += line;
        if (line.back() != '\n') buffer.push_back('\n');
        currentBufferSizeBytes += buffer.size() - before;
        if (currentBufferSizeBytes >= maxBufferSizeBytes) sendBufferedDataToFileLogger();
    }

    void setLogPath(const std::optional<std::string>& base) {
        closeFile(true);
        logBasePath = base;
        logShardIndex = base ? highestExistingShardIndexForBase(*base) : 0;
        logPath = base ? std::optional(shardPathForIndex(*base, logShardIndex)) : std::nullopt;
        currentLogFileBytes = 0;
        hasLogPath.store(logPath.has_value());
    }

    void cleanup() {
        sendBufferedDataToFileLogger();
        closeFile(true);
        logPath.reset();
        hasLogPath.store(false);
        logBasePath.reset();
        logShardIndex = 0;
        currentLogFileBytes = 0;
    }

    void startPeriodicFlushTimer() {
        periodicFlushTimer = qv::dispatch::TimerSource::create(writeQueue);
        if (!periodicFlushTimer) return;
        periodicFlushTimer->setTimer(std::chrono::seconds(5), std::chrono::seconds(5),
                                     std::chrono::seconds(1));
        periodicFlushTimer->setEventHandler([this] {
            if (hasLogPath.load()) sendBufferedDataToFileLogger();
        });
        periodicFlushTimer->resume();
    }

    void publish(QVLogManager& owner, int64_t section, int64_t level, const std::string& idTag,
                 std::string message);

    void addRecentLogEntry(int64_t level, int64_t section, std::string_view message) {
        std::lock_guard lock(ringMutex);
        double now = wallNow();
        if (now <= lastRecentLogWallTime) now = lastRecentLogWallTime + 0.000001;
        lastRecentLogWallTime = now;
        recentLogEntries.add(now, level, sectionIndex(section), message);
    }
};

QVLogManager& QVLogManager::sharedInstance() {
    // Never destroyed: any thread may still log while the process exits.
    static QVLogManager* instance = new QVLogManager();
    return *instance;
}

QVLogManager::QVLogManager() : impl_(new Impl) {
    impl_->writeQueue = QVQueueManager::createQueueWithLabel("QVLM.WriteLog");
    impl_->writeQueue->setSpecific(&gWriteQueueKey, &gWriteQueueKey);
    impl_->maxBufferSizeBytes = rootBlockSize();
    cleanup();
    impl_->onWriteQueue([this] { impl_->flushBuffer(); });
    impl_->onWriteQueue([this] { impl_->startPeriodicFlushTimer(); });
}

QVLogManager::~QVLogManager() { delete impl_; }

bool QVLogManager::checkLogSection(int64_t /*section*/, int64_t level) const {
    if (level <= impl_->nsLogLevel.load(std::memory_order_relaxed) &&
        impl_->nsLogSection.load(std::memory_order_relaxed) != -1)
        return true;
    return level <= impl_->fileLogLevel.load(std::memory_order_relaxed) &&
           impl_->hasLogPath.load(std::memory_order_relaxed);
}

void QVLogManager::QVLogFrom(int64_t section, int64_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    QVLogFromV(section, level, format, args);
    va_end(args);
}

// Stamps the message with time, level, section and the source's identity tag
// (empty for none), then hands it to the console, the file and the ring.
void QVLogManager::Impl::publish(QVLogManager& owner, int64_t section, int64_t level,
                                 const std::string& idTag, std::string message) {
    if (!LogBudgetScope::State::admit(level, message)) return;
    std::string line = sformat(
        "[%f]%s%s%s %s", QVTimerManager::sharedInstance().time(), owner.levelLogName(level).c_str(),
        owner.sectionLogName(section).c_str(), idTag.c_str(), message.c_str());
    owner.QVNSLogFrom(section, level, line);
    owner.QVFileLogFrom(section, level, line);
    addRecentLogEntry(level, section, message);
}

void QVLogManager::QVLogFromV(int64_t section, int64_t level, const char* format, va_list args) {
    if (!format || !checkLogSection(section, level)) return;
    impl_->publish(*this, section, level, std::string(), vformat(format, args));
}

void QVLogManager::QVLogFromSource(const QVLogProtocol& source, int64_t level, const char* format,
                                   ...) {
    int64_t section = source.logSection();
    if (!format || !checkLogSection(section, level)) return;
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    std::string id = source.logId();
    impl_->publish(*this, section, level, id.empty() ? std::string() : "[" + id + "]",
                   std::move(message));
}

void QVLogManager::QVNSLogFrom(int64_t section, int64_t level, const std::string& line) {
    int64_t mask = impl_->nsLogSection.load(std::memory_order_relaxed);
    if (level == QVLogLevelNone || level > impl_->nsLogLevel.load(std::memory_order_relaxed) ||
        mask == -1 || !maskPasses(mask, section))
        return;
    writeConsoleRecord(line);
}

void QVLogManager::QVFileLogFrom(int64_t section, int64_t level, const std::string& line) {
    if (level > impl_->fileLogLevel.load(std::memory_order_relaxed) ||
        !impl_->hasLogPath.load(std::memory_order_relaxed) ||
        !maskPasses(impl_->fileLogSection.load(std::memory_order_relaxed), section))
        return;
    Impl* impl = impl_;
    impl->writeQueue->async([impl, line] { impl->logMessage(line); });
}

void QVLogManager::setLogPath(const std::optional<std::string>& basePath) {
    // An empty path names no file: treat it as no path.
    std::optional<std::string> base =
        basePath && !basePath->empty() ? basePath : std::optional<std::string>();
    impl_->onWriteQueue([this, &base] { impl_->setLogPath(base); });
}

void QVLogManager::setLogLevel(int64_t level) {
    impl_->nsLogLevel.store(QVLogLevelNone);
    impl_->fileLogLevel.store(level);
}

void QVLogManager::setNSLogLevel(int64_t level) { impl_->nsLogLevel.store(level); }
void QVLogManager::setFileLogLevel(int64_t level) { impl_->fileLogLevel.store(level); }

void QVLogManager::setLogSection(int64_t mask) {
    impl_->nsLogSection.store(mask);
    impl_->fileLogSection.store(mask);
}

void QVLogManager::setNSLogSection(int64_t mask) { impl_->nsLogSection.store(mask); }
void QVLogManager::setFileLogSection(int64_t mask) { impl_->fileLogSection.store(mask); }

int64_t QVLogManager::currentLogLevel() const { return impl_->fileLogLevel.load(); }
int64_t QVLogManager::currentNSLogLevel() const { return impl_->nsLogLevel.load(); }
int64_t QVLogManager::currentFileLogSection() const { return impl_->fileLogSection.load(); }
int64_t QVLogManager::currentNSLogSection() const { return impl_->nsLogSection.load(); }

std::optional<std::string> QVLogManager::currentLogFilePath() const {
    std::optional<std::string> path;
    impl_->onWriteQueue([this, &path] { path = impl_->logPath; });
    return path;
}

std::vector<std::string> QVLogManager::logFilePaths() const {
    std::optional<std::string> base;
    uint64_t index = 0;
    impl_->onWriteQueue([this, &base, &index] {
        base = impl_->logBasePath;
        index = impl_->logShardIndex;
    });
    std::vector<std::string> paths;
    if (!base) return paths;
    for (uint64_t i = 0; i <= index; ++i) {
        std::string path = impl_->shardPathForIndex(*base, i);
        if (fileExists(path)) paths.push_back(std::move(path));
    }
    return paths;
}

void QVLogManager::flushFileBuffer() {
    impl_->onWriteQueue([this] { impl_->sendBufferedDataToFileLogger(); });
}

void QVLogManager::cleanup() {
    impl_->onWriteQueue([this] { impl_->cleanup(); });
}

void QVLogManager::setRotationLimitsForTesting(uint64_t bytes, uint64_t shards) {
    impl_->onWriteQueue([this, bytes, shards] {
        impl_->maxLogFileBytes = bytes ? bytes : kDefaultMaxLogFileBytes;
        impl_->maxLogShards = shards ? shards : kDefaultMaxLogShards;
    });
}

std::vector<QVLogEntry> QVLogManager::recentLogEntries() const {
    std::vector<QVLogRing::Entry> kept;
    {
        std::lock_guard lock(impl_->ringMutex);
        kept = impl_->recentLogEntries.entries();
    }
    std::vector<QVLogEntry> entries;
    entries.reserve(kept.size());
    for (auto& entry : kept) {
        const std::string_view tag = levelTag(entry.level);
        entries.push_back({entry.timestamp,
                           tag.size() >= 2 ? std::string(tag.substr(1, tag.size() - 2)) : "",
                           entry.section >= 0 ? kSectionNames[size_t(entry.section)] : "",
                           std::move(entry.message)});
    }
    return entries;
}

std::string QVLogManager::levelLogName(int64_t level) const { return levelTag(level); }

std::string QVLogManager::sectionLogName(int64_t section) const {
    int index = sectionIndex(section);
    if (index < 0) return {};
    return std::string("[") + kSectionNames[static_cast<size_t>(index)] + "]";
}

std::string QVLogManager::_sectionLogName(int64_t section) const {
    return nameForLogSection(section);
}

std::vector<std::string> QVLogManager::logLevelNames() {
    std::vector<std::string> names;
    for (const auto& l : kLevels) names.emplace_back(l.name);
    return names;
}

std::string QVLogManager::nameForLogLevel(int64_t level) {
    for (const auto& l : kLevels)
        if (l.value == level) return l.name;
    return {};
}

int64_t QVLogManager::logLevelForName(std::string_view name, bool* found) {
    std::string wanted = normalizedName(name);
    if (!wanted.empty()) {
        for (const auto& l : kLevels) {
            if (normalizedName(l.name) == wanted) {
                if (found) *found = true;
                return l.value;
            }
        }
    }
    if (found) *found = false;
    return QVLogLevelWarning;
}

std::vector<std::string> QVLogManager::logSectionNames() {
    return {kSectionNames.begin(), kSectionNames.end()};
}

std::string QVLogManager::nameForLogSection(int64_t section) {
    int index = sectionIndex(section);
    return index < 0 ? std::string() : kSectionNames[static_cast<size_t>(index)];
}

int64_t QVLogManager::logSectionForName(std::string_view name, bool* found) {
    std::string wanted = normalizedName(name);
    if (!wanted.empty()) {
        for (size_t i = 0; i < kSectionNames.size(); ++i) {
            if (normalizedName(kSectionNames[i]) == wanted) {
                if (found) *found = true;
                return int64_t{1} << i;
            }
        }
    }
    if (found) *found = false;
    return 0;
}

std::vector<std::string> QVLogManager::namesForLogSectionMask(int64_t mask) {
    std::vector<std::string> names;
    for (size_t i = 0; i < kSectionNames.size(); ++i)
        if (mask == 0 || (mask & (int64_t{1} << i)) != 0) names.emplace_back(kSectionNames[i]);
    return names;
}

void QVLogManager::writeData(std::string_view bytes, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    int ignored = 0;
    writeAll(fd, bytes, &ignored);
    ::close(fd);
}
