// A capture index of any content, as a reader finds it after a crash cut it
// short or something else wrote over it: the records are read through the
// store's own read path next to a payload, and by the plain decoder. Nothing
// crashes, no read goes past its limit, and the covered length is never
// below what a whole record claims without wrapping.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "QVDumpManager.h"
#include "QVLogManager.h"

namespace {

// The texts outlive every static: the folder is removed when the run ends.
const std::string& folder() {
    static const std::string* path = [] {
        auto* p = new std::string(
            (std::filesystem::temp_directory_path() / "qvfuzz-dumpXXXXXX").string());
        if (!mkdtemp(p->data())) abort();
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder(), ec);
        });
        return p;
    }();
    return *path;
}

QVDumpManager& store() {
    static std::shared_ptr<QVDumpManager>* const made = [] {
        auto* holder = new std::shared_ptr<QVDumpManager>(QVDumpManager::create());
        (*holder)->setDumpFolderPath(folder());
        (*holder)->setEnabled(true);
        return holder;
    }();
    return **made;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > QVDumpManager::kMaximumIndexFileSize + 64) return 0;
    // The first byte sizes the payload beside the index.
    const size_t payloadSize = size ? data[0] : 0;
    writeFile(store().indexPathOfId(1, false), data, size);
    std::string payload(payloadSize, 'p');
    writeFile(store().payloadPathOfId(1, false), reinterpret_cast<const uint8_t*>(payload.data()),
              payload.size());

    const auto decoded = QVDumpManager::framesOfIndexData({data, size});
    if (decoded.size() != size / QVDumpManager::kIndexRecordSize) abort();

    std::promise<void> indexRead;
    store().readFrameIndexOfId(1, false, [&](auto frames, bool covers, auto error) {
        if (size > QVDumpManager::kMaximumIndexFileSize) {
            if (!error || error->code != 2 || !frames.empty() || covers) abort();
        } else if (error || frames.size() != decoded.size()) {
            abort();
        }
        indexRead.set_value();
    });
    indexRead.get_future().wait();

    std::promise<void> summaryRead;
    store().readFrameSummaryOfId(1, false, [&](QVDumpFrameSummary summary, auto error) {
        if (!error && !decoded.empty()) {
            const QVDumpFrame& last = decoded.back();
            const uint64_t sum = last.offset + last.length;
            const bool wraps = sum < last.offset;
            if (summary.coveredLength != (wraps ? UINT64_MAX : sum)) abort();
            if (summary.coversWholePayload != (summary.coveredLength >= payloadSize)) abort();
        }
        if (decoded.empty() && (!std::isnan(summary.firstTime) || summary.coveredLength)) abort();
        summaryRead.set_value();
    });
    summaryRead.get_future().wait();

    // The payload read answers all of it or nothing.
    QVError error;
    const uint64_t limit = size > 1 ? data[1] : 0;
    auto bytes = QVDumpManager::readDataOfPath(store().payloadPathOfId(1, false), limit, &error);
    if (bytes ? bytes->size() != payloadSize : (payloadSize <= limit || error.code != 2)) abort();
    return 0;
}
