#include "QVECHConfig.h"

#include "QVHPKE.h"
#include "QVUtils.h"

// ---- QVECHReader -----------------------------------------------------------

QVECHReader::QVECHReader(Bytes data)
    : data_(std::move(data)), bytes_(data_.data()), len_(data_.size()) {}

bool QVECHReader::readU8(uint8_t* out) {
    if (remaining() < 1) return false;
    *out = bytes_[pos_++];
    return true;
}

bool QVECHReader::readU16(uint16_t* out) {
    if (remaining() < 2) return false;
    *out = uint16_t(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool QVECHReader::readBytes(Bytes* out, size_t length) {
    if (remaining() < length) return false;
    out->assign(bytes_ + pos_, bytes_ + pos_ + length);
    pos_ += length;
    return true;
}

bool QVECHReader::skip(size_t length) {
    if (remaining() < length) return false;
    pos_ += length;
    return true;
}

bool QVECHReader::readLengthPrefixedBytes(Bytes* out, size_t lenBytes) {
    size_t length = 0;
    if (lenBytes == 1) {
        uint8_t n = 0;
        if (!readU8(&n)) return false;
        length = n;
    } else if (lenBytes == 2) {
        uint16_t n = 0;
        if (!readU16(&n)) return false;
        length = n;
    } else {
        return false;
    }
    return readBytes(out, length);
}

std::optional<QVECHReader::Bytes> QVECHReader::bytesFromOffset(size_t from, size_t to) const {
    if (to < from || to > len_) return std::nullopt;
    return Bytes(bytes_ + from, bytes_ + to);
}

// ---- QVECHConfig -----------------------------------------------------------

namespace {

bool fail(QVError* error, int64_t code, const char* message) {
    if (error) *error = QVError{QVECHConfigErrorDomain, code, message};
    return false;
}

bool isSupportedSuite(const QVECHCipherSuite& suite) {
    return suite.kdfId() == QVHPKEKdfHkdfSha256 &&
           (suite.aeadId() == QVHPKEAeadAes128Gcm || suite.aeadId() == QVHPKEAeadChaCha20Poly1305);
}

// The outer server name travels in clear; anything beyond a host name's
// characters is refused rather than put on the wire.
std::optional<std::string> publicNameFrom(const std::vector<uint8_t>& bytes) {
    for (uint8_t c : bytes) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return std::nullopt;
    }
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

bool QVECHConfig::parseFromReader(QVECHReader& reader, QVECHConfig* config, QVError* error) {
    const size_t start = reader.currentOffset();
    uint16_t version = 0;
    if (!reader.readU16(&version)) return fail(error, 1, "truncated version");
    config->version_ = version;
    if (version != QVECHConfigVersionFE0D) {
        uint16_t length = 0;
        if (!reader.readU16(&length) || !reader.skip(length))
            return fail(error, 2, "bad unknown-version config");
        return true;
    }
    uint16_t length = 0;
    if (!reader.readU16(&length)) return fail(error, 3, "truncated contents length");
    Bytes contentBytes;
    if (!reader.readBytes(&contentBytes, length)) return fail(error, 4, "truncated contents");

    QVECHReader contents(std::move(contentBytes));
    if (!contents.readU8(&config->configId_)) return fail(error, 5, "truncated config_id");
    if (!contents.readU16(&config->kemId_)) return fail(error, 6, "truncated kem_id");
    if (!contents.readLengthPrefixedBytes(&config->publicKey_, 2))
        return fail(error, 7, "truncated public_key");
    Bytes suiteBytes;
    if (!contents.readLengthPrefixedBytes(&suiteBytes, 2))
        return fail(error, 8, "truncated cipher_suites");
    QVECHReader suites(std::move(suiteBytes));
    while (!suites.atEnd()) {
        uint16_t kdf = 0, aead = 0;
        if (!suites.readU16(&kdf) || !suites.readU16(&aead))
            return fail(error, 9, "truncated cipher suite");
        config->cipherSuites_.emplace_back(kdf, aead);
    }
    if (!contents.readU8(&config->maximumNameLength_))
        return fail(error, 10, "truncated maximum_name_length");
    Bytes name;
    if (!contents.readLengthPrefixedBytes(&name, 1))
        return fail(error, 11, "truncated public_name");
    config->publicName_ = publicNameFrom(name);
    if (!contents.readLengthPrefixedBytes(&config->extensions_, 2))
        return fail(error, 12, "truncated extensions");
    config->rawBytes_ = reader.bytesFromOffset(start, reader.currentOffset()).value_or(Bytes{});
    return true;
}

std::optional<QVECHConfig> QVECHConfig::selectSupportedFromBase64(std::string_view base64,
                                                                  QVError* error) {
    auto bytes = QVUtils::base64DecodeData(base64, false, false);
    if (!bytes) {
        fail(error, 15, "base64 decode failed");
        return std::nullopt;
    }
    return selectSupportedFromConfigList(*bytes, nullptr, error);
}

std::optional<QVECHConfig> QVECHConfig::selectSupportedFromConfigList(
    std::span<const uint8_t> list, std::vector<QVECHConfig>* allConfigsOut, QVError* error) {
    if (list.size() < 2) {
        fail(error, 13, "config list too short");
        return std::nullopt;
    }
    // Only the length is read here; the input may be far longer than any
    // list, and only the stated length of it is copied below.
    QVECHReader outer(Bytes(list.begin(), list.begin() + 2));
    uint16_t listLength = 0;
    if (!outer.readU16(&listLength)) {
        fail(error, 14, "truncated config list length");
        return std::nullopt;
    }
    if (listLength > list.size() - 2) {
        fail(error, 16, "config list length exceeds the data");
        return std::nullopt;
    }
    // Bytes past the stated length are not part of the list.
    QVECHReader reader(Bytes(list.begin() + 2, list.begin() + 2 + listLength));
    std::vector<QVECHConfig> all;
    while (!reader.atEnd()) {
        QVECHConfig config;
        QVError why;
        if (!parseFromReader(reader, &config, &why)) {
            if (error && error->domain.empty() && error->code == 0) *error = std::move(why);
            return std::nullopt;
        }
        all.push_back(std::move(config));
    }
    std::optional<QVECHConfig> selected;
    for (const auto& config : all) {
        if (config.isSupported()) {
            selected = config;
            break;
        }
    }
    if (allConfigsOut) *allConfigsOut = std::move(all);
    return selected;
}

QVECHConfig::Extensions QVECHConfig::extensionsKind() const {
    QVECHReader list(extensions_);
    bool mandatory = false;
    while (!list.atEnd()) {
        uint16_t type = 0, length = 0;
        if (!list.readU16(&type) || !list.readU16(&length) || !list.skip(length))
            return Extensions::Malformed;
        if (type & 0x8000) mandatory = true;
    }
    return mandatory ? Extensions::Mandatory : Extensions::Acceptable;
}

bool QVECHConfig::isSupported() const {
    if (version_ != QVECHConfigVersionFE0D || kemId_ != QVHPKEKemX25519HkdfSha256 ||
        publicKey_.size() != 32 || !publicName_ || publicName_->empty() ||
        extensionsKind() != Extensions::Acceptable)
        return false;
    for (const auto& suite : cipherSuites_)
        if (isSupportedSuite(suite)) return true;
    return false;
}

QVECHCipherSuite QVECHConfig::firstSupportedCipherSuite() const {
    for (const auto& suite : cipherSuites_)
        if (isSupportedSuite(suite)) return suite;
    return QVECHCipherSuite(QVHPKEKdfHkdfSha256, QVHPKEAeadAes128Gcm);
}
