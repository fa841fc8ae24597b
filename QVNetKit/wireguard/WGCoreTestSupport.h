#pragma once
// What the protocol-layer tests share: a clock moved by hand, a key pair of
// one side, and the log lines the layer wrote.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "WGConstants.h"
#include "WGSecureBuffer.h"

namespace wgtest {

// The layer's clock reads `now` while this lives. Atomic, because a device
// under test may read it on its own thread while the test moves it.
struct ManualClock {
    std::atomic<double> now;
    explicit ManualClock(double start) : now(start) {
        WGClock::setNowProvider([this] { return now.load(); });
    }
    ~ManualClock() { WGClock::setNowProvider(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
};

// A fresh static key pair, the private half in a secure buffer.
struct Identity {
    std::shared_ptr<const WGSecureBuffer> privateKey;
    std::vector<uint8_t> publicKey;
    Identity() {
        std::shared_ptr<WGSecureBuffer> key = WGX25519::generatePrivateKey();
        publicKey = WGX25519::publicKeyFromSecureBuffer(*key);
        privateKey = key;
    }
};

// Every line the layer logs while this lives, with its level.
struct LogCapture {
    std::vector<std::pair<int64_t, std::string>> lines;
    LogCapture() {
        WGLog::setHandler(
            [this](int64_t level, const std::string& m) { lines.emplace_back(level, m); });
    }
    ~LogCapture() { WGLog::setHandler(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    bool has(int64_t level, const std::string& text) const {
        for (const auto& l : lines)
            if (l.first == level && l.second == text) return true;
        return false;
    }
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.second.starts_with(prefix)) out.push_back(l.second);
        return out;
    }
};

}  // namespace wgtest
