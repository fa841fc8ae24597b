#pragma once
// The tags of ShadowTLS v3, apart from any socket so that they can be
// checked and fuzzed alone.
//
// Every tag is the first 4 bytes of HMAC-SHA-1 keyed with the password,
// computed on a copy of a running state so the running state keeps
// accumulating. Three chains exist: the server's tags on the handshake
// records it relays (over ServerRandom), the client's data records (over
// ServerRandom and "C") and the server's data records (over ServerRandom
// and "S").

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A running HMAC-SHA-1 state. Copies are independent states.
class QVShadowTLSHMAC {
public:
    using Tag = std::array<uint8_t, 4>;

    // Keyed with `key`; none when the library refuses.
    static std::optional<QVShadowTLSHMAC> create(std::span<const uint8_t> key);
    static std::optional<QVShadowTLSHMAC> create(const std::string& key);
    QVShadowTLSHMAC(const QVShadowTLSHMAC& other);
    QVShadowTLSHMAC& operator=(const QVShadowTLSHMAC& other);
    QVShadowTLSHMAC(QVShadowTLSHMAC&& other) noexcept;
    QVShadowTLSHMAC& operator=(QVShadowTLSHMAC&& other) noexcept;
    ~QVShadowTLSHMAC();

    void update(std::span<const uint8_t> bytes);
    // The tag over everything fed so far and then `extra`, leaving this
    // state as it was; none when the library fails (which no tag matches).
    std::optional<Tag> tag(std::span<const uint8_t> extra = {}) const;

private:
    explicit QVShadowTLSHMAC(EVP_MAC_CTX* ctx) : ctx_(ctx) {}
    EVP_MAC_CTX* ctx_ = nullptr;
};

// The server's tags on the encrypted handshake records it relays.
class QVShadowTLSHandshakeAuth {
public:
    using Bytes = std::vector<uint8_t>;

    explicit QVShadowTLSHandshakeAuth(std::string password);

    // One application-data record body that arrived before the handshake
    // completed. When its first 4 bytes are the next tag of the chain: the
    // body after the tag, XORed with SHA-256(password || ServerRandom), for
    // the engine to open as the handshake record it stands for. Otherwise
    // none, and the record is the cover server's own.
    std::optional<Bytes> check(std::span<const uint8_t> payload,
                               std::span<const uint8_t> serverRandom);
    // A record carried a valid tag.
    bool verified() const { return verified_; }
    // The chain over the verified records, created over ServerRandom on
    // first use.
    std::optional<QVShadowTLSHMAC>& hmacAuth() { return hmacAuth_; }

private:
    std::string password_;
    std::optional<QVShadowTLSHMAC> hmacAuth_;
    bool verified_ = false;
};

// The client's data records: chunks of at most 16384 bytes, each as
// 17 03 03, length + 4, the chained tag, the chunk. Empty when the tag could
// not be computed.
std::vector<uint8_t> qv_shadowtls_frame_records(QVShadowTLSHMAC& hmacC2S,
                                                std::span<const uint8_t> data);

// The server's data records, unframed and checked against their chained
// tags. A record whose length field overflowed (the true length modulo
// 65536) is recovered once 512,000 payload bytes were accepted, up to a
// true length of 524,288 bytes; the buffer holds at most one such record
// and the read that completed it.
class QVShadowTLSRecordReader {
public:
    using Bytes = std::vector<uint8_t>;
    enum class Result { Ok, AbortWithAlert, AbortWithoutAlert };

    static constexpr size_t kMaxChunk = 16384;
    static constexpr uint64_t kRecoveryThreshold = 512000;
    static constexpr uint64_t kMaxRecoveredRecord = 524288;

    // `hmacIgnore`: a copy of the handshake chain, for the cover server's
    // late handshake records that the ShadowTLS server still relays.
    QVShadowTLSRecordReader(QVShadowTLSHMAC hmacS2C, std::optional<QVShadowTLSHMAC> hmacIgnore,
                            std::string loggedHost);

    // Appends to dataReadBuf and unframes what is complete. Abort: the
    // warning is logged; the caller ends the connection.
    Result append(std::span<const uint8_t> chunk);
    // Verified payload bytes not yet taken.
    Bytes takePlaintext();
    bool hasPlaintext() const { return !plaintext_.empty(); }
    uint64_t s2cPayloadBytes() const { return s2cPayloadBytes_; }
    size_t bufferedBytes() const { return dataReadBuf_.size(); }
    // What ended the stream, for the owner's error; empty while Ok.
    const std::string& abortReason() const { return abortReason_; }

private:
    enum class Step { Next, Wait, Abort };
    Result unframe();
    Step recover(size_t start, uint8_t type, uint16_t length, size_t* consumed);
    void accept(QVShadowTLSHMAC chain, const QVShadowTLSHMAC::Tag& out1,
                std::span<const uint8_t> payload);
    void warnUnexpected(uint8_t type, uint16_t length);
    void warnMismatch();

    QVShadowTLSHMAC hmacS2C_;
    std::optional<QVShadowTLSHMAC> hmacIgnore_;
    std::optional<QVShadowTLSHMAC> wrapCtx_;
    uint64_t wrapFed_ = 0;
    uint64_t wrapNextK_ = 0;
    uint64_t s2cPayloadBytes_ = 0;
    Bytes dataReadBuf_;
    Bytes plaintext_;
    std::string loggedHost_;
    std::string abortReason_;
    std::optional<Result> ended_;
};
