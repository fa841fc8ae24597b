#pragma once
// Read-only, copy-free access to the lines of one rule file: the whole file is
// mapped, and large files are scanned in parts on several processors at once.
// Lines of one part arrive in file order; parts run concurrently, so the block
// must be safe for concurrent calls.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "QVLogManager.h"

class QVRuleFileReader : public QVLogProtocol {
public:
    // The line (without its line feed, and without a final carriage return)
    // points into the mapping and is valid during the call only. Returning
    // true asks every part to stop.
    using LineBlock = std::function<bool(std::string_view line)>;

    // nullptr when the file cannot be opened, examined or mapped, or is not
    // a regular file (a FIFO, a device, a folder). An empty file gives a
    // reader that yields no lines.
    static std::shared_ptr<QVRuleFileReader> initWithFilePath(const std::string& path);
    ~QVRuleFileReader() override;
    QVRuleFileReader(const QVRuleFileReader&) = delete;
    QVRuleFileReader& operator=(const QVRuleFileReader&) = delete;

    // Returns once every part has been handled. Lines that are not valid
    // UTF-8 are skipped. Must not run concurrently with close().
    void readLineWithBlock(const LineBlock& block);
    // Releases the mapping and the descriptor; later calls do nothing.
    void close();
    uint64_t fileSize() const { return fileSize_; }
    bool isClosed() const { return isClosed_.load(); }

    static int64_t logSectionOfClass() { return QVLogSectionConfiguration; }
    int64_t logSection() const override { return logSectionOfClass(); }

    // Overrides the number of active processors used to cut the file (0
    // restores the machine's own), so tests can exercise the parallel path.
    static void setActiveProcessorCountForTesting(unsigned count);

private:
    QVRuleFileReader() = default;
    void readPart(uint64_t nominalStart, uint64_t nominalEnd, bool first, bool last,
                  const LineBlock& block, std::atomic<bool>& stop) const;

    int fd_ = -1;
    const uint8_t* mappedAddr_ = nullptr;
    uint64_t fileSize_ = 0;
    std::atomic<bool> isClosed_{false};
};
