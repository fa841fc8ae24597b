#include "QVDumpManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "QVLogManager.h"
#include "QVPlatformGate.h"
#include "QVQueueManager.h"
#include "QVRegularExpression.h"
#include "QVUtils.h"

namespace {

// The hidden host groups: the system vendor's domain, and the crash-report
// service's two domains and its report-upload host.
constexpr std::string_view kAppleDomain = "apple.com";
constexpr std::string_view kCrashlyticsDomains[] = {"crashlytics.com",
                                                    "crashlytics.googleapis.com"};
constexpr std::string_view kCrashlyticsUploadPrefix = "crashlyticsreports-pa.";

constexpr size_t kReadPiece = 65535;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

QVError readError(int64_t code, std::string message) {
    return QVError{QVDumpManagerErrorDomain, code,
                   message.empty() ? std::string("dump read failed") : std::move(message)};
}

// The failure's reason, with the action that failed when the system gives
// none.
std::string reasonOf(int err, const char* fallback) {
    const char* text = err ? std::strerror(err) : nullptr;
    return text && *text ? std::string(text) : std::string(fallback);
}

bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Files of the store are the owner's alone; a link planted at a capture
// path is not followed.
int openForAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void putLittleEndian64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(value >> (8 * i));
}

uint64_t getLittleEndian64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t(in[i]) << (8 * i);
    return value;
}

uint64_t fileSizeOrZero(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return uint64_t(st.st_size);
}

// Offset plus length of the last record, held at the largest value when a
// damaged record would carry it past.
uint64_t coveredLengthOf(const std::vector<QVDumpFrame>& frames) {
    if (frames.empty()) return 0;
    const QVDumpFrame& last = frames.back();
    if (last.length > std::numeric_limits<uint64_t>::max() - last.offset)
        return std::numeric_limits<uint64_t>::max();
    return last.offset + last.length;
}

}  // namespace

QVDumpManager& QVDumpManager::sharedInstance() {
    // Writes still queued at exit hold the store; it is never destroyed.
    static std::shared_ptr<QVDumpManager>* const shared =
        new std::shared_ptr<QVDumpManager>(create());
    return **shared;
}

std::shared_ptr<QVDumpManager> QVDumpManager::create() {
    return std::shared_ptr<QVDumpManager>(new QVDumpManager());
}

QVDumpManager::QVDumpManager()
    : writeQueue_(QVQueueManager::createQueueWithLabel("QVDM.Write")),
      readQueue_(QVQueueManager::createQueueWithLabel("QVDM.Read")) {}

QVDumpManager::~QVDumpManager() = default;

// ---- Configuration ------------------------------------------------------------------------

void QVDumpManager::setDumpFolderPath(const std::string& path) {
    if (path.empty()) {
        {
            std::lock_guard lock(propertyLock_);
            dumpPath_.clear();
        }
        enabled_ = false;
        QVLOG(QVLogSectionNone, QVLogLevelWarning,
              "Dump capture disabled because its folder is unavailable");
        return;
    }
    std::lock_guard lock(propertyLock_);
    dumpPath_ = path;
}

std::string QVDumpManager::dumpPath() const {
    std::lock_guard lock(propertyLock_);
    return dumpPath_;
}

void QVDumpManager::setFilterKeyWords(const std::string& text) {
    std::shared_ptr<QVDumpFilterSnapshot> snapshot;
    if (!text.empty()) {
        snapshot = std::make_shared<QVDumpFilterSnapshot>();
        std::string compact;
        for (char c : text) {
            if (c != ' ') compact += c;
        }
        size_t start = 0;
        while (true) {
            size_t comma = compact.find(',', start);
            std::string part = compact.substr(
                start, comma == std::string::npos ? std::string::npos : comma - start);
            snapshot->keywords.push_back(part);
            if (!part.empty() && part.find_first_of("*?") != std::string::npos) {
                auto expression = QVRegularExpression::create(QVUtils::regexForWildcard(part),
                                                              QVRegularExpression::kUserPattern);
                if (expression) {
                    snapshot->regexs.push_back(std::move(expression));
                } else {
                    QVLOG(QVLogSectionNone, QVLogLevelWarning,
                          "Dump keyword has an invalid regular expression: \"%s\"",
                          QVLogManager::boundedString(part, 96).c_str());
                }
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    std::lock_guard lock(propertyLock_);
    filterSnapshot_ = std::move(snapshot);
}

std::shared_ptr<const QVDumpFilterSnapshot> QVDumpManager::filterSnapshot() const {
    std::lock_guard lock(propertyLock_);
    return filterSnapshot_;
}

// ---- Capture decision ---------------------------------------------------------------------

bool QVDumpManager::captureAvailable() const { return enabled_ && !dumpPath().empty(); }

bool QVDumpManager::_isAppleHost(const std::string& host) {
    const std::string lower = lowerASCII(host);
    return lower == kAppleDomain || endsWith(lower, "." + std::string(kAppleDomain));
}

bool QVDumpManager::isCrashlyticsHost(const std::string& host) {
    const std::string lower = lowerASCII(host);
    for (std::string_view domain : kCrashlyticsDomains) {
        if (endsWith(lower, domain)) return true;
    }
    return lower.starts_with(kCrashlyticsUploadPrefix);
}

bool QVDumpManager::_host(const std::string& host, const QVDumpFilterSnapshot* snapshot) {
    if (host.empty() || !snapshot) return false;
    const std::string lowerHost = lowerASCII(host);
    for (const std::string& keyword : snapshot->keywords) {
        if (keyword.empty() || keyword.find_first_of("*?") != std::string::npos) continue;
        if (lowerHost.find(lowerASCII(keyword)) != std::string::npos) return true;
    }
    for (const auto& expression : snapshot->regexs) {
        if (QVUtils::stringMatchExpression(host, expression.get())) return true;
    }
    return false;
}

bool QVDumpManager::shouldDUMPData(const std::string& host) const {
    if (host.empty() || !captureAvailable()) return false;
    if (hideAppleRequest_ && _isAppleHost(host)) return false;
    if (hideCrashlyticsRequest_ && isCrashlyticsHost(host)) return false;
    if (keywordFilter_) {
        const auto snapshot = filterSnapshot();
        const bool matches = _host(host, snapshot.get());
        return keywordFilterIsBlacklist_ ? !matches : matches;
    }
    return true;
}

// ---- Writing ------------------------------------------------------------------------------

std::string QVDumpManager::pathOf(const std::string& folder, int64_t identifier, bool receive,
                                  const char* extension) {
    if (folder.empty()) return {};
    std::string path = folder;
    if (path.back() != '/') path += '/';
    return path + std::to_string(identifier) + (receive ? "_receive" : "_send") + extension;
}

std::string QVDumpManager::payloadPathOfId(int64_t identifier, bool receive) const {
    return pathOf(dumpPath(), identifier, receive, ".dump");
}

std::string QVDumpManager::indexPathOfId(int64_t identifier, bool receive) const {
    return pathOf(dumpPath(), identifier, receive, ".idx");
}

void QVDumpManager::appendSendData(std::span<const uint8_t> data, int64_t identifier) {
    appendData(data, identifier, false);
}

void QVDumpManager::appendReceiveData(std::span<const uint8_t> data, int64_t identifier) {
    appendData(data, identifier, true);
}

void QVDumpManager::appendData(std::span<const uint8_t> data, int64_t identifier, bool receive) {
    if (!captureAvailable()) return;
    const std::string folder = dumpPath();
    std::string payload = pathOf(folder, identifier, receive, ".dump");
    if (data.empty() || payload.empty()) return;
    auto write = std::make_shared<const QVDumpPendingWrite>(
        QVDumpPendingWrite{std::vector<uint8_t>(data.begin(), data.end()), std::move(payload),
                           pathOf(folder, identifier, receive, ".idx"), wallSeconds()});
    if (_admitPendingWrite(write)) {
        writeGroup_.async(writeQueue_, [self = shared_from_this()] { self->writeOldestPending(); });
    } else {
        QVLOG(QVLogSectionNone, QVLogLevelWarning,
              "Dump write backlog over limit; dropping %lu-byte capture block",
              (unsigned long)data.size());
    }
}

void QVDumpManager::reportEvictions(uint64_t blocks, uint64_t bytes) {
    QVLOG(QVLogSectionNone, QVLogLevelWarning,
          "Dump write backlog full; dropped the %lu oldest capture block(s) (%llu bytes) to make "
          "room for newer ones",
          (unsigned long)blocks, (unsigned long long)bytes);
}

bool QVDumpManager::_admitPendingWrite(std::shared_ptr<const QVDumpPendingWrite> write) {
    const uint64_t byteCap = QVPlatformGate::maximumCapturePendingWriteBytes();
    const uint64_t length = write->data.size();
    if (length > byteCap) return false;
    bool admitted = false;
    uint64_t reportBlocks = 0, reportBytes = 0;
    {
        std::lock_guard lock(_writeAdmissionLock);
        auto room = [&] {
            return _pendingWriteBytes >= byteCap ? 0 : byteCap - _pendingWriteBytes;
        };
        uint64_t droppedBlocks = 0, droppedBytes = 0;
        while (!_pendingWrites.empty() &&
               (_pendingWriteCount >= kMaximumPendingWriteBlocks || room() < length)) {
            const uint64_t oldest = _pendingWrites.front()->data.size();
            _pendingWrites.pop_front();
            _pendingWriteCount = _pendingWriteCount ? _pendingWriteCount - 1 : 0;
            _pendingWriteBytes = _pendingWriteBytes >= oldest ? _pendingWriteBytes - oldest : 0;
            ++droppedBlocks;
            droppedBytes += oldest;
        }
        if (_pendingWriteCount < kMaximumPendingWriteBlocks && room() >= length) {
            _pendingWrites.push_back(std::move(write));
            ++_pendingWriteCount;
            _pendingWriteBytes += length;
            admitted = true;
        }
        if (droppedBlocks > 0) {
            const double now = monotonicSeconds();
            if (_evictedBlocks == 0) _evictionBurstStart = now;
            _evictedBlocks += droppedBlocks;
            _evictedBytes += droppedBytes;
            if (now - _evictionBurstStart >= kEvictionReportInterval) {
                reportBlocks = _evictedBlocks;
                reportBytes = _evictedBytes;
                _evictedBlocks = _evictedBytes = 0;
            }
        }
    }
    if (reportBlocks > 0) reportEvictions(reportBlocks, reportBytes);
    return admitted;
}

void QVDumpManager::writeOldestPending() {
    std::shared_ptr<const QVDumpPendingWrite> block;
    uint64_t reportBlocks = 0, reportBytes = 0;
    {
        std::lock_guard lock(_writeAdmissionLock);
        if (!_pendingWrites.empty()) {
            block = std::move(_pendingWrites.front());
            _pendingWrites.pop_front();
        }
        if (_pendingWrites.empty() && _evictedBlocks > 0) {
            reportBlocks = _evictedBlocks;
            reportBytes = _evictedBytes;
            _evictedBlocks = _evictedBytes = 0;
        }
    }
    if (reportBlocks > 0) reportEvictions(reportBlocks, reportBytes);
    if (!block) return;

    bool written = false;
    uint64_t offset = 0;
    int fd = openForAppend(block->payloadURL);
    if (fd < 0) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "Dump write failed");
        QVLOG(QVLogSectionNone, QVLogLevelTrace, "Dump write error: %s", std::strerror(errno));
    } else {
        struct stat st {};
        if (::fstat(fd, &st) == 0) offset = uint64_t(st.st_size);
        written = writeAll(fd, block->data.data(), block->data.size());
        if (!written) {
            QVLOG(QVLogSectionNone, QVLogLevelWarning, "Dump write failed");
            QVLOG(QVLogSectionNone, QVLogLevelTrace, "Dump write error: %s", std::strerror(errno));
        }
        if (::close(fd) != 0) {
            QVLOG(QVLogSectionNone, QVLogLevelWarning, "Dump close failed");
            QVLOG(QVLogSectionNone, QVLogLevelTrace, "Dump close error: %s", std::strerror(errno));
        }
    }

    bool inconsistent = false;
    {
        std::lock_guard lock(_writeAdmissionLock);
        const uint64_t length = block->data.size();
        if (_pendingWriteCount == 0 || _pendingWriteBytes < length) {
            _pendingWriteCount = 0;
            _pendingWriteBytes = 0;
            inconsistent = true;
        } else {
            --_pendingWriteCount;
            _pendingWriteBytes -= length;
        }
    }
    if (inconsistent) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning,
              "Dump write admission accounting was inconsistent");
    }
    if (!written) return;

    int index = openForAppend(block->indexURL);
    if (index < 0) {
        QVLOG(QVLogSectionNone, QVLogLevelTrace, "Dump frame index write error: %s",
              std::strerror(errno));
        return;
    }
    struct stat st {};
    if (::fstat(index, &st) != 0) {
        QVLOG(QVLogSectionNone, QVLogLevelTrace, "Dump frame index write error: %s",
              std::strerror(errno));
    } else if (uint64_t(st.st_size) < kIndexGrowthLimit) {
        uint8_t record[kIndexRecordSize];
        uint64_t timeBits = 0;
        static_assert(sizeof(double) == sizeof(uint64_t));
        std::memcpy(&timeBits, &block->wallTime, sizeof timeBits);
        putLittleEndian64(record, timeBits);
        putLittleEndian64(record + 8, offset);
        putLittleEndian64(record + 16, block->data.size());
        if (!writeAll(index, record, sizeof record)) {
            QVLOG(QVLogSectionNone, QVLogLevelTrace, "Dump frame index write error: %s",
                  std::strerror(errno));
        }
    }
    ::close(index);
}

void QVDumpManager::cleanSendContentForId(int64_t identifier) {
    cleanContentForId(identifier, false);
}

void QVDumpManager::cleanReceiveContentForId(int64_t identifier) {
    cleanContentForId(identifier, true);
}

void QVDumpManager::cleanContentForId(int64_t identifier, bool receive) {
    if (!captureAvailable()) return;
    const std::string folder = dumpPath();
    std::string payload = pathOf(folder, identifier, receive, ".dump");
    std::string index = pathOf(folder, identifier, receive, ".idx");
    writeGroup_.async(writeQueue_, [payload = std::move(payload), index = std::move(index)] {
        ::unlink(payload.c_str());
        ::unlink(index.c_str());
    });
}

void QVDumpManager::cleanAll() {
    const std::string folder = dumpPath();
    if (folder.empty()) return;
    qv::dispatch::Group done;
    done.async(writeQueue_, [folder] {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    });
    done.async(readQueue_, [] {});
    if (!done.wait(std::chrono::seconds(2))) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning,
              "Dump cleanAll exceeded its bounded window; deletion continues in the background so "
              "stop stays inside the NE deadline.");
    }
}

// ---- Reading ------------------------------------------------------------------------------

std::optional<QVDumpManager::Bytes> QVDumpManager::readDataOfPath(const std::string& path,
                                                                  uint64_t maximumLength,
                                                                  QVError* error) {
    auto fail = [&](QVError e) -> std::optional<Bytes> {
        if (error) *error = std::move(e);
        return std::nullopt;
    };
    struct stat st {};
    if (path.empty()) return fail(readError(1, "dump data not found"));
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return fail(readError(1, "dump data not found"));
        return fail(readError(3, "could not determine dump data size"));
    }
    if (st.st_size < 0 || uint64_t(st.st_size) > maximumLength)
        return fail(readError(2, "dump data exceeds the payload limit"));
    // Without waiting for a writer, should a pipe sit at the path; only a
    // plain file is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(readError(3, "could not open dump data"));
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(readError(3, "could not open dump data"));
    }

    Bytes data;
    data.reserve(size_t(st.st_size));
    std::optional<QVError> failure;
    std::vector<uint8_t> piece(kReadPiece + 1);
    while (true) {
        const uint64_t allowed = maximumLength - data.size();
        const size_t ask = size_t(std::min<uint64_t>(allowed, kReadPiece)) + 1;
        ssize_t n = ::read(fd, piece.data(), ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = readError(3, reasonOf(errno, "could not read dump data"));
            break;
        }
        if (n == 0) break;
        if (uint64_t(n) > allowed) {
            // The file grew while it was read.
            failure = readError(2, "dump data exceeds the payload limit");
            break;
        }
        data.insert(data.end(), piece.begin(), piece.begin() + n);
    }
    if (::close(fd) != 0 && !failure) {
        failure = readError(3, reasonOf(errno, "could not close dump data"));
    }
    if (failure) return fail(*failure);
    return data;
}

std::vector<QVDumpFrame> QVDumpManager::framesOfIndexData(std::span<const uint8_t> index) {
    std::vector<QVDumpFrame> frames;
    frames.reserve(index.size() / kIndexRecordSize);
    for (size_t at = 0; at + kIndexRecordSize <= index.size(); at += kIndexRecordSize) {
        QVDumpFrame frame;
        const uint64_t timeBits = getLittleEndian64(index.data() + at);
        std::memcpy(&frame.time, &timeBits, sizeof frame.time);
        frame.offset = getLittleEndian64(index.data() + at + 8);
        frame.length = getLittleEndian64(index.data() + at + 16);
        frames.push_back(frame);
    }
    return frames;
}

void QVDumpManager::readDataOfId(int64_t identifier, bool receive, uint64_t maximumLength,
                                 DataCompletion complete) {
    std::string path = payloadPathOfId(identifier, receive);
    readGroup_.async(readQueue_,
                     [path = std::move(path), maximumLength, complete = std::move(complete)] {
                         QVError error;
                         auto data = readDataOfPath(path, maximumLength, &error);
                         if (!complete) return;
                         if (data) {
                             complete(std::move(data), std::nullopt);
                         } else {
                             complete(std::nullopt, std::move(error));
                         }
                     });
}

void QVDumpManager::readSendDataOfId(int64_t identifier, uint64_t maximumLength,
                                     DataCompletion complete) {
    readDataOfId(identifier, false, maximumLength, std::move(complete));
}

void QVDumpManager::readSendDataOfId(int64_t identifier, DataCompletion complete) {
    readDataOfId(identifier, false, kDefaultReadLimit, std::move(complete));
}

void QVDumpManager::readReceiveDataOfId(int64_t identifier, uint64_t maximumLength,
                                        DataCompletion complete) {
    readDataOfId(identifier, true, maximumLength, std::move(complete));
}

void QVDumpManager::readReceiveDataOfId(int64_t identifier, DataCompletion complete) {
    readDataOfId(identifier, true, kDefaultReadLimit, std::move(complete));
}

void QVDumpManager::readFrames(
    int64_t identifier, bool receive,
    std::function<void(std::vector<QVDumpFrame>, uint64_t, std::optional<QVError>)> done) {
    std::string index = indexPathOfId(identifier, receive);
    std::string payload = payloadPathOfId(identifier, receive);
    readGroup_.async(readQueue_, [index = std::move(index), payload = std::move(payload),
                                  done = std::move(done)] {
        QVError error;
        // No index the writer makes is longer; a longer one is not ours.
        auto data = readDataOfPath(index, kMaximumIndexFileSize, &error);
        if (!data) {
            done({}, 0, std::move(error));
            return;
        }
        done(framesOfIndexData(*data), fileSizeOrZero(payload), std::nullopt);
    });
}

void QVDumpManager::readFrameIndexOfId(int64_t identifier, bool receive,
                                       FrameIndexCompletion complete) {
    if (!complete) return;
    readFrames(identifier, receive,
               [complete = std::move(complete)](std::vector<QVDumpFrame> frames,
                                                uint64_t payloadSize, std::optional<QVError> err) {
                   if (err) {
                       complete({}, false, std::move(err));
                       return;
                   }
                   const bool covers = coveredLengthOf(frames) >= payloadSize;
                   complete(std::move(frames), covers, std::nullopt);
               });
}

void QVDumpManager::readFrameSummaryOfId(int64_t identifier, bool receive,
                                         FrameSummaryCompletion complete) {
    if (!complete) return;
    readFrames(identifier, receive,
               [complete = std::move(complete)](std::vector<QVDumpFrame> frames,
                                                uint64_t payloadSize, std::optional<QVError> err) {
                   const double nan = std::numeric_limits<double>::quiet_NaN();
                   QVDumpFrameSummary summary{nan, nan, 0, false};
                   if (err) {
                       complete(summary, std::move(err));
                       return;
                   }
                   if (!frames.empty()) {
                       summary.firstTime = frames.front().time;
                       summary.lastTime = frames.back().time;
                   }
                   summary.coveredLength = coveredLengthOf(frames);
                   summary.coversWholePayload = summary.coveredLength >= payloadSize;
                   complete(summary, std::nullopt);
               });
}

// ---- Inspection ---------------------------------------------------------------------------

QVDumpManager::AdmissionSnapshot QVDumpManager::_writeAdmissionSnapshot() const {
    std::lock_guard lock(_writeAdmissionLock);
    return {_pendingWriteCount, _pendingWriteBytes};
}

QVDumpManager::FilterDescription QVDumpManager::filterDescription() const {
    FilterDescription description;
    if (auto snapshot = filterSnapshot()) {
        description.keywords = snapshot->keywords;
        for (const auto& expression : snapshot->regexs)
            description.regexs.push_back(expression->pattern());
    }
    return description;
}
