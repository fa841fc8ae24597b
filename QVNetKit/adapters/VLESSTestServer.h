#pragma once
// Test-only: the server's side of VLESS, Vision and UDP over TCP written
// from the protocols' definitions, for the tests that have no real peer
// (no Debian server speaks Vision, XTLS or UDP over TCP): a blocking reader
// over any byte source, the VLESS request reader, the Vision block reader
// and writer, and the UDP-over-TCP record reader.

#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QVNetworkUtils.h"

namespace vlesstest {

using Bytes = std::vector<uint8_t>;

// Reads exact counts from a blocking byte source (a descriptor, a TLS
// connection), keeping what came beyond them.
class Reader {
public:
    using Source = std::function<ssize_t(uint8_t*, size_t)>;
    explicit Reader(Source source) : source_(std::move(source)) {}
    static Reader ofDescriptor(int fd) {
        timeval timeout{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return Reader([fd](uint8_t* out, size_t n) { return ::recv(fd, out, n, 0); });
    }
    // Exactly `n` bytes, or nothing when the source ends first.
    std::optional<Bytes> exact(size_t n) {
        while (held_.size() < n) {
            uint8_t buffer[65536];
            const ssize_t got = source_(buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            held_.insert(held_.end(), buffer, buffer + got);
        }
        Bytes out(held_.begin(), held_.begin() + ptrdiff_t(n));
        held_.erase(held_.begin(), held_.begin() + ptrdiff_t(n));
        return out;
    }
    std::optional<uint8_t> byte() {
        auto b = exact(1);
        return b ? std::optional<uint8_t>((*b)[0]) : std::nullopt;
    }
    std::optional<uint16_t> uint16() {
        auto b = exact(2);
        return b ? std::optional<uint16_t>(uint16_t((*b)[0] << 8 | (*b)[1])) : std::nullopt;
    }
    // Whatever is held, else one read's worth.
    std::optional<Bytes> some() {
        if (held_.empty()) {
            uint8_t buffer[65536];
            const ssize_t got = source_(buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            return Bytes(buffer, buffer + got);
        }
        return std::exchange(held_, {});
    }

private:
    Source source_;
    Bytes held_;
};

inline bool sendAll(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

struct Request {
    Bytes uuid;
    Bytes addons;
    uint8_t command = 0;
    std::string host;
    uint16_t port = 0;
};

// A VLESS request header, or nothing when it is not one.
inline std::optional<Request> readRequest(Reader& in) {
    Request r;
    auto version = in.byte();
    if (!version || *version != 0) return std::nullopt;
    auto uuid = in.exact(16);
    auto addonsLength = in.byte();
    if (!uuid || !addonsLength) return std::nullopt;
    r.uuid = *uuid;
    if (*addonsLength) {
        auto addons = in.exact(*addonsLength);
        if (!addons) return std::nullopt;
        r.addons = *addons;
    }
    auto command = in.byte();
    auto port = in.uint16();
    auto type = in.byte();
    if (!command || !port || !type) return std::nullopt;
    r.command = *command;
    r.port = *port;
    if (*type == 1) {
        auto a = in.exact(4);
        if (!a) return std::nullopt;
        r.host = QVNetworkUtils::formatIPv4Data(*a).value_or("");
    } else if (*type == 3) {
        auto a = in.exact(16);
        if (!a) return std::nullopt;
        r.host = QVNetworkUtils::formatIPv6Data(*a).value_or("");
    } else if (*type == 2) {
        auto length = in.byte();
        auto name = length ? in.exact(*length) : std::nullopt;
        if (!name) return std::nullopt;
        r.host.assign(name->begin(), name->end());
    } else {
        return std::nullopt;
    }
    return r;
}

// Reads a Vision-padded stream: the user id, then blocks.
class VisionReader {
public:
    VisionReader(Reader& in, Bytes uuid) : in_(in), uuid_(std::move(uuid)) {}
    // The content of the next block that has any, or nothing at the end
    // or on a framing error.
    std::optional<Bytes> next() {
        if (!checked_) {
            auto id = in_.exact(16);
            if (!id || *id != uuid_) return std::nullopt;
            checked_ = true;
        }
        for (;;) {
            auto command = in_.byte();
            auto content = in_.uint16();
            auto padding = in_.uint16();
            if (!command || !content || !padding || *command != 0) return std::nullopt;
            auto bytes = in_.exact(*content);
            if (!bytes || !in_.exact(*padding)) return std::nullopt;
            if (!bytes->empty()) return bytes;
        }
    }

private:
    Reader& in_;
    const Bytes uuid_;
    bool checked_ = false;
};

// One Vision block: command, content and padding lengths, content, padding.
inline Bytes visionBlock(uint8_t command, const Bytes& content, size_t padding) {
    Bytes out{command, uint8_t(content.size() >> 8), uint8_t(content.size()), uint8_t(padding >> 8),
              uint8_t(padding)};
    out.insert(out.end(), content.begin(), content.end());
    const size_t at = out.size();
    out.resize(at + padding);
    if (padding) RAND_bytes(out.data() + at, int(padding));
    return out;
}

}  // namespace vlesstest
