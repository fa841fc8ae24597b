#include "QVMimeType.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string_view>

QVMimeTypeModel::QVMimeTypeModel(std::string mime_, std::string ext_, uint64_t type_,
                                 uint64_t bytesCount_, MatchesBlock matchesBlock_)
    : mime(std::move(mime_)),
      ext(std::move(ext_)),
      type(type_),
      bytesCount(bytesCount_),
      matchesBlock(std::move(matchesBlock_)) {}

namespace {

using View = std::span<const uint8_t>;

// The bytes at `offset` equal `sig`; bytes beyond the content never match.
bool at(View d, size_t offset, std::initializer_list<int> sig) {
    if (offset + sig.size() > d.size()) return false;
    size_t i = offset;
    for (int b : sig)
        if (d[i++] != static_cast<uint8_t>(b)) return false;
    return true;
}

bool atText(View d, size_t offset, std::string_view text) {
    if (offset + text.size() > d.size()) return false;
    return std::equal(text.begin(), text.end(), d.begin() + offset,
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

bool oneOf(View d, size_t offset, std::initializer_list<int> values) {
    if (offset >= d.size()) return false;
    return std::find(values.begin(), values.end(), d[offset]) != values.end();
}

// The first 42 82 in the first 4100 bytes names the EBML document type.
bool ebmlDocType(View d, std::string_view name) {
    View head = d.first(std::min<size_t>(d.size(), 4100));
    for (size_t p = 0; p + 1 < head.size(); ++p) {
        if (head[p] == 0x42 && head[p + 1] == 0x82) return atText(head, p + 3, name);
    }
    return false;
}

bool mp4(View d) {
    if (at(d, 0, {0, 0, 0}) && oneOf(d, 3, {0x18, 0x20}) && atText(d, 4, "ftyp")) return true;
    if (atText(d, 0, "3gp5")) return true;
    if (at(d, 0, {0, 0, 0, 0x1C}) && atText(d, 4, "ftypmp42") && atText(d, 16, "mp41mp42isom"))
        return true;
    if (at(d, 0, {0, 0, 0, 0x1C}) && atText(d, 4, "ftypisom")) return true;
    if (at(d, 0, {0, 0, 0, 0x1C}) && atText(d, 4, "ftypmp42")) return true;
    return false;
}

bool tiffMagic(View d) {
    return at(d, 0, {0x49, 0x49, 0x2A, 0x00}) || at(d, 0, {0x4D, 0x4D, 0x00, 0x2A});
}

}  // namespace

QVMimeType& QVMimeType::sharedInstance() {
    static QVMimeType instance;
    return instance;
}

QVMimeType::QVMimeType() {
    struct Row {
        const char* mime;
        const char* ext;
        uint64_t type;
        uint64_t bytes;
        std::function<bool(View)> test;
    };
    const Row rows[] = {
        {"image/jpeg", "jpg", 19, 3,
         [](View d) {
             return at(d, 0, {0xFF, 0xD8, 0xFF});
         }},
        {"image/png", "png", 37, 4,
         [](View d) {
             return at(d, 0, {0x89, 0x50, 0x4E, 0x47});
         }},
        {"image/gif", "gif", 16, 3, [](View d) { return atText(d, 0, "GIF"); }},
        {"image/webp", "webp", 51, 12, [](View d) { return atText(d, 8, "WEBP"); }},
        {"image/flif", "flif", 14, 4, [](View d) { return atText(d, 0, "FLIF"); }},
        {"image/x-canon-cr2", "cr2", 6, 10,
         [](View d) { return tiffMagic(d) && atText(d, 8, "CR"); }},
        {"image/tiff", "tif", 47, 4, [](View d) { return tiffMagic(d); }},
        {"image/bmp", "bmp", 3, 2, [](View d) { return atText(d, 0, "BM"); }},
        {"image/vnd.ms-photo", "jxr", 20, 3,
         [](View d) {
             return at(d, 0, {0x49, 0x49, 0xBC});
         }},
        {"image/vnd.adobe.photoshop", "psd", 39, 4, [](View d) { return atText(d, 0, "8BPS"); }},
        {"application/epub+zip", "epub", 11, 58,
         [](View d) {
             return at(d, 0, {0x50, 0x4B, 0x03, 0x04}) &&
                    atText(d, 30, "mimetypeapplication/epub+zip");
         }},
        {"application/x-xpinstall", "xpi", 55, 50,
         [](View d) {
             return at(d, 0, {0x50, 0x4B, 0x03, 0x04}) && atText(d, 30, "META-INF/mozilla.rsa");
         }},
        {"application/zip", "zip", 58, 4,
         [](View d) {
             return atText(d, 0, "PK") && oneOf(d, 2, {0x03, 0x05, 0x07}) &&
                    oneOf(d, 3, {0x04, 0x06, 0x08});
         }},
        {"application/x-tar", "tar", 46, 262, [](View d) { return atText(d, 257, "ustar"); }},
        {"application/x-rar-compressed", "rar", 40, 7,
         [](View d) {
             return atText(d, 0, "Rar!") && at(d, 4, {0x1A, 0x07}) && oneOf(d, 6, {0, 1});
         }},
        {"application/gzip", "gz", 17, 3,
         [](View d) {
             return at(d, 0, {0x1F, 0x8B, 0x08});
         }},
        {"application/x-bzip2", "bz2", 4, 3, [](View d) { return atText(d, 0, "BZh"); }},
        {"application/x-7z-compressed", "7z", 43, 6,
         [](View d) {
             return at(d, 0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C});
         }},
        {"application/x-apple-diskimage", "dmg", 9, 2,
         [](View d) {
             return at(d, 0, {0x78, 0x01});
         }},
        {"video/mp4", "mp4", 28, 28, [](View d) { return mp4(d); }},
        {"video/x-m4v", "m4v", 23, 11,
         [](View d) {
             return at(d, 0, {0, 0, 0, 0x1C}) && atText(d, 4, "ftypM4V");
         }},
        {"audio/midi", "mid", 24, 4, [](View d) { return atText(d, 0, "MThd"); }},
        {"video/x-matroska", "mkv", 25, 4,
         [](View d) {
             return at(d, 0, {0x1A, 0x45, 0xDF, 0xA3}) && ebmlDocType(d, "matroska");
         }},
        {"video/webm", "webm", 50, 4,
         [](View d) {
             return at(d, 0, {0x1A, 0x45, 0xDF, 0xA3}) && ebmlDocType(d, "webm");
         }},
        {"video/quicktime", "mov", 26, 8,
         [](View d) {
             return at(d, 0, {0, 0, 0, 0x14}) && atText(d, 4, "ftyp");
         }},
        {"video/x-msvideo", "avi", 2, 11,
         [](View d) { return atText(d, 0, "RIFF") && atText(d, 8, "AVI"); }},
        {"video/x-ms-wmv", "wmv", 52, 10,
         [](View d) {
             return at(d, 0, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9});
         }},
        {"video/mpeg", "mpg", 29, 4,
         [](View d) {
             return at(d, 0, {0, 0, 1}) && d.size() > 3 && d[3] >= 0xB0 && d[3] <= 0xBF;
         }},
        {"audio/mpeg", "mp3", 27, 3,
         [](View d) {
             return atText(d, 0, "ID3") || at(d, 0, {0xFF, 0xFB});
         }},
        {"audio/m4a", "m4a", 22, 11,
         [](View d) { return atText(d, 0, "M4A ") || atText(d, 4, "ftypM4A"); }},
        {"audio/opus", "opus", 34, 36, [](View d) { return atText(d, 28, "OpusHead"); }},
        {"audio/ogg", "ogg", 33, 4, [](View d) { return atText(d, 0, "OggS"); }},
        {"audio/x-flac", "flac", 13, 4, [](View d) { return atText(d, 0, "fLaC"); }},
        {"audio/x-wav", "wav", 49, 12,
         [](View d) { return atText(d, 0, "RIFF") || atText(d, 8, "WAVE"); }},
        {"audio/amr", "amr", 0, 6, [](View d) { return atText(d, 0, "#!AMR\n"); }},
        {"application/pdf", "pdf", 36, 4, [](View d) { return atText(d, 0, "%PDF"); }},
        {"application/x-msdownload", "exe", 12, 2, [](View d) { return atText(d, 0, "MZ"); }},
        {"application/x-shockwave-flash", "swf", 45, 3,
         [](View d) { return atText(d, 0, "FWS") || atText(d, 0, "CWS"); }},
        {"application/rtf", "rtf", 42, 5, [](View d) { return atText(d, 0, "{\\rtf"); }},
        {"application/font-woff", "woff", 53, 8,
         [](View d) {
             return atText(d, 0, "wOFF") && (at(d, 4, {0, 1, 0, 0}) || atText(d, 4, "OTTO"));
         }},
        {"application/font-woff", "woff2", 54, 8,
         [](View d) {
             return atText(d, 0, "wOF2") && (at(d, 4, {0, 1, 0, 0}) || atText(d, 4, "OTTO"));
         }},
        {"application/octet-stream", "eot", 10, 36,
         [](View d) {
             return atText(d, 34, "LP") &&
                    (at(d, 8, {0, 0, 1}) || at(d, 8, {1, 0, 2}) || at(d, 8, {2, 0, 2}));
         }},
        {"application/font-sfnt", "ttf", 48, 5,
         [](View d) {
             return at(d, 0, {0, 1, 0, 0, 0});
         }},
        {"application/font-sfnt", "otf", 35, 5,
         [](View d) { return atText(d, 0, "OTTO") && at(d, 4, {0}); }},
        {"image/x-icon", "ico", 18, 4,
         [](View d) {
             return at(d, 0, {0, 0, 1, 0});
         }},
        {"video/x-flv", "flv", 15, 4,
         [](View d) {
             return at(d, 0, {0x46, 0x4C, 0x56, 0x01});
         }},
        {"application/postscript", "ps", 38, 2, [](View d) { return atText(d, 0, "%!"); }},
        {"application/x-xz", "xz", 56, 6,
         [](View d) {
             return at(d, 0, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00});
         }},
        {"application/x-sqlite3", "sqlite", 44, 4, [](View d) { return atText(d, 0, "SQLi"); }},
        {"application/x-nintendo-nes-rom", "nes", 32, 4,
         [](View d) {
             return at(d, 0, {0x4E, 0x45, 0x53, 0x1A});
         }},
        {"application/x-google-chrome-extension", "crx", 7, 4,
         [](View d) { return atText(d, 0, "Cr24"); }},
        {"application/vnd.ms-cab-compressed", "cab", 5, 4,
         [](View d) { return atText(d, 0, "MSCF") || atText(d, 0, "ISc("); }},
        {"application/x-deb", "deb", 8, 21,
         [](View d) { return atText(d, 0, "!<arch>\ndebian-binary"); }},
        {"application/x-unix-archive", "ar", 1, 7, [](View d) { return atText(d, 0, "!<arch>"); }},
        {"application/x-rpm", "rpm", 41, 4,
         [](View d) {
             return at(d, 0, {0xED, 0xAB, 0xEE, 0xDB});
         }},
        {"application/x-compress", "Z", 57, 2,
         [](View d) {
             return at(d, 0, {0x1F, 0xA0}) || at(d, 0, {0x1F, 0x9D});
         }},
        {"application/x-lzip", "lz", 21, 4, [](View d) { return atText(d, 0, "LZIP"); }},
        {"application/x-msi", "msi", 30, 8,
         [](View d) {
             return at(d, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
         }},
        {"application/mxf", "mxf", 31, 14,
         [](View d) {
             return at(d, 0,
                       {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01,
                        0x01, 0x02});
         }},
    };
    for (const auto& row : rows) {
        auto test = row.test;
        bool docType = row.type == 25 || row.type == 50;
        models_.push_back(std::make_shared<const QVMimeTypeModel>(
            row.mime, row.ext, row.type, row.bytes,
            [test, docType](View content, const QVMimeTypeModel& model) {
                // Each test sees only its own leading bytes (the document-type
                // tests also the first 4100).
                size_t n = std::min<size_t>(content.size(), docType ? 4100 : model.bytesCount);
                return test(content.first(n));
            }));
    }
}

std::shared_ptr<const QVMimeTypeModel> QVMimeType::parse(std::span<const uint8_t> data) const {
    if (data.empty()) return nullptr;
    for (const auto& model : models_)
        if (model->matchesBlock(data, *model)) return model;
    return nullptr;
}

std::shared_ptr<const QVMimeTypeModel> QVMimeType::mimeTypeModelWithPath(
    const std::string& path) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Only the leading bytes matter: no test looks beyond 4100.
    std::vector<uint8_t> head(4100);
    size_t got = 0;
    while (got < head.size()) {
        ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    head.resize(got);
    return parse(head);
}
