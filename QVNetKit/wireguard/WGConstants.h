#pragma once
// The toolbox every class of the WireGuard layer uses: the protocol's
// numbers, the two error domains, byte helpers, the replaceable clock and
// the log hook.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVError.h"

struct WGConstants {
    static constexpr uint8_t messageTypeHandshakeInitiation() { return 1; }
    static constexpr uint8_t messageTypeHandshakeResponse() { return 2; }
    static constexpr uint8_t messageTypeCookieReply() { return 3; }
    static constexpr uint8_t messageTypeTransportData() { return 4; }
    static constexpr uint64_t handshakeInitiationSize() { return 148; }
    static constexpr uint64_t handshakeResponseSize() { return 92; }
    static constexpr uint64_t cookieReplySize() { return 64; }
    static constexpr uint64_t transportHeaderSize() { return 16; }
    static constexpr std::string_view noiseConstruction() {
        return "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
    }
    static constexpr std::string_view wireGuardIdentifier() {
        return "WireGuard v1 zx2c4 Jason@zx2c4.com";
    }
    static constexpr std::string_view labelMac1() { return "mac1----"; }
    static constexpr std::string_view labelCookie() { return "cookie--"; }
    static constexpr uint64_t keySize() { return 32; }
    static constexpr uint64_t nonceSize() { return 12; }
    static constexpr uint64_t xNonceSize() { return 24; }
    static constexpr uint64_t aeadTagSize() { return 16; }
    static constexpr uint64_t tai64nSize() { return 12; }
    static constexpr uint64_t cookieSize() { return 16; }
    static constexpr uint64_t macSize() { return 16; }
    static constexpr int64_t nSessions() { return 8; }
    static constexpr int64_t maxQueueDepth() { return 256; }
    static constexpr double rekeyAfterTime() { return 120; }
    static constexpr double rejectAfterTime() { return 180; }
    static constexpr double rekeyAttemptTime() { return 90; }
    static constexpr double rekeyTimeout() { return 5; }
    static constexpr double keepaliveTimeout() { return 10; }
    static constexpr double cookieExpirationTime() { return 120; }
    static constexpr double cookieRefreshTime() { return 128; }
    static constexpr uint64_t rekeyAfterMessages() { return uint64_t(1) << 60; }
    static constexpr uint64_t rejectAfterMessages() {
        return ~uint64_t(0) - (uint64_t(1) << 13);  // 2^64 - 2^13 - 1
    }
    static constexpr int64_t peerIndexBits() { return 24; }
    static constexpr int64_t sessionIndexBits() { return 8; }
    static constexpr uint32_t peerIndexMask() { return 0xFFFFFF; }
    static constexpr uint32_t sessionIndexMask() { return 0xFF; }
    // Computed once; the same object is returned ever after.
    static const std::vector<uint8_t>& initialChainingKey();
    static const std::vector<uint8_t>& initialHash();
};

// Protocol-layer error codes ("com.boringtun.wireguard"); the device layer
// ("com.boringtun.error") repeats 1 to 17.
enum WGErrorCode : int64_t {
    WGErrorNoCurrentSession = 1,
    WGErrorLockFailed = 2,
    WGErrorDuplicateSession = 3,
    WGErrorInvalidKey = 4,
    WGErrorDecryptionFailed = 5,
    WGErrorInvalidTai64nTimestamp = 6,
    WGErrorWrongPacketType = 7,
    WGErrorWrongSessionIndex = 8,
    WGErrorParseError = 9,
    WGErrorInvalidAeadTag = 10,
    WGErrorInvalidCounter = 11,
    WGErrorInvalidPacket = 12,
    WGErrorDestinationBufferTooSmall = 13,
    WGErrorConnectionExpired = 14,
    WGErrorUnderLoad = 15,
    WGErrorRateLimited = 16,
    WGErrorInvalidHandshake = 17,
    WGErrorInvalidMac = 18,
};

inline constexpr std::string_view kWGErrorDomain = "com.boringtun.wireguard";
inline constexpr std::string_view kBTErrorDomain = "com.boringtun.error";

std::string WGErrorDescription(int64_t code);
std::string BTErrorDescription(int64_t code);
QVError WGErrorWithCode(int64_t code);
QVError BTErrorWithCode(int64_t code);

// Log levels of the WireGuard layer.
enum WGLogLevel : int64_t {
    WGLogLevelError = 0,
    WGLogLevelWarning = 1,
    WGLogLevelEvent = 2,
    WGLogLevelDetail = 3,
};

struct WGDataUtils {
    static uint32_t readUInt32LEFromBuffer(const uint8_t* buffer, size_t offset);
    static uint64_t readUInt64LEFromBuffer(const uint8_t* buffer, size_t offset);
    static void writeUInt32LE(uint32_t value, uint8_t* buffer, size_t offset);
    static void writeUInt64LE(uint64_t value, uint8_t* buffer, size_t offset);
    static void copyFrom(const uint8_t* src, size_t srcOffset, uint8_t* dst, size_t dstOffset,
                         size_t count);
    static std::string toHex(const uint8_t* bytes, size_t length);
    static std::optional<std::vector<uint8_t>> fromHex(std::string_view text);
    static std::string toBase64(const uint8_t* bytes, size_t length);
    static std::optional<std::vector<uint8_t>> fromBase64(std::string_view text);
    static bool isAllZero(const uint8_t* bytes, size_t length);
    // The leading decimal integer after optional white space and sign (0
    // when there is none), as the configuration texts read numbers;
    // saturated well past 32 bits so that no run of digits wraps into range.
    static int64_t leadingInteger(std::string_view text);
};

struct WGClock {
    using Provider = std::function<double()>;
    static double now();
    // Monotonic seconds that keep counting while the machine sleeps.
    static double systemNow();
    static Provider nowProvider();
    // An empty provider restores the system clock.
    static void setNowProvider(Provider provider);
    static void withMockTime(Provider provider, const std::function<void()>& block);
};

struct WGLog {
    using Handler = std::function<void(int64_t level, const std::string& message)>;
    static Handler handler();
    static void setHandler(Handler handler);
    static void log(int64_t level, const std::string& message);
};

struct BTLogger {
    static void setHandler(WGLog::Handler handler);
};
