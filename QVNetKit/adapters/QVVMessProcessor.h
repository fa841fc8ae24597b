#pragma once
// The cryptographic state of one VMess connection (AEAD request header,
// alterId 0): it seals the request header and the request body chunks and
// opens the AEAD response header and the response body. No I/O; the VMess
// adapter socket owns one per connection.
//
// Request, once, in front of the first non-empty payload:
//   auth id (16) | sealed command length (18) | connection nonce (8) |
//   sealed command (command length + 16)
// where the auth id is AES-128-ECB(timestamp, 4 random bytes, CRC-32) under
// a key derived from the command key, and every sealing key and nonce comes
// from the VMess AEAD KDF (nested HMAC-SHA-256) over the command key, the
// auth id and the connection nonce. The body follows in chunks of at most
// 16,384 payload bytes:
//   AES-128-GCM, ChaCha20-Poly1305  length (payload + 16) | sealed payload
//   AES-128-CFB                     CFB stream of: length (payload + 4) |
//                                   FNV-1a(payload) | payload
//   none                            length | payload
// The response opens with its own AEAD header (sealed length, sealed header
// whose first byte must be the response authentication value V) and then
// carries chunks of the same method under the response key and IV.
//
// The request side and the response side share no mutable state: each may
// run on its own queue, one call at a time per side.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QVLogManager.h"

struct evp_cipher_ctx_st;

class QVVMessProcessor : public QVLogProtocol {
public:
    // Security numbers of the VMess protocol.
    enum : int64_t {
        QVVMessSecurityAES128CFB = 1,
        QVVMessSecurityAES128GCM = 3,
        QVVMessSecurityChaCha20Poly1305 = 4,
        QVVMessSecurityNone = 5,
    };
    static constexpr size_t kMaximumChunkPayload = 16384;
    // Largest AEAD response chunk: payload plus tag.
    static constexpr int64_t kMaximumAEADChunkLength = 16400;
    static constexpr size_t kTagLength = 16;
    // AEAD chunks one direction may carry: a chunk's nonce holds its counter
    // in 16 bits, so the next chunk would reuse the first one's nonce under
    // the same key. The connection ends there instead.
    static constexpr uint64_t kMaximumAEADChunks = uint64_t(1) << 16;

    // The security number of a policy's method text; -1 for any other text.
    static int64_t methodForName(std::string_view name);

    // Null (after a fatal log line) when random bytes cannot be had. Method
    // -1 selects AES-128-GCM.
    static std::unique_ptr<QVVMessProcessor> initWithUUID(const std::string& uuid, int64_t method);
    ~QVVMessProcessor() override;
    QVVMessProcessor(const QVVMessProcessor&) = delete;
    QVVMessProcessor& operator=(const QVVMessProcessor&) = delete;

    // ---- Request side ----------------------------------------------------
    // The wire bytes for `data`: the request header before the first
    // non-empty payload (for the destination given with it), then the body
    // chunks. Empty data comes back empty; null when a chunk cannot be sealed
    // (for good once the request used every chunk nonce).
    std::optional<std::vector<uint8_t>> encryptData(std::span<const uint8_t> data,
                                                    const std::string& host, int64_t port,
                                                    bool isTCP);

    // ---- Response side ---------------------------------------------------
    // The plaintext chunks completed by these bytes, in order; null when none
    // completed or the response failed (then `fatalError` holds). A response
    // that used every chunk nonce answers the chunks before that point and
    // holds `fatalError`.
    std::optional<std::vector<std::vector<uint8_t>>> decryptChunks(std::span<const uint8_t> data);
    // The same, joined into one buffer.
    std::optional<std::vector<uint8_t>> decryptData(std::span<const uint8_t> data);
    // The response failed authentication or used every chunk nonce; the
    // connection must end.
    bool fatalError() const { return fatalError_; }
    // The request used every chunk nonce; the connection must end.
    bool requestChunksExhausted() const { return requestChunksExhausted_; }

    int64_t method() const { return method_; }

    // ---- The protocol's primitives ---------------------------------------
    // MD5(id bytes || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
    static std::array<uint8_t, 16> commandKeyForUUID(std::span<const uint8_t> uuid);
    // VMess AEAD KDF: HMAC-SHA-256 keyed "VMess AEAD KDF", wrapped once more per
    // path element (keyed with it), applied to `key`.
    static std::array<uint8_t, 32> _kdfWithKey(std::span<const uint8_t> key,
                                               std::span<const std::string_view> paths);
    // The 16-byte auth id for a timestamp (seconds).
    std::array<uint8_t, 16> _aeadAuthIDWithTimestamp(uint64_t timestamp) const;
    // The request command for a destination; empty when the destination
    // cannot be written (port outside 1...65535, a name longer than 255 bytes).
    std::vector<uint8_t> _buildCommandDataWithHost(const std::string& host, int64_t port,
                                                   bool isTCP) const;
    // Auth id, sealed length, connection nonce, sealed command.
    std::optional<std::vector<uint8_t>> _aeadRequestHeaderWithCommand(
        std::span<const uint8_t> command, uint64_t timestamp) const;

    // The keys, for tests that play the server.
    const std::array<uint8_t, 16>& commandKey() const { return commandKey_; }
    const std::array<uint8_t, 16>& requestKey() const { return reqKey_; }
    const std::array<uint8_t, 16>& requestIV() const { return reqIV_; }
    const std::array<uint8_t, 16>& responseKey() const { return rspKey_; }
    const std::array<uint8_t, 16>& responseIV() const { return rspIV_; }
    const std::array<uint8_t, 32>& chachaRequestKey() const { return chachaReqKey_; }
    const std::array<uint8_t, 32>& chachaResponseKey() const { return chachaRspKey_; }
    uint8_t responseAuthenticationValue() const { return v_; }
    // Tests start the AEAD chunk counters near their end.
    void _setChunkCountersForTesting(uint64_t request, uint64_t response) {
        counterEncrypt_ = request;
        counterDecrypt_ = response;
    }

    static int64_t logSectionOfClass() { return QVLogSectionVMess; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVVMessProcessor() = default;

    // Appends the chunks of one payload to `out`; false when one fails.
    bool _bodyDataWith(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
    bool sealAEADChunk(std::span<const uint8_t> payload, uint8_t* out);
    // Response body of any method into `sink`; false when the call yields
    // nothing (a failure; only AEAD failures are fatal).
    template <class Sink>
    bool _decryptBodyData(std::span<const uint8_t> data, Sink& sink);
    template <class Sink>
    bool decryptAEADBody(std::span<const uint8_t> data, Sink& sink);
    template <class Sink>
    bool decryptFramedBody(std::span<const uint8_t> data, Sink& sink);
    template <class Sink>
    bool decrypt(std::span<const uint8_t> data, Sink& sink);
    // Consumes response header bytes; answers the bytes after the header
    // once it is complete and authentic, nothing otherwise.
    std::optional<std::vector<uint8_t>> readResponseHeader(std::span<const uint8_t> data);
    bool openAEADChunk(const uint8_t* in, size_t length, uint8_t* out);
    void fail();
    static std::array<uint8_t, 12> chunkNonce(uint64_t counter, const std::array<uint8_t, 16>& iv);

    std::array<uint8_t, 16> uuid_{};
    std::array<uint8_t, 16> commandKey_{};
    int64_t method_ = QVVMessSecurityAES128GCM;
    uint64_t counterEncrypt_ = 0;
    uint64_t counterDecrypt_ = 0;
    std::array<uint8_t, 16> reqIV_{}, reqKey_{};
    std::array<uint8_t, 16> rspIV_{}, rspKey_{};
    uint8_t v_ = 0;
    std::array<uint8_t, 32> chachaReqKey_{}, chachaRspKey_{};
    bool headerSent_ = false;
    bool headerRead_ = false;
    // Length of the response chunk in progress (ciphertext and tag); 0: none.
    int64_t rstLength_ = 0;
    evp_cipher_ctx_st* encryptCTX_ = nullptr;
    evp_cipher_ctx_st* decryptCTX_ = nullptr;
    // AEAD: the incomplete response chunk. CFB and none: response bytes
    // not yet framed.
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> aeadBuffer_;
    std::vector<uint8_t> lengthPrefixBuf_;
    bool fatalError_ = false;
    bool requestChunksExhausted_ = false;
};
