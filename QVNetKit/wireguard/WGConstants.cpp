#include "WGConstants.h"

#include <algorithm>

#include <sodium.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "WGBlake2sRoutines.h"
#include "WGSecureBuffer.h"

namespace {

std::vector<uint8_t> hash32(const void* a, size_t aLen, const void* b, size_t bLen) {
    std::vector<uint8_t> out(32);
    blake2s_state s;
    blake2s_init(&s, 32);
    blake2s_update(&s, a, aLen);
    blake2s_update(&s, b, bLen);
    blake2s_final(&s, out.data(), out.size());
    return out;
}

constexpr const char* kMessages[] = {
    "No current session",
    nullptr,  // code 2 differs between the domains
    "Duplicate session",
    "Invalid key",
    "Decryption failed",
    "Invalid TAI64N timestamp",
    "Wrong packet type",
    "Wrong session index",
    "Parse error",
    "Invalid AEAD tag",
    "Invalid counter",
    "Invalid packet",
    "Destination buffer too small",
    "Connection expired",
    "Under load",
    "Rate limited",
    "Invalid handshake",
    "Invalid MAC",
};

// The provider and handler are process-wide; a mutex only guards the copy,
// the call itself runs outside it so a handler may log or read the clock.
std::mutex gGlobalsLock;
std::shared_ptr<const WGClock::Provider> gProvider;
std::shared_ptr<const WGLog::Handler> gHandler;

}  // namespace

const std::vector<uint8_t>& WGConstants::initialChainingKey() {
    static const std::vector<uint8_t> key =
        hash32(noiseConstruction().data(), noiseConstruction().size(), nullptr, 0);
    return key;
}

const std::vector<uint8_t>& WGConstants::initialHash() {
    static const std::vector<uint8_t> hash = [] {
        const auto& ck = initialChainingKey();
        return hash32(ck.data(), ck.size(), wireGuardIdentifier().data(),
                      wireGuardIdentifier().size());
    }();
    return hash;
}

std::string WGErrorDescription(int64_t code) {
    if (code == 2) return "Lock failed";
    if (code < 1 || code > 18) return "Unknown error";
    return kMessages[code - 1];
}

std::string BTErrorDescription(int64_t code) {
    if (code == 2) return "Lock acquisition failed";
    if (code < 1 || code > 17) return "Unknown error";
    return kMessages[code - 1];
}

QVError WGErrorWithCode(int64_t code) {
    return QVError{std::string(kWGErrorDomain), code, WGErrorDescription(code)};
}

QVError BTErrorWithCode(int64_t code) {
    return QVError{std::string(kBTErrorDomain), code, BTErrorDescription(code)};
}

uint32_t WGDataUtils::readUInt32LEFromBuffer(const uint8_t* buffer, size_t offset) {
    const uint8_t* p = buffer + offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t WGDataUtils::readUInt64LEFromBuffer(const uint8_t* buffer, size_t offset) {
    return uint64_t(readUInt32LEFromBuffer(buffer, offset)) |
           uint64_t(readUInt32LEFromBuffer(buffer, offset + 4)) << 32;
}

void WGDataUtils::writeUInt32LE(uint32_t value, uint8_t* buffer, size_t offset) {
    for (int i = 0; i < 4; ++i) buffer[offset + i] = uint8_t(value >> (8 * i));
}

void WGDataUtils::writeUInt64LE(uint64_t value, uint8_t* buffer, size_t offset) {
    for (int i = 0; i < 8; ++i) buffer[offset + i] = uint8_t(value >> (8 * i));
}

void WGDataUtils::copyFrom(const uint8_t* src, size_t srcOffset, uint8_t* dst, size_t dstOffset,
                           size_t count) {
    if (count) std::memmove(dst + dstOffset, src + srcOffset, count);
}

std::string WGDataUtils::toHex(const uint8_t* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

std::optional<std::vector<uint8_t>> WGDataUtils::fromHex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        // Both characters must be digits: half a byte is never what was meant.
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

std::string WGDataUtils::toBase64(const uint8_t* bytes, size_t length) {
    WGSodiumInit::ensure();
    std::string out(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::vector<uint8_t>> WGDataUtils::fromBase64(std::string_view text) {
    WGSodiumInit::ensure();
    // Padding is mandatory in the standard alphabet, so whole quads only.
    if (text.size() % 4) return std::nullopt;
    // libsodium's reader takes bytes with the high bit set as letters, so
    // the alphabet is checked here first.
    for (char c : text) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!letter) return std::nullopt;
    }
    std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
    size_t written = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(written);
    return out;
}

bool WGDataUtils::isAllZero(const uint8_t* bytes, size_t length) {
    uint8_t acc = 0;
    for (size_t i = 0; i < length; ++i) acc |= bytes[i];
    return acc == 0;
}

double WGClock::systemNow() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

WGClock::Provider WGClock::nowProvider() {
    std::shared_ptr<const Provider> p;
    {
        std::lock_guard lock(gGlobalsLock);
        p = gProvider;
    }
    if (p) return *p;
    return [] { return systemNow(); };
}

double WGClock::now() {
    std::shared_ptr<const Provider> p;
    {
        std::lock_guard lock(gGlobalsLock);
        p = gProvider;
    }
    return p ? (*p)() : systemNow();
}

void WGClock::setNowProvider(Provider provider) {
    auto made = provider ? std::make_shared<const Provider>(std::move(provider)) : nullptr;
    std::lock_guard lock(gGlobalsLock);
    gProvider = std::move(made);
}

void WGClock::withMockTime(Provider provider, const std::function<void()>& block) {
    std::shared_ptr<const Provider> previous;
    {
        std::lock_guard lock(gGlobalsLock);
        previous = gProvider;
    }
    setNowProvider(std::move(provider));
    struct Restore {
        std::shared_ptr<const Provider> previous;
        ~Restore() {
            std::lock_guard lock(gGlobalsLock);
            gProvider = previous;
        }
    } restore{previous};
    block();
}

WGLog::Handler WGLog::handler() {
    std::lock_guard lock(gGlobalsLock);
    return gHandler ? *gHandler : Handler();
}

void WGLog::setHandler(Handler handler) {
    auto made = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    std::lock_guard lock(gGlobalsLock);
    gHandler = std::move(made);
}

void WGLog::log(int64_t level, const std::string& message) {
    std::shared_ptr<const Handler> h;
    {
        std::lock_guard lock(gGlobalsLock);
        h = gHandler;
    }
    if (h) (*h)(level, message);
}

void BTLogger::setHandler(WGLog::Handler handler) {
    if (!handler) {
        WGLog::setHandler(nullptr);
        return;
    }
    WGLog::setHandler([handler = std::move(handler)](int64_t level, const std::string& message) {
        handler(level, message);
    });
}

int64_t WGDataUtils::leadingInteger(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    size_t i = 0;
    while (i < s.size() && space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (s[i] - '0'), int64_t{1} << 40);
    return negative ? -value : value;
}
