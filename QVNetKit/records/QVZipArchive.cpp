#include "QVZipArchive.h"

#include <minizip/zip.h>
#include <time.h>
#include <zlib.h>

#include <cstring>
#include <limits>

#include "QVGZIPUtils.h"

namespace {

constexpr uint64_t kMaxEntries = 65535;
constexpr uint64_t kMaxArchiveSize = std::numeric_limits<uint32_t>::max();
// Per entry beyond its name and data: local header and central header.
constexpr uint64_t kEntryOverhead = 30 + 46;
constexpr uint64_t kEndRecordSize = 22;
constexpr int kVersion = 20;

}  // namespace

// minizip writes through these callbacks into `body`; it seeks back once per
// entry to fill in the local header's sizes.
struct QVZipArchive::Impl {
    std::vector<uint8_t> body;
    uint64_t position = 0;
    zipFile zip = nullptr;
    std::set<std::string, std::less<>> names;
    uint64_t centralDirectorySize = 0;
    bool finished = false;

    static voidpf open(voidpf opaque, const void*, int) { return opaque; }
    static uLong read(voidpf, voidpf, void*, uLong) { return 0; }
    static uLong write(voidpf, voidpf stream, const void* buffer, uLong size) {
        auto* self = static_cast<Impl*>(stream);
        uint64_t end = self->position + size;
        if (end > self->body.size()) self->body.resize(end);
        std::memcpy(self->body.data() + self->position, buffer, size);
        self->position = end;
        return size;
    }
    static ZPOS64_T tell(voidpf, voidpf stream) { return static_cast<Impl*>(stream)->position; }
    static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        auto* self = static_cast<Impl*>(stream);
        uint64_t base = origin == ZLIB_FILEFUNC_SEEK_CUR   ? self->position
                        : origin == ZLIB_FILEFUNC_SEEK_END ? self->body.size()
                                                           : 0;
        self->position = base + offset;
        return 0;
    }
    static int close(voidpf, voidpf) { return 0; }
    static int error(voidpf, voidpf) { return 0; }
};

QVZipArchive::QVZipArchive() : impl_(std::make_unique<Impl>()) {
    zlib_filefunc64_def io{};
    io.zopen64_file = &Impl::open;
    io.zread_file = &Impl::read;
    io.zwrite_file = &Impl::write;
    io.ztell64_file = &Impl::tell;
    io.zseek64_file = &Impl::seek;
    io.zclose_file = &Impl::close;
    io.zerror_file = &Impl::error;
    io.opaque = impl_.get();
    impl_->zip = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &io);
}

QVZipArchive::~QVZipArchive() {
    if (impl_->zip) zipClose(impl_->zip, nullptr);
}

uint32_t QVZipArchive::dosDateTime(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1980) year = 1980;
    uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day);
    uint32_t time = static_cast<uint32_t>((hour << 11) | (minute << 5) | (second / 2));
    return (date << 16) | time;
}

bool QVZipArchive::addEntryNamed(std::string_view name, std::string_view text) {
    return addEntryNamed(
        name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool QVZipArchive::addEntryNamed(std::string_view name, std::span<const uint8_t> data) {
    Impl& d = *impl_;
    if (d.finished || !d.zip || name.empty() || name.size() > 65535 ||
        name.find('\0') != std::string_view::npos || d.names.count(name) ||
        d.names.size() >= kMaxEntries)
        return false;

    std::optional<QVGZIPUtils::Bytes> deflated;
    if (!data.empty()) deflated = QVGZIPUtils::deflatedData(data, true);
    bool compress = deflated && !deflated->empty() && deflated->size() < data.size();
    std::span<const uint8_t> stored = compress ? std::span<const uint8_t>(*deflated) : data;
    // Both headers name the entry; the whole must stay addressable in 32 bits.
    uint64_t growth = kEntryOverhead + 2 * name.size() + stored.size();
    if (d.body.size() + d.centralDirectorySize + growth + kEndRecordSize > kMaxArchiveSize)
        return false;

    uLong crc = data.empty() ? 0 : crc32(0L, data.data(), static_cast<uInt>(data.size()));
    time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    zip_fileinfo info{};
    info.dosDate = dosDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                               local.tm_min, local.tm_sec);
    std::string fileName(name);
    int method = compress ? Z_DEFLATED : 0;
    if (zipOpenNewFileInZip4_64(d.zip, fileName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                method, compress ? Z_DEFAULT_COMPRESSION : 0, 1, -MAX_WBITS, 8,
                                Z_DEFAULT_STRATEGY, nullptr, 0, kVersion, 0, 0) != ZIP_OK)
        return false;
    bool written =
        stored.empty() ||
        zipWriteInFileInZip(d.zip, stored.data(), static_cast<unsigned>(stored.size())) == ZIP_OK;
    bool closed = zipCloseFileInZipRaw64(d.zip, data.size(), crc) == ZIP_OK;
    if (!written || !closed) return false;
    d.names.insert(std::move(fileName));
    d.centralDirectorySize += 46 + name.size();
    return true;
}

std::vector<uint8_t> QVZipArchive::finish() {
    Impl& d = *impl_;
    if (!d.finished) {
        d.finished = true;
        if (d.zip) zipClose(d.zip, nullptr);
        d.zip = nullptr;
    }
    return d.body;
}

uint64_t QVZipArchive::currentSize() const { return impl_->body.size(); }
