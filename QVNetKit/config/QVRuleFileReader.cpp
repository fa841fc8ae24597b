#include "QVRuleFileReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Dispatch.h"
#include "QVLineText.h"

namespace {

std::atomic<unsigned> gProcessorOverride{0};

unsigned activeProcessorCount() {
    unsigned forced = gProcessorOverride.load();
    if (forced) return forced;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

// Rule files are overwhelmingly ASCII: check eight bytes at a time before the
// full UTF-8 walk.
bool lineIsUTF8(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    for (; i < n && p[i] < 0x80; ++i) {
    }
    if (i == n) return true;
    return qv::detail::isValidUTF8(std::string_view(reinterpret_cast<const char*>(p + i), n - i));
}

}  // namespace

void QVRuleFileReader::setActiveProcessorCountForTesting(unsigned count) {
    gProcessorOverride.store(count);
}

std::shared_ptr<QVRuleFileReader> QVRuleFileReader::initWithFilePath(const std::string& path) {
    std::shared_ptr<QVRuleFileReader> reader(new QVRuleFileReader());
    const std::string shown = qv::detail::redactedString(path, 256);
    // Not blocking: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        QVLOG_SOURCE(*reader, QVLogLevelWarning, "Failed to open rule file path=%s errno=%d",
                     shown.c_str(), err);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        QVLOG_SOURCE(*reader, QVLogLevelWarning, "Rule file metadata lookup failed path=%s",
                     shown.c_str());
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        // A device or FIFO has no size to map; /dev/zero would read forever.
        QVLOG_SOURCE(*reader, QVLogLevelWarning, "Rule file is not a regular file path=%s",
                     shown.c_str());
        ::close(fd);
        return nullptr;
    }
    reader->fileSize_ = uint64_t(st.st_size);
    if (reader->fileSize_ == 0) {
        QVLOG_SOURCE(*reader, QVLogLevelWarning, "Rule file is empty path=%s", shown.c_str());
        ::close(fd);
        return reader;
    }
    void* addr = ::mmap(nullptr, size_t(reader->fileSize_), PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
        QVLOG_SOURCE(*reader, QVLogLevelWarning, "Rule file mapping failed path=%s", shown.c_str());
        ::close(fd);
        return nullptr;
    }
    ::madvise(addr, size_t(reader->fileSize_), MADV_SEQUENTIAL);
    reader->fd_ = fd;
    reader->mappedAddr_ = static_cast<const uint8_t*>(addr);
    return reader;
}

QVRuleFileReader::~QVRuleFileReader() { close(); }

void QVRuleFileReader::close() {
    if (isClosed_.exchange(true)) return;
    if (mappedAddr_) {
        ::munmap(const_cast<uint8_t*>(mappedAddr_), size_t(fileSize_));
        mappedAddr_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void QVRuleFileReader::readLineWithBlock(const LineBlock& block) {
    if (!block) return;
    if (isClosed_.load()) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[RuleFileReader] Reader is closed and cannot read");
        return;
    }
    if (!mappedAddr_ || fileSize_ == 0) return;

    const unsigned processors = activeProcessorCount();
    uint64_t parts = 1;
    if (processors >= 2 && fileSize_ / processors >= 65536) parts = processors;
    const uint64_t length = fileSize_ / parts;
    std::atomic<bool> stop{false};

    if (parts == 1) {
        readPart(0, fileSize_, true, true, block, stop);
        return;
    }
    qv::dispatch::Group group;
    auto queue = qv::dispatch::Queue::global();
    for (uint64_t k = 0; k < parts; ++k) {
        const uint64_t start = k * length;
        const bool last = k + 1 == parts;
        const uint64_t end = last ? fileSize_ : (k + 1) * length;
        group.async(queue, [this, start, end, k, last, &block, &stop] {
            readPart(start, end, k == 0, last, block, stop);
        });
    }
    group.wait();
}

void QVRuleFileReader::readPart(uint64_t nominalStart, uint64_t nominalEnd, bool first, bool last,
                                const LineBlock& block, std::atomic<bool>& stop) const {
    const uint8_t* base = mappedAddr_;
    uint64_t start = nominalStart;
    if (!first) {
        // A line belongs to the part in whose nominal range the line feed
        // before it lies.
        const void* lf = std::memchr(base + nominalStart, '\n', size_t(nominalEnd - nominalStart));
        if (!lf) return;
        start = uint64_t(static_cast<const uint8_t*>(lf) - base) + 1;
    }
    uint64_t end = fileSize_;
    if (!last) {
        const void* lf = std::memchr(base + nominalEnd, '\n', size_t(fileSize_ - nominalEnd));
        end = lf ? uint64_t(static_cast<const uint8_t*>(lf) - base) + 1 : fileSize_;
    }
    uint64_t pos = start;
    while (pos < end) {
        if (stop.load(std::memory_order_relaxed)) return;
        const void* lf = std::memchr(base + pos, '\n', size_t(end - pos));
        uint64_t lineEnd = lf ? uint64_t(static_cast<const uint8_t*>(lf) - base) : end;
        uint64_t next = lf ? lineEnd + 1 : end;
        uint64_t textEnd = lineEnd;
        if (textEnd > pos && base[textEnd - 1] == '\r') --textEnd;
        const size_t n = size_t(textEnd - pos);
        if (lineIsUTF8(base + pos, n)) {
            std::string_view line(reinterpret_cast<const char*>(base + pos), n);
            if (block(line)) {
                stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
        pos = next;
    }
}
