#pragma once
// QVMimeType names the media type of content from its leading bytes (its
// magic signature); the file name plays no part. The table of 59 formats is
// tried in a fixed order that settles every overlap (EPUB before ZIP, CR2
// before TIFF, WEBP and AVI before WAV, Opus before Ogg, DEB before AR).
// Content that matches nothing has no type: there is no default.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

class QVMimeTypeModel {
public:
    using MatchesBlock = std::function<bool(std::span<const uint8_t>, const QVMimeTypeModel&)>;

    QVMimeTypeModel(std::string mime, std::string ext, uint64_t type, uint64_t bytesCount,
                    MatchesBlock matchesBlock);

    std::string mime;
    std::string ext;
    uint64_t type = 0;
    uint64_t bytesCount = 0;
    MatchesBlock matchesBlock;
};

class QVMimeType {
public:
    static QVMimeType& sharedInstance();

    // Reads the file and detects its type; nullptr for an unreadable file or
    // unknown content.
    std::shared_ptr<const QVMimeTypeModel> mimeTypeModelWithPath(const std::string& path) const;
    std::shared_ptr<const QVMimeTypeModel> parse(std::span<const uint8_t> data) const;
    const std::vector<std::shared_ptr<const QVMimeTypeModel>>& mimeTypeModelArray() const {
        return models_;
    }

private:
    QVMimeType();
    std::vector<std::shared_ptr<const QVMimeTypeModel>> models_;
};
