#pragma once
// The server's Encrypted Client Hello configuration, read from an
// ECHConfigList (a two-byte length, then ECHConfig entries of version, length
// and contents), and the choice of the first one this client can seal to:
// version 0xFE0D, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 with AES-128-GCM or
// ChaCha20-Poly1305. Entries of other versions are kept with only their
// version and passed over; the first entry that does not parse ends the
// choice with no configuration, since the list cannot be trusted past it.
// Nothing here logs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QVError.h"

inline constexpr const char* QVECHConfigErrorDomain = "QVECHConfigErrorDomain";
inline constexpr uint16_t QVECHConfigVersionFE0D = 0xFE0D;

// A bounds-checked cursor over bytes it holds. Every read answers false and
// leaves the position where it was when too few bytes remain.
class QVECHReader {
public:
    using Bytes = std::vector<uint8_t>;

    explicit QVECHReader(Bytes data);
    // `bytes_` points into `data_`; a copy would point into the original.
    QVECHReader(const QVECHReader&) = delete;
    QVECHReader& operator=(const QVECHReader&) = delete;

    bool readU8(uint8_t* out);
    bool readU16(uint16_t* out);  // big-endian
    bool readBytes(Bytes* out, size_t length);
    bool skip(size_t length);
    // A one- or two-byte big-endian length, then that many bytes; any other
    // width answers false. When the bytes are missing the prefix stays read.
    bool readLengthPrefixedBytes(Bytes* out, size_t lenBytes);

    bool atEnd() const { return pos_ >= len_; }
    size_t remaining() const { return pos_ >= len_ ? 0 : len_ - pos_; }
    size_t currentOffset() const { return pos_; }
    // The bytes from `from` up to `to`; none when `to` is before `from` or
    // past the data.
    std::optional<Bytes> bytesFromOffset(size_t from, size_t to) const;

private:
    Bytes data_;
    const uint8_t* bytes_ = nullptr;
    size_t len_ = 0;
    size_t pos_ = 0;
};

class QVECHCipherSuite {
public:
    QVECHCipherSuite() = default;
    QVECHCipherSuite(uint16_t kdf, uint16_t aead) : kdfId_(kdf), aeadId_(aead) {}

    uint16_t kdfId() const { return kdfId_; }
    uint16_t aeadId() const { return aeadId_; }
    void setKdfId(uint16_t kdf) { kdfId_ = kdf; }
    void setAeadId(uint16_t aead) { aeadId_ = aead; }

    friend bool operator==(const QVECHCipherSuite&, const QVECHCipherSuite&) = default;

private:
    uint16_t kdfId_ = 0;
    uint16_t aeadId_ = 0;
};

class QVECHConfig {
public:
    using Bytes = std::vector<uint8_t>;

    // Decodes standard base64, ignoring characters outside the alphabet, and
    // selects from the list; error 15 when the text does not decode.
    static std::optional<QVECHConfig> selectSupportedFromBase64(std::string_view base64,
                                                                QVError* error = nullptr);
    // The first supported configuration of the list; none without an error
    // when it holds none. Every parsed configuration goes to
    // `allConfigsOut` in wire order, unless an entry fails to parse: then
    // the answer is none, the error names the failure (when `error` is
    // given and still empty) and `allConfigsOut` is left alone.
    static std::optional<QVECHConfig> selectSupportedFromConfigList(
        std::span<const uint8_t> list, std::vector<QVECHConfig>* allConfigsOut = nullptr,
        QVError* error = nullptr);

    // Usable by this client: the version, key and suites it knows, a public
    // name, and no extension it would have to understand (RFC 9849 section
    // 6.1 has clients skip a configuration with a mandatory extension).
    bool isSupported() const;
    // The first suite this client can seal with; HKDF-SHA256 with
    // AES-128-GCM when the configuration offers none.
    QVECHCipherSuite firstSupportedCipherSuite() const;

    uint8_t configId() const { return configId_; }
    uint8_t maximumNameLength() const { return maximumNameLength_; }
    uint16_t version() const { return version_; }
    uint16_t kemId() const { return kemId_; }
    const Bytes& publicKey() const { return publicKey_; }
    const std::vector<QVECHCipherSuite>& cipherSuites() const { return cipherSuites_; }
    // None when the name on the wire held anything but letters, digits,
    // "-", "." and "_".
    const std::optional<std::string>& publicName() const { return publicName_; }
    // The whole entry as received: version, length and contents.
    const Bytes& rawBytes() const { return rawBytes_; }
    // The extensions block as received, without its length.
    const Bytes& extensions() const { return extensions_; }
    enum class Extensions { Acceptable, Mandatory, Malformed };
    // Mandatory: an extension type with its high bit set, which a client that
    // does not know it must not ignore. Malformed: the block does not split
    // into whole extensions.
    Extensions extensionsKind() const;

    void setConfigId(uint8_t value) { configId_ = value; }
    void setMaximumNameLength(uint8_t value) { maximumNameLength_ = value; }
    void setVersion(uint16_t value) { version_ = value; }
    void setKemId(uint16_t value) { kemId_ = value; }
    void setPublicKey(Bytes value) { publicKey_ = std::move(value); }
    void setCipherSuites(std::vector<QVECHCipherSuite> value) { cipherSuites_ = std::move(value); }
    void setPublicName(std::optional<std::string> value) { publicName_ = std::move(value); }
    void setRawBytes(Bytes value) { rawBytes_ = std::move(value); }
    void setExtensions(Bytes value) { extensions_ = std::move(value); }

private:
    static bool parseFromReader(QVECHReader& reader, QVECHConfig* config, QVError* error);

    uint8_t configId_ = 0;
    uint8_t maximumNameLength_ = 0;
    uint16_t version_ = 0;
    uint16_t kemId_ = 0;
    Bytes publicKey_;
    std::vector<QVECHCipherSuite> cipherSuites_;
    std::optional<std::string> publicName_;
    Bytes rawBytes_;
    Bytes extensions_;
};
