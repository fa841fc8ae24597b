#pragma once
// The application icon store: one PNG file per bundle identifier in the
// engine's icon folder, written once per identifier and read back for
// monitoring clients as base64 TIFF text. Every file access runs on the
// concurrent queue "QVICON.Write.Queue".

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Dispatch.h"
#include "QVLogManager.h"
#include "QVThreadSafeDictionary.h"

class QVImage;

class QVICONManager : public std::enable_shared_from_this<QVICONManager>, public QVLogProtocol {
public:
    // Bundle identifier to base64 text (no line breaks) of the icon's TIFF form.
    using IconTexts = std::map<std::string, std::string>;

    static std::shared_ptr<QVICONManager> sharedInstance();

    // The folder is expected to exist; nullopt unsets it.
    void setICONFolderPath(std::optional<std::string> path);
    std::optional<std::string> folderPath() const;
    const qv::dispatch::QueuePtr& writeQueue() const { return writeQueue_; }

    // Stores the icon once per identifier, asynchronously. Does nothing
    // before the folder is set, without an image or identifier, or when the
    // identifier was stored before. An icon file already present (from an
    // earlier run) is kept as it is and only recorded.
    void storeICONImage(std::shared_ptr<const QVImage> image, const std::string& identifier);
    // The stored image of the identifier, read now; nullptr when there is none.
    std::shared_ptr<const QVImage> loadImageOfIdentifier(const std::string& identifier);
    // Calls `complete` with {identifier: base64 TIFF} or nullopt: at once for
    // an empty identifier, else from the write queue.
    void getIconOfBundlId(const std::string& identifier,
                          std::function<void(std::optional<IconTexts>)> complete);
    // Calls `complete` from the write queue with every identifier stored in
    // this process whose icon can be read.
    void storedIcons(std::function<void(IconTexts)> complete);

    int64_t logSection() const override { return QVLogSectionTool; }

private:
    QVICONManager();

    // Where the identifier's file lives, or nullopt when no safe path can be
    // made (no folder, or an identifier that would leave the folder).
    std::optional<std::string> locationFor(const std::string& identifier) const;

    mutable std::mutex folderMutex_;
    std::optional<std::string> folderPath_;
    qv::dispatch::QueuePtr writeQueue_;
    QVThreadSafeDictionary<std::string, std::string> storeIcons_;
};
