#pragma once
// A zip archive written in memory: entries are added one by one with their
// names and bytes, and `finish` appends the central directory and answers
// the whole archive. Entries are deflated when that makes them smaller and
// stored otherwise; there is no ZIP64, no encryption and no directories.
// Each entry carries the local time at which it was added.
//
// Not for concurrent use: one builder uses an archive from creation to
// `finish`.

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QVZipArchive {
public:
    QVZipArchive();
    ~QVZipArchive();
    QVZipArchive(const QVZipArchive&) = delete;
    QVZipArchive& operator=(const QVZipArchive&) = delete;

    // False, leaving the archive unchanged, when it is finished, the name is
    // empty, already used or longer than 65,535 bytes, or the archive would
    // outgrow what a zip without ZIP64 can hold.
    bool addEntryNamed(std::string_view name, std::span<const uint8_t> data);
    bool addEntryNamed(std::string_view name, std::string_view text);

    // The archive; the first call writes the central directory, later calls
    // answer the same bytes.
    std::vector<uint8_t> finish();
    uint64_t currentSize() const;

    // DOS date (high 16 bits) and time (low 16 bits) of a local time; years
    // before 1980 are written as 1980.
    static uint32_t dosDateTime(int year, int month, int day, int hour, int minute, int second);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
