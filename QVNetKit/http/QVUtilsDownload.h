#pragma once
// The engine's resource downloads (managed profiles, rule sets and domain
// sets, provider lists, imported profiles): the download operations of the
// QVUtils family. They run on the engine's own HTTP client, optionally through
// a policy's socket provider, land in a temporary file, are bounded in size
// (64 MiB for text unless the caller asks for less, 256 MiB for data and
// files) and in time (30 s), and pass a process-wide gate that runs at most 4
// at once and keeps at most 32 waiting in arrival order; a request that finds
// 32 waiting is refused at once.
//
// Every completion runs asynchronously: on the HTTP client's queue when a
// download ran, on the gate's queue when it was refused or the URL was bad.
// Only 2xx answers count as content: an error page is a failed download.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QVURLSession.h"

class QVUtilsDownload {
public:
    using TextCompletion =
        std::function<void(bool success, std::optional<std::string> content, bool tooLarge)>;
    using PlainTextCompletion =
        std::function<void(bool success, std::optional<std::string> content)>;
    using DataCompletion =
        std::function<void(bool success, std::optional<std::vector<uint8_t>> data)>;
    using FileCompletion = std::function<void(bool success, std::optional<std::string> path)>;

    QVUtilsDownload() = delete;

    // maximumSize 1...67,108,863 is used as given; 0 and larger values mean 64 MiB.
    static void downloadContent(const std::optional<std::string>& url, uint64_t maximumSize,
                                QVURLSessionSocketProvider socketProvider, TextCompletion complete);
    static void downloadContent(const std::optional<std::string>& url, uint64_t maximumSize,
                                TextCompletion complete);
    static void downloadContent(const std::optional<std::string>& url,
                                PlainTextCompletion complete);
    static void downloadContentData(const std::optional<std::string>& url, DataCompletion complete);
    // The file belongs to the caller, who removes it.
    static void downloadContentFile(const std::optional<std::string>& url, FileCompletion complete);

    // Gate counters, read on the gate's queue (for tests).
    static uint64_t runningDownloadCount();
    static uint64_t waitingDownloadCount();
};
