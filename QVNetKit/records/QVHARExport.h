#pragma once
// Captured HTTP connections as an HTTP Archive (HAR 1.2) document that
// browser developer tools and HAR viewers open. Each connection record with
// a request head becomes one entry: the request and response heads as
// received (inside intercepted TLS when there was interception), the
// captured bodies, timings from the record's phase times and the capture's
// frame times, and the engine's own facts under "_qv".
//
// A pure computation on its arguments; any thread. Heads and bodies are
// taken as captured, so the document may hold texts that are not UTF-8:
// encode it with nlohmann::json::error_handler_t::replace.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

class QVTunnelRecord;

// The bytes captured on one connection, heads included.
struct QVHARBodies {
    std::optional<std::vector<uint8_t>> request;   // sent by the client
    std::optional<std::vector<uint8_t>> response;  // received from the server
};

// The capture's first and last frame times (engine-clock seconds) of each
// direction, and whether its frame index was complete.
struct QVHARFrames {
    std::vector<double> send;
    std::vector<double> receive;
    bool sendComplete = true;
    bool receiveComplete = true;
};

class QVHARExport {
public:
    using Records = std::vector<std::shared_ptr<QVTunnelRecord>>;
    using Bodies = std::map<int64_t, QVHARBodies>;
    using Frames = std::map<int64_t, QVHARFrames>;

    QVHARExport() = delete;

    // {"log": ...}; record times are converted with the engine clock's start.
    static nlohmann::json harWithRecords(const Records& records, const Bodies& bodies,
                                         const Frames& frames);
    // The same with the wall time (seconds since 1970) of engine-clock 0.
    static nlohmann::json harWithRecords(const Records& records, const Bodies& bodies,
                                         const Frames& frames, double uptimeEpoch);
    // The record has a request head to export.
    static bool canExportRecord(const QVTunnelRecord& record);
    // "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm" in local time ("Z" for UTC).
    static std::string ISO8601StringFromWallTime(double seconds);

    // The HTTP/1.1 chunked body at the start of `bytes` and the bytes it took
    // (trailers included); none for anything malformed.
    struct Dechunked {
        std::vector<uint8_t> body;
        size_t used = 0;
    };
    static std::optional<Dechunked> decodeChunked(const uint8_t* bytes, size_t size);
};
