#include "QVICONManager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QVImage.h"
#include "QVQueueManager.h"
#include "QVUtils.h"

namespace {

bool fileExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Writes through a temporary file in the same folder and renames it into
// place, so a reader (or a crash) never leaves a half-written icon behind
// that would then be kept forever.
bool writeFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string tmpl = path + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmpl.c_str());
    return ok;
}

std::string tiffBase64(const QVImage& image) {
    return QVUtils::base64EncodeData(image.TIFFRepresentation());
}

}  // namespace

QVICONManager::QVICONManager()
    : writeQueue_(QVQueueManager::createQueueWithLabel("QVICON.Write.Queue",
                                                       qv::dispatch::QueueKind::Concurrent)) {}

std::shared_ptr<QVICONManager> QVICONManager::sharedInstance() {
    static const std::shared_ptr<QVICONManager> instance(new QVICONManager());
    return instance;
}

void QVICONManager::setICONFolderPath(std::optional<std::string> path) {
    std::lock_guard lock(folderMutex_);
    folderPath_ = std::move(path);
}

std::optional<std::string> QVICONManager::folderPath() const {
    std::lock_guard lock(folderMutex_);
    return folderPath_;
}

std::optional<std::string> QVICONManager::locationFor(const std::string& identifier) const {
    auto folder = folderPath();
    if (!folder || folder->empty()) return std::nullopt;
    // Identifiers become file names as they are; one that holds a path
    // separator (or a NUL) would name a file outside the folder.
    if (identifier.find('/') != std::string::npos || identifier.find('\0') != std::string::npos)
        return std::nullopt;
    return *folder + "/" + identifier + ".png";
}

void QVICONManager::storeICONImage(std::shared_ptr<const QVImage> image,
                                   const std::string& identifier) {
    if (!folderPath() || !image || identifier.empty()) return;
    if (storeIcons_.objectForKey(identifier)) return;

    std::weak_ptr<QVICONManager> weak = weak_from_this();
    writeQueue_->async([weak, image = std::move(image), identifier] {
        auto self = weak.lock();
        if (!self) return;
        auto location = self->locationFor(identifier);
        if (!location) {
            QVLOG_SOURCE(
                *self, QVLogLevelWarning, "Icon folder path error. path=%s",
                QVLogManager::redactedString(self->folderPath().value_or(""), 256).c_str());
            return;
        }
        if (!fileExists(*location)) {
            if (auto png = image->PNGRepresentation()) writeFileReplacing(*location, *png);
        }
        self->storeIcons_.setObject(*location, identifier);
    });
}

std::shared_ptr<const QVImage> QVICONManager::loadImageOfIdentifier(const std::string& identifier) {
    auto folder = folderPath();
    if (!folder) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Icon folder not config.");
        return nullptr;
    }
    if (identifier.empty()) return nullptr;
    auto location = locationFor(identifier);
    if (!location) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Read icon folder path error. path=%s",
                     QVLogManager::redactedString(*folder, 256).c_str());
        return nullptr;
    }
    return QVImage::imageWithContentsOfFile(*location);
}

void QVICONManager::getIconOfBundlId(const std::string& identifier,
                                     std::function<void(std::optional<IconTexts>)> complete) {
    if (!complete) return;
    if (identifier.empty()) {
        complete(std::nullopt);
        return;
    }
    std::weak_ptr<QVICONManager> weak = weak_from_this();
    writeQueue_->async([weak, identifier, complete = std::move(complete)] {
        auto self = weak.lock();
        if (!self) return;
        auto image = self->loadImageOfIdentifier(identifier);
        if (!image) {
            complete(std::nullopt);
            return;
        }
        complete(IconTexts{{identifier, tiffBase64(*image)}});
    });
}

void QVICONManager::storedIcons(std::function<void(IconTexts)> complete) {
    if (!complete) return;
    std::weak_ptr<QVICONManager> weak = weak_from_this();
    writeQueue_->async([weak, complete = std::move(complete)] {
        auto self = weak.lock();
        if (!self) return;
        IconTexts icons;
        for (const auto& identifier : self->storeIcons_.allKeys()) {
            if (auto image = self->loadImageOfIdentifier(identifier))
                icons[identifier] = tiffBase64(*image);
        }
        complete(std::move(icons));
    });
}
