// Download tasks: the body streams into a hidden staging file beside the
// destination, reading pauses while file writes are outstanding, and the
// finished file is installed with one rename (or, after a 304, discarded).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QVURLSession.h"
#include "QVUtils.h"

using Bytes = std::vector<uint8_t>;

namespace {

std::optional<QVError> writeAll(int fd, const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return QVURLError(QVURLErrorCannotWriteToFile, "failed to write download");
        done += size_t(n);
    }
    return std::nullopt;
}

}  // namespace

bool QVURLSessionDataTask::_prepareDownloadFileWithError(QVError* error) {
    if (!downloadDestinationURL_ || downloadFileHandle_ >= 0) return true;
    const QVURL& dest = *downloadDestinationURL_;
    std::string path = dest.filePath();
    if (!dest.isFileURL() || path.empty()) {
        *error = QVURLError(QVURLErrorCannotCreateFile, "download destination must be a file URL");
        return false;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (folder.empty() || name.empty() || name == "/") {
        *error = QVURLError(QVURLErrorCannotCreateFile, "download destination path is invalid");
        return false;
    }
    std::string staging = folder + (folder == "/" ? "" : "/") + "." + name + ".qv-download-" +
                          QVUtils::newUUIDString() + ".tmp";
    int created = ::open(staging.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (created < 0) {
        *error = QVURLError(QVURLErrorCannotCreateFile, "failed to create download destination");
        return false;
    }
    ::close(created);
    downloadTemporaryPath_ = staging;
    int fd = ::open(staging.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(staging.c_str());
        downloadTemporaryPath_.clear();
        *error = QVURLError(QVURLErrorCannotOpenFile, "failed to open download destination");
        return false;
    }
    downloadFileHandle_ = fd;
    return true;
}

void QVURLSessionDataTask::writeDownloadBytes(const uint8_t* bytes, size_t length) {
    auto data = std::make_shared<Bytes>(bytes, bytes + length);
    ++pendingDownloadWriteCount_;
    receivedBodyLength_ += length;
    int fd = downloadFileHandle_;
    std::weak_ptr<QVURLSessionDataTask> weak = shared_from_this();
    QueuePtr taskQueue = queue_;
    downloadFileQueue_->async([weak, fd, data, taskQueue] {
        std::optional<QVError> error =
            fd >= 0 ? writeAll(fd, *data)
                    : QVURLError(QVURLErrorCannotWriteToFile, "failed to write download");
        taskQueue->async([weak, error] {
            if (auto self = weak.lock()) self->_downloadWriteDidCompleteWithError(error);
        });
    });
}

void QVURLSessionDataTask::_downloadWriteDidCompleteWithError(std::optional<QVError> error) {
    if (pendingDownloadWriteCount_ > 0) --pendingDownloadWriteCount_;
    if (completed_) return;
    if (error) {
        failAndForceDisconnect(*error);
        return;
    }
    if (pendingDownloadWriteCount_ > 0) return;
    if (downloadFinishPending_) {
        downloadFinishPending_ = false;
        auto data = std::move(downloadPendingFinishData_);
        downloadPendingFinishData_.reset();
        finishWithData(std::move(data), std::nullopt);
        return;
    }
    if (!cancelled_ && !downloadFinalizationPending_ && socket_) socket_->readData();
}

bool QVURLSessionDataTask::_isCurrentDownloadFinalizationGeneration(uint64_t generation) const {
    return !completed_ && downloadFinalizationPending_ &&
           generation == downloadFinalizationGeneration_;
}

void QVURLSessionDataTask::_beginDownloadFinalizationWithData(std::optional<Bytes> data) {
    if (completed_ || downloadFinalizationPending_) return;
    downloadFinalizationPending_ = true;
    downloadFinishPending_ = false;
    downloadPendingFinishData_.reset();
    uint64_t generation = ++downloadFinalizationGeneration_;
    abandonBodyStreamRead();
    _stopConnectWatchdog();
    if (socket_) socket_->setDelegate({});

    // The handle leaves the task here, so no other path closes it again.
    int fd = downloadFileHandle_;
    downloadFileHandle_ = -1;
    std::weak_ptr<QVURLSessionDataTask> weak = shared_from_this();
    QueuePtr taskQueue = queue_;
    QueuePtr fileQueue = downloadFileQueue_;
    auto finishData = std::make_shared<std::optional<Bytes>>(std::move(data));

    fileQueue->async([weak, fd, generation, taskQueue, fileQueue, finishData] {
        std::optional<QVError> closeError;
        if (fd >= 0) {
            // On disk before it can replace the destination.
            bool ok = ::fsync(fd) == 0;
            ok = (::close(fd) == 0) && ok;
            if (!ok)
                closeError =
                    QVURLError(QVURLErrorCannotCloseFile, "failed to close download destination");
        }
        taskQueue->async([weak, generation, closeError, taskQueue, fileQueue, finishData] {
            auto self = weak.lock();
            if (!self || !self->_isCurrentDownloadFinalizationGeneration(generation)) return;
            if (closeError) {
                self->completeWithData(std::nullopt, closeError);
                return;
            }
            std::string staging = self->downloadTemporaryPath_;
            std::string destination = self->downloadDestinationURL_->filePath();
            bool preserve = self->downloadShouldPreserveDestination_;
            fileQueue->async([weak, generation, taskQueue, staging, destination, preserve,
                              finishData] {
                bool current = false;
                taskQueue->sync([&] {
                    auto self = weak.lock();
                    current = self && self->_isCurrentDownloadFinalizationGeneration(generation);
                });
                if (!current) return;
                std::optional<QVError> error;
                if (preserve) {
                    if (!staging.empty() && ::unlink(staging.c_str()) != 0 && errno != ENOENT) {
                        std::string text = std::strerror(errno);
                        error = QVURLError(
                            QVURLErrorCannotRemoveFile,
                            text.empty() ? "failed to discard download staging file" : text);
                    }
                } else if (!staging.empty() && !destination.empty()) {
                    if (::rename(staging.c_str(), destination.c_str()) != 0) {
                        error = QVURLError(
                            QVURLErrorCannotMoveFile,
                            std::string("failed to install download: ") + std::strerror(errno));
                    }
                }
                taskQueue->async([weak, generation, error, finishData] {
                    auto self = weak.lock();
                    if (!self || !self->_isCurrentDownloadFinalizationGeneration(generation))
                        return;
                    if (!error) self->downloadTemporaryPath_.clear();
                    self->completeWithData(std::move(*finishData), error);
                });
            });
        });
    });
}
