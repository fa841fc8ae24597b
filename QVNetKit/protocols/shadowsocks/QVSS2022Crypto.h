#pragma once
// Shadowsocks 2022 ("2022-blake3-…" methods): the method table, the key set
// parsed from a policy's password (base64 pre-shared keys, a chain of relay
// keys separated by ":"), BLAKE3 key derivation, identity and UDP separate
// headers, and the sealing primitives the stream and datagram adapters build
// their wire formats from. Every operation reports failure as an empty
// result and logs nothing; the adapters log and close.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

class QVSS2022Method {
public:
    // The lower-cased name's row of the table, or none.
    static std::shared_ptr<const QVSS2022Method> methodWithName(std::string_view name);
    static bool isSupportedMethod(std::string_view name);

    QVSS2022Method(std::string name, size_t keyLength, size_t tcpNonceLength, size_t udpNonceLength,
                   bool supportsIdentityHeaders, bool usesUDPSeparateHeader);

    const std::string& name() const { return name_; }
    size_t keyLength() const { return keyLength_; }
    size_t saltLength() const { return saltLength_; }
    size_t tcpNonceLength() const { return tcpNonceLength_; }
    size_t udpNonceLength() const { return udpNonceLength_; }
    bool isChacha20Poly1305() const { return isChacha20Poly1305_; }
    bool supportsIdentityHeaders() const { return supportsIdentityHeaders_; }
    bool usesUDPSeparateHeader() const { return usesUDPSeparateHeader_; }

private:
    std::string name_;
    size_t keyLength_, saltLength_, tcpNonceLength_, udpNonceLength_;
    bool isChacha20Poly1305_, supportsIdentityHeaders_, usesUDPSeparateHeader_;
};

class QVSS2022KeySet {
public:
    using Bytes = std::vector<uint8_t>;
    // Components split at ":", each a base64 key of the method's length (URL-
    // safe or standard alphabet; a key one byte too long is cut). None when
    // any component is empty or undecodable, or for a ChaCha chain.
    static std::shared_ptr<const QVSS2022KeySet> keySetWithPassword(
        std::string_view password, std::shared_ptr<const QVSS2022Method> method);
    // None for no keys, a key of the wrong length, or several keys with the
    // ChaCha method.
    static std::shared_ptr<const QVSS2022KeySet> initWithKeys(
        std::vector<Bytes> keys, std::shared_ptr<const QVSS2022Method> method);

    const QVSS2022Method& method() const { return *method_; }
    const std::vector<Bytes>& keys() const { return keys_; }
    const Bytes& userKey() const { return keys_.back(); }     // the user's own account
    const Bytes& headerKey() const { return keys_.front(); }  // UDP separate header
    bool hasIdentityHeaders() const { return hasIdentityHeaders_; }
    size_t identityHeaderCount() const { return hasIdentityHeaders_ ? keys_.size() - 1 : 0; }

    QVSS2022KeySet(std::vector<Bytes> keys, std::shared_ptr<const QVSS2022Method> method);
    ~QVSS2022KeySet();

private:
    std::shared_ptr<const QVSS2022Method> method_;
    std::vector<Bytes> keys_;
    bool hasIdentityHeaders_;
};

// Stateless operations.
class QVSS2022Crypto {
public:
    using Bytes = std::vector<uint8_t>;
    using Opt = std::optional<Bytes>;

    static Opt randomDataWithLength(size_t n);
    // BLAKE3 in key-derivation mode: 32 bytes.
    static Opt deriveWithContext(std::string_view context, std::span<const uint8_t> keyMaterial);
    static Opt sessionSubkeyWithKey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
    static Opt identitySubkeyWithKey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
    // The first 16 bytes of the plain BLAKE3 hash.
    static Opt hashPrefixForKey(std::span<const uint8_t> key);

    // AES-128/256 single block, ECB, no padding; none unless the block is 16
    // bytes and the key 16 or 32.
    static Opt aesBlockCrypt(std::span<const uint8_t> block, std::span<const uint8_t> key,
                             bool encrypt);
    static Opt aesBlockEncrypt(std::span<const uint8_t> block, std::span<const uint8_t> key);
    static Opt aesBlockDecrypt(std::span<const uint8_t> block, std::span<const uint8_t> key);

    // Ciphertext || 16-byte tag, or the plaintext; none on any failure.
    static Opt gcmEncryptPlaintext(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                                   std::span<const uint8_t> nonce);
    static Opt gcmDecryptCiphertext(std::span<const uint8_t> ciphertext,
                                    std::span<const uint8_t> key, std::span<const uint8_t> nonce);
    static Opt chacha20EncryptPlaintext(std::span<const uint8_t> plaintext,
                                        std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce);
    static Opt chacha20DecryptCiphertext(std::span<const uint8_t> ciphertext,
                                         std::span<const uint8_t> key,
                                         std::span<const uint8_t> nonce);
    static Opt xchachaEncryptPlaintext(std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t> key,
                                       std::span<const uint8_t> nonce);
    static Opt xchachaDecryptCiphertext(std::span<const uint8_t> ciphertext,
                                        std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce);
    // ChaCha method: XChaCha20-Poly1305 for a 24-byte nonce, else
    // ChaCha20-Poly1305; AES methods: AES-GCM.
    static Opt aeadEncryptPlaintext(std::span<const uint8_t> plaintext,
                                    std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                    const QVSS2022Method& method);
    static Opt aeadDecryptCiphertext(std::span<const uint8_t> ciphertext,
                                     std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     const QVSS2022Method& method);

    // +1 over the nonce read little-endian.
    static void incrementNonce(std::span<uint8_t> nonce);
    static Bytes uint16BE(uint16_t v);
    static Bytes uint64BE(uint64_t v);
    static uint16_t readUInt16BE(const uint8_t* p);
    static uint64_t readUInt64BE(const uint8_t* p);

    // Identity headers (16 bytes per relay key); empty without them.
    static Opt tcpIdentityHeadersWithKeySet(const QVSS2022KeySet& keySet,
                                            std::span<const uint8_t> salt);
    static Opt udpIdentityHeadersWithKeySet(const QVSS2022KeySet& keySet,
                                            std::span<const uint8_t> separateHeader);
    static Opt encryptSeparateHeader(std::span<const uint8_t> header, const QVSS2022KeySet& keySet);
    static Opt decryptSeparateHeader(std::span<const uint8_t> header, const QVSS2022KeySet& keySet);
};

// One prepared sealing or opening context for one key: the cipher context is
// keyed once and only the nonce is loaded per call. Not thread-safe: one
// adapter's queue.
class QVSS2022AEADContext {
public:
    using Bytes = std::vector<uint8_t>;
    QVSS2022AEADContext(std::span<const uint8_t> key, std::shared_ptr<const QVSS2022Method> method,
                        bool encrypt);
    ~QVSS2022AEADContext();
    QVSS2022AEADContext(const QVSS2022AEADContext&) = delete;
    QVSS2022AEADContext& operator=(const QVSS2022AEADContext&) = delete;

    std::optional<Bytes> sealPlaintext(std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t> nonce);
    std::optional<Bytes> openCiphertext(std::span<const uint8_t> ciphertext,
                                        std::span<const uint8_t> nonce);

    // Into caller buffers: `out` holds n + 16 bytes (seal) or n - 16 (open).
    // In place allowed. False on failure (a failed open zeroes `out`).
    bool seal(const uint8_t* in, size_t n, const uint8_t* nonce, size_t nonceLength, uint8_t* out);
    bool open(const uint8_t* in, size_t n, const uint8_t* nonce, size_t nonceLength, uint8_t* out);

    bool prepared() const { return ctx_ != nullptr; }

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
    Bytes key_;
    std::shared_ptr<const QVSS2022Method> method_;
    bool encrypt_;
};
