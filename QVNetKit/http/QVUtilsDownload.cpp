#include "QVUtilsDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>

#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVUtils.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kMaxRunning = 4;
constexpr size_t kMaxWaiting = 32;
constexpr double kTimeout = 30;
constexpr uint64_t kTextCap = 67108864;
constexpr uint64_t kFileCap = 268435456;

// Confined to its serial queue.
struct Gate {
    qv::dispatch::QueuePtr queue =
        QVQueueManager::createQueueWithLabel("QV.Utils.DownloadAdmission");
    uint64_t running = 0;
    std::deque<std::function<void()>> waiting;
};

Gate& gate() {
    static Gate* g = new Gate();
    return *g;
}

void admit(std::function<void()> start, std::function<void()> refuse) {
    gate().queue->async([start = std::move(start), refuse = std::move(refuse)]() mutable {
        Gate& g = gate();
        if (g.running >= kMaxRunning) {
            if (g.waiting.size() < kMaxWaiting) {
                g.waiting.push_back(std::move(start));
            } else {
                refuse();
            }
            return;
        }
        ++g.running;
        start();
    });
}

void release() {
    gate().queue->async([] {
        Gate& g = gate();
        if (!g.waiting.empty()) {
            auto next = std::move(g.waiting.front());
            g.waiting.pop_front();
            next();  // takes over the finished download's slot
            return;
        }
        if (g.running > 0) --g.running;
    });
}

std::string temporaryFolder() {
    const char* t = std::getenv("TMPDIR");
    std::string folder = (t && *t) ? t : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::optional<Bytes> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
    uint8_t buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

// The downloaded file's bytes, the file removed; nothing, with *readError
// set, when it cannot be read.
std::optional<Bytes> takeDownloadedFile(const std::string& file,
                                        std::optional<QVError>* readError) {
    auto bytes = readWholeFile(file);
    ::unlink(file.c_str());
    if (!bytes)
        *readError = QVError{"NSCocoaErrorDomain", 260, "failed to read the downloaded file"};
    return bytes;
}

void logFailure(const std::string& url, const std::optional<QVError>& error) {
    auto& lm = QVLogManager::sharedInstance();
    if (!lm.checkLogSection(QVUtils::logSection(), QVLogLevelWarning)) return;
    lm.QVLogFrom(QVUtils::logSection(), QVLogLevelWarning, "Download failed url=%s error=%s",
                 QVLogManager::URLSummary(url, 160).c_str(),
                 QVLogManager::errorSummary(error, 160).c_str());
}

// The outcome of one admitted download: the temporary file when the body was
// installed there, and the error otherwise.
using Finish = std::function<void(std::optional<std::string> file, std::optional<QVError> error)>;

// Starts one download on the gate's queue; `finish` runs once, on the HTTP
// client's queue (or on the gate's queue for a bad URL).
void startDownload(const std::string& urlText, uint64_t cap,
                   QVURLSessionSocketProvider socketProvider, Finish finish) {
    auto url = QVURL::URLWithString(urlText);
    if (!url || url->host().empty()) {
        finish(std::nullopt, QVURLError(QVURLErrorBadURL, "invalid download URL"));
        return;
    }
    std::string path = temporaryFolder() + "/qv-download-" + QVUtils::newUUIDString();
    QVURLRequest request(*url);
    request.reloadIgnoringLocalCacheData = true;
    request.timeoutInterval = kTimeout;
    auto task = QVURLSession::downloadTaskWithRequest(
        std::move(request), kTimeout, cap, QVURL::fileURLWithPath(path), std::move(socketProvider),
        [finish, path](std::optional<QVURL> location, std::shared_ptr<QVHTTPURLResponse> response,
                       std::optional<QVError> error) {
            if (!error && response && (response->statusCode < 200 || response->statusCode > 299)) {
                // An error page is not the resource.
                ::unlink(path.c_str());
                finish(std::nullopt, QVURLError(QVURLErrorBadServerResponse,
                                                "unexpected HTTP status " +
                                                    std::to_string(response->statusCode)));
                return;
            }
            if (error || !location) {
                finish(std::nullopt, error);
                return;
            }
            finish(path, std::nullopt);
        });
    task->resume();
}

}  // namespace

uint64_t QVUtilsDownload::runningDownloadCount() {
    uint64_t n = 0;
    gate().queue->sync([&] { n = gate().running; });
    return n;
}

uint64_t QVUtilsDownload::waitingDownloadCount() {
    uint64_t n = 0;
    gate().queue->sync([&] { n = gate().waiting.size(); });
    return n;
}

void QVUtilsDownload::downloadContent(const std::optional<std::string>& url, uint64_t maximumSize,
                                      QVURLSessionSocketProvider socketProvider,
                                      TextCompletion complete) {
    std::string urlText = url.value_or("");
    uint64_t cap = (maximumSize >= 1 && maximumSize < kTextCap) ? maximumSize : kTextCap;
    auto done = std::make_shared<TextCompletion>(std::move(complete));
    admit(
        [urlText, cap, maximumSize, socketProvider, done] {
            startDownload(urlText, cap, socketProvider,
                          [urlText, maximumSize, done](std::optional<std::string> file,
                                                       std::optional<QVError> error) {
                              std::optional<std::string> content;
                              std::optional<QVError> readError;
                              if (file) {
                                  auto bytes = takeDownloadedFile(*file, &readError);
                                  if (bytes && QVUtils::cleanUTF8(*bytes).size() != bytes->size()) {
                                      readError = QVError{"NSCocoaErrorDomain", 261,
                                                          "downloaded content is not UTF-8 text"};
                                  } else if (bytes) {
                                      content = std::string(bytes->begin(), bytes->end());
                                  }
                              }
                              release();
                              auto effective = error ? error : readError;
                              bool tooLarge = maximumSize != 0 && effective &&
                                              effective->domain == QVURLErrorDomain &&
                                              effective->code == QVURLErrorDataLengthExceedsMaximum;
                              if (!content) logFailure(urlText, effective);
                              if (*done) (*done)(content.has_value(), std::move(content), tooLarge);
                          });
        },
        [done] {
            if (*done) (*done)(false, std::nullopt, false);
        });
}

void QVUtilsDownload::downloadContent(const std::optional<std::string>& url, uint64_t maximumSize,
                                      TextCompletion complete) {
    downloadContent(url, maximumSize, nullptr, std::move(complete));
}

void QVUtilsDownload::downloadContent(const std::optional<std::string>& url,
                                      PlainTextCompletion complete) {
    downloadContent(
        url, 0, nullptr,
        [complete = std::move(complete)](bool ok, std::optional<std::string> text, bool) {
            if (complete) complete(ok, std::move(text));
        });
}

void QVUtilsDownload::downloadContentData(const std::optional<std::string>& url,
                                          DataCompletion complete) {
    std::string urlText = url.value_or("");
    auto done = std::make_shared<DataCompletion>(std::move(complete));
    admit(
        [urlText, done] {
            startDownload(
                urlText, kFileCap, nullptr,
                [urlText, done](std::optional<std::string> file, std::optional<QVError> error) {
                    std::optional<Bytes> data;
                    std::optional<QVError> readError;
                    if (file) {
                        data = takeDownloadedFile(*file, &readError);
                    }
                    release();
                    if (!data) logFailure(urlText, error ? error : readError);
                    if (*done) (*done)(data.has_value(), std::move(data));
                });
        },
        [done] {
            if (*done) (*done)(false, std::nullopt);
        });
}

void QVUtilsDownload::downloadContentFile(const std::optional<std::string>& url,
                                          FileCompletion complete) {
    std::string urlText = url.value_or("");
    auto done = std::make_shared<FileCompletion>(std::move(complete));
    admit(
        [urlText, done] {
            startDownload(
                urlText, kFileCap, nullptr,
                [urlText, done](std::optional<std::string> file, std::optional<QVError> error) {
                    release();
                    bool ok = !error && file.has_value();
                    if (!ok) logFailure(urlText, error);
                    if (*done) (*done)(ok, ok ? std::move(file) : std::nullopt);
                });
        },
        [done] {
            if (*done) (*done)(false, std::nullopt);
        });
}
