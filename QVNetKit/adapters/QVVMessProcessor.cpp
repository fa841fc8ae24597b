#include "QVVMessProcessor.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <ctime>

#include "QVDataExtensions.h"
#include "QVNetworkUtils.h"
#include "QVUtils.h"
#include "ss_aead.h"
#include "ss_cipher.h"

namespace {

constexpr std::string_view kCommandKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kKDFRoot = "VMess AEAD KDF";
constexpr std::string_view kAuthIDKey = "AES Auth ID Encryption";
constexpr std::string_view kHeaderLengthKey = "VMess Header AEAD Key_Length";
constexpr std::string_view kHeaderLengthNonce = "VMess Header AEAD Nonce_Length";
constexpr std::string_view kHeaderKey = "VMess Header AEAD Key";
constexpr std::string_view kHeaderNonce = "VMess Header AEAD Nonce";
constexpr std::string_view kResponseLengthKey = "AEAD Resp Header Len Key";
constexpr std::string_view kResponseLengthIV = "AEAD Resp Header Len IV";
constexpr std::string_view kResponseKey = "AEAD Resp Header Key";
constexpr std::string_view kResponseIV = "AEAD Resp Header IV";

constexpr size_t kAuthIDLength = 16;
constexpr size_t kSealedLengthLength = 2 + QVVMessProcessor::kTagLength;
constexpr size_t kConnectionNonceLength = 8;

// Random bytes from the TLS library, else the system's secure generator.
bool randomFill(uint8_t* out, size_t length) {
    if (RAND_bytes(out, int(length)) == 1) return true;
    auto fallback = QVUtils::randomDataWithLength(int64_t(length));
    if (!fallback || fallback->size() != length) return false;
    std::memcpy(out, fallback->data(), length);
    return true;
}

std::array<uint8_t, 32> sha256Of(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// Level n of the KDF: HMAC keyed with keys[n - 1] over the hash of level
// n - 1; level 0 is SHA-256.
std::array<uint8_t, 32> kdfLevel(size_t level, std::span<const std::string_view> keys,
                                 std::span<const uint8_t> message) {
    if (level == 0) return sha256Of(message);
    constexpr size_t kBlock = 64;
    const std::string_view key = keys[level - 1];
    std::array<uint8_t, kBlock> block{};
    if (key.size() > kBlock) {
        const auto hashed = kdfLevel(
            level - 1, keys,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
        std::memcpy(block.data(), hashed.data(), hashed.size());
    } else {
        std::memcpy(block.data(), key.data(), key.size());
    }
    std::vector<uint8_t> inner(kBlock + message.size());
    for (size_t i = 0; i < kBlock; ++i) inner[i] = block[i] ^ 0x36;
    if (!message.empty()) std::memcpy(inner.data() + kBlock, message.data(), message.size());
    const auto innerHash = kdfLevel(level - 1, keys, inner);
    std::array<uint8_t, kBlock + 32> outer{};
    for (size_t i = 0; i < kBlock; ++i) outer[i] = block[i] ^ 0x5C;
    std::memcpy(outer.data() + kBlock, innerHash.data(), innerHash.size());
    return kdfLevel(level - 1, keys, outer);
}

std::string_view viewOf(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::array<uint8_t, 32> kdf(std::span<const uint8_t> key,
                            std::initializer_list<std::string_view> paths) {
    return QVVMessProcessor::_kdfWithKey(
        key, std::span<const std::string_view>(paths.begin(), paths.size()));
}

template <size_t N, size_t M>
std::array<uint8_t, N> cut(const std::array<uint8_t, M>& in) {
    static_assert(N <= M);
    std::array<uint8_t, N> out{};
    std::memcpy(out.data(), in.data(), N);
    return out;
}

void putUInt16(uint8_t* out, uint64_t value) {
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}

void putUInt32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (24 - 8 * i));
}

uint16_t readUInt16(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }

// A context of the library AEAD (shadowsocks method index), keyed once.
EVP_CIPHER_CTX* keyedAEADContext(int method, const uint8_t* key, int enc) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    if (evp_aead_bind(ctx, method, 12, enc) != 0 ||
        !EVP_CipherInit_ex2(ctx, nullptr, key, nullptr, enc, nullptr)) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

EVP_CIPHER_CTX* cfbContext(const uint8_t* key, const uint8_t* iv, int enc) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    if (!EVP_CipherInit_ex2(ctx, EVP_aes_128_cfb128(), key, iv, enc, nullptr)) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool cfbUpdate(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t length, uint8_t* out) {
    int written = 0;
    return EVP_CipherUpdate(ctx, out, &written, in, int(length)) == 1 && size_t(written) == length;
}

// Receivers of opened response chunks.
struct JoinedSink {
    std::vector<uint8_t> out;
    size_t chunks = 0;
    uint8_t* append(size_t length) {
        ++chunks;
        const size_t at = out.size();
        out.resize(at + length);
        return out.data() + at;
    }
};

struct ListSink {
    std::vector<std::vector<uint8_t>> out;
    uint8_t* append(size_t length) {
        out.emplace_back(length);
        return out.back().data();
    }
};

}  // namespace

// ---- Construction ----------------------------------------------------------

int64_t QVVMessProcessor::methodForName(std::string_view name) {
    if (name == "aes-128-gcm") return QVVMessSecurityAES128GCM;
    if (name == "chacha20-poly1305") return QVVMessSecurityChaCha20Poly1305;
    if (name == "aes-128-cfb" || name == "legacy") return QVVMessSecurityAES128CFB;
    if (name == "none") return QVVMessSecurityNone;
    return -1;
}

std::unique_ptr<QVVMessProcessor> QVVMessProcessor::initWithUUID(const std::string& uuid,
                                                                 int64_t method) {
    std::unique_ptr<QVVMessProcessor> p(new QVVMessProcessor());
    const auto id = dataWithUUIDString(uuid);
    std::memcpy(p->uuid_.data(), id.data(), std::min(id.size(), p->uuid_.size()));
    p->commandKey_ = commandKeyForUUID(p->uuid_);
    p->method_ = method == -1 ? QVVMessSecurityAES128GCM : method;
    if (!randomFill(p->reqIV_.data(), p->reqIV_.size())) {
        QVLOG(logSectionOfClass(), QVLogLevelFatal, "VMess reqIV RNG failed");
        return nullptr;
    }
    if (!randomFill(p->reqKey_.data(), p->reqKey_.size())) {
        QVLOG(logSectionOfClass(), QVLogLevelFatal, "VMess reqKey RNG failed");
        return nullptr;
    }
    p->rspIV_ = cut<16>(sha256Of(p->reqIV_));
    p->rspKey_ = cut<16>(sha256Of(p->reqKey_));
    if (!randomFill(&p->v_, 1)) p->v_ = 0;
    const auto chachaKey = [](const std::array<uint8_t, 16>& k) {
        std::array<uint8_t, 32> out{};
        const auto first = md5(k);
        const auto second = md5(first);
        std::memcpy(out.data(), first.data(), 16);
        std::memcpy(out.data() + 16, second.data(), 16);
        return out;
    };
    p->chachaReqKey_ = chachaKey(p->reqKey_);
    p->chachaRspKey_ = chachaKey(p->rspKey_);
    return p;
}

QVVMessProcessor::~QVVMessProcessor() {
    EVP_CIPHER_CTX_free(encryptCTX_);
    EVP_CIPHER_CTX_free(decryptCTX_);
}

// ---- Primitives ------------------------------------------------------------

std::array<uint8_t, 16> QVVMessProcessor::commandKeyForUUID(std::span<const uint8_t> uuid) {
    std::vector<uint8_t> input(uuid.begin(), uuid.end());
    input.insert(input.end(), kCommandKeySalt.begin(), kCommandKeySalt.end());
    std::array<uint8_t, 16> out{};
    const auto digest = md5(input);
    std::memcpy(out.data(), digest.data(), out.size());
    return out;
}

std::array<uint8_t, 32> QVVMessProcessor::_kdfWithKey(std::span<const uint8_t> key,
                                                      std::span<const std::string_view> paths) {
    std::vector<std::string_view> keys{kKDFRoot};
    keys.insert(keys.end(), paths.begin(), paths.end());
    return kdfLevel(keys.size(), keys, key);
}

std::array<uint8_t, 16> QVVMessProcessor::_aeadAuthIDWithTimestamp(uint64_t timestamp) const {
    std::array<uint8_t, 16> plain{};
    for (int i = 0; i < 8; ++i) plain[size_t(i)] = uint8_t(timestamp >> (56 - 8 * i));
    randomFill(plain.data() + 8, 4);
    putUInt32(plain.data() + 12, uint32_t(crc32(0L, plain.data(), 12)));
    const auto key = kdf(commandKey_, {kAuthIDKey});
    std::array<uint8_t, 16> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex2(ctx, EVP_aes_128_ecb(), key.data(), nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &written, plain.data(), 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) out.fill(0);
    return out;
}

std::vector<uint8_t> QVVMessProcessor::_buildCommandDataWithHost(const std::string& host,
                                                                 int64_t port, bool isTCP) const {
    if (port <= 0 || port > 65535) return {};
    const auto address = QVNetworkUtils::V2ParserHost(host, uint16_t(port));
    if (address.empty()) return {};
    std::vector<uint8_t> command;
    command.reserve(41 + address.size() + 4);
    command.push_back(1);
    command.insert(command.end(), reqIV_.begin(), reqIV_.end());
    command.insert(command.end(), reqKey_.begin(), reqKey_.end());
    command.push_back(v_);
    command.push_back(0x01);  // chunk stream
    command.push_back(uint8_t(method_ & 0x0F));
    command.push_back(0);
    command.push_back(isTCP ? 1 : 2);
    command.insert(command.end(), address.begin(), address.end());
    uint8_t checksum[4];
    putUInt32(checksum, ss_fnv1a_32(command.data(), command.size(), 0x811c9dc5u));
    command.insert(command.end(), checksum, checksum + 4);
    return command;
}

std::optional<std::vector<uint8_t>> QVVMessProcessor::_aeadRequestHeaderWithCommand(
    std::span<const uint8_t> command, uint64_t timestamp) const {
    const auto authID = _aeadAuthIDWithTimestamp(timestamp);
    std::array<uint8_t, kConnectionNonceLength> nonce{};
    if (!randomFill(nonce.data(), nonce.size())) return std::nullopt;
    const std::string_view a = viewOf(authID), n = viewOf(nonce);
    const auto lengthKey = kdf(commandKey_, {kHeaderLengthKey, a, n});
    const auto lengthNonce = kdf(commandKey_, {kHeaderLengthNonce, a, n});
    const auto headerKey = kdf(commandKey_, {kHeaderKey, a, n});
    const auto headerNonce = kdf(commandKey_, {kHeaderNonce, a, n});

    std::vector<uint8_t> out(kAuthIDLength + kSealedLengthLength + kConnectionNonceLength +
                             command.size() + kTagLength);
    uint8_t* at = out.data();
    std::memcpy(at, authID.data(), kAuthIDLength);
    at += kAuthIDLength;
    uint8_t length[2];
    putUInt16(length, command.size());
    // The header keys are used once: sealed with a temporary context each.
    if (evp_aead_seal(nullptr, length, 2, authID.data(), kAuthIDLength, lengthKey.data(),
                      lengthNonce.data(), 12, at, AEAD_AES_128_GCM) != 0)
        return std::nullopt;
    at += kSealedLengthLength;
    std::memcpy(at, nonce.data(), nonce.size());
    at += nonce.size();
    if (evp_aead_seal(nullptr, command.data(), command.size(), authID.data(), kAuthIDLength,
                      headerKey.data(), headerNonce.data(), 12, at, AEAD_AES_128_GCM) != 0)
        return std::nullopt;
    return out;
}

std::array<uint8_t, 12> QVVMessProcessor::chunkNonce(uint64_t counter,
                                                     const std::array<uint8_t, 16>& iv) {
    std::array<uint8_t, 12> nonce{};
    putUInt16(nonce.data(), counter & 0xFFFF);
    std::memcpy(nonce.data() + 2, iv.data() + 2, 10);
    return nonce;
}

// ---- Request ---------------------------------------------------------------

std::optional<std::vector<uint8_t>> QVVMessProcessor::encryptData(std::span<const uint8_t> data,
                                                                  const std::string& host,
                                                                  int64_t port, bool isTCP) {
    if (data.empty()) return std::vector<uint8_t>();
    if (requestChunksExhausted_) return std::nullopt;
    std::vector<uint8_t> out;
    const size_t chunks = (data.size() + kMaximumChunkPayload - 1) / kMaximumChunkPayload;
    out.reserve(data.size() + chunks * (2 + kTagLength) + (headerSent_ ? 0 : 128 + host.size()));
    if (!headerSent_) {
        const auto command = _buildCommandDataWithHost(host, port, isTCP);
        if (command.empty()) return std::nullopt;
        const int64_t offset = int64_t(QVUtils::randomIn(QVRange{uint64_t(-30), 30}));
        const auto header =
            _aeadRequestHeaderWithCommand(command, uint64_t(int64_t(std::time(nullptr)) + offset));
        if (!header) return std::nullopt;
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[VMessAEAD] Request header: %ld bytes",
                     long(header->size()));
        out.insert(out.end(), header->begin(), header->end());
        headerSent_ = true;
    }
    if (!_bodyDataWith(data, out)) return std::nullopt;
    return out;
}

bool QVVMessProcessor::sealAEADChunk(std::span<const uint8_t> payload, uint8_t* out) {
    const bool gcm = method_ == QVVMessSecurityAES128GCM;
    const int library = gcm ? AEAD_AES_128_GCM : AEAD_CHACHA20_IETF_POLY1305;
    const uint8_t* key = gcm ? reqKey_.data() : chachaReqKey_.data();
    if (counterEncrypt_ >= kMaximumAEADChunks) {
        if (!requestChunksExhausted_)
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "VMess request used all %llu chunk nonces; ending the connection "
                         "before one repeats",
                         (unsigned long long)kMaximumAEADChunks);
        requestChunksExhausted_ = true;
        return false;
    }
    if (!encryptCTX_) encryptCTX_ = keyedAEADContext(library, key, 1);
    if (!encryptCTX_) return false;
    const auto nonce = chunkNonce(counterEncrypt_, reqIV_);
    if (evp_aead_seal(encryptCTX_, payload.data(), payload.size(), nullptr, 0, key, nonce.data(),
                      12, out, library) != 0)
        return false;
    ++counterEncrypt_;
    return true;
}

bool QVVMessProcessor::_bodyDataWith(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
    for (size_t offset = 0; offset < payload.size(); offset += kMaximumChunkPayload) {
        const auto chunk =
            payload.subspan(offset, std::min(kMaximumChunkPayload, payload.size() - offset));
        const size_t at = out.size();
        switch (method_) {
            case QVVMessSecurityAES128GCM:
            case QVVMessSecurityChaCha20Poly1305:
                out.resize(at + 2 + chunk.size() + kTagLength);
                putUInt16(out.data() + at, chunk.size() + kTagLength);
                if (!sealAEADChunk(chunk, out.data() + at + 2)) return false;
                break;
            case QVVMessSecurityAES128CFB: {
                if (!encryptCTX_) encryptCTX_ = cfbContext(reqKey_.data(), reqIV_.data(), 1);
                if (!encryptCTX_) return false;
                out.resize(at + 6 + chunk.size());
                uint8_t* plain = out.data() + at;
                putUInt16(plain, chunk.size() + 4);
                putUInt32(plain + 2, ss_fnv1a_32(chunk.data(), chunk.size(), 0x811c9dc5u));
                std::memcpy(plain + 6, chunk.data(), chunk.size());
                if (!cfbUpdate(encryptCTX_, plain, chunk.size() + 6, plain)) return false;
                break;
            }
            case QVVMessSecurityNone:
                out.resize(at + 2 + chunk.size());
                putUInt16(out.data() + at, chunk.size());
                std::memcpy(out.data() + at + 2, chunk.data(), chunk.size());
                break;
            default:
                return false;
        }
    }
    return true;
}

// ---- Response --------------------------------------------------------------

void QVVMessProcessor::fail() {
    fatalError_ = true;
    aeadBuffer_.clear();
    buffer_.clear();
    lengthPrefixBuf_.clear();
}

std::optional<std::vector<uint8_t>> QVVMessProcessor::readResponseHeader(
    std::span<const uint8_t> data) {
    aeadBuffer_.insert(aeadBuffer_.end(), data.begin(), data.end());
    if (aeadBuffer_.size() < kSealedLengthLength) return std::nullopt;
    uint8_t lengthBytes[2];
    const auto lengthKey = kdf(rspKey_, {kResponseLengthKey});
    const auto lengthIV = kdf(rspIV_, {kResponseLengthIV});
    if (evp_aead_open(nullptr, aeadBuffer_.data(), kSealedLengthLength, nullptr, 0,
                      lengthKey.data(), lengthIV.data(), 12, lengthBytes, AEAD_AES_128_GCM) != 0) {
        fail();
        return std::nullopt;
    }
    const size_t length = readUInt16(lengthBytes);
    if (length < 1 || length > 255) {
        // An authentic length no response header can have: the header would
        // never complete while its bytes piled up.
        QVLOG_SOURCE(*this, QVLogLevelWarning, "VMess response header length %zu is invalid",
                     length);
        fail();
        return std::nullopt;
    }
    const size_t total = kSealedLengthLength + length + kTagLength;
    if (aeadBuffer_.size() < total) return std::nullopt;
    std::vector<uint8_t> header(length);
    const auto headerKey = kdf(rspKey_, {kResponseKey});
    const auto headerIV = kdf(rspIV_, {kResponseIV});
    if (evp_aead_open(nullptr, aeadBuffer_.data() + kSealedLengthLength, length + kTagLength,
                      nullptr, 0, headerKey.data(), headerIV.data(), 12, header.data(),
                      AEAD_AES_128_GCM) != 0 ||
        header[0] != v_) {
        fail();
        return std::nullopt;
    }
    headerRead_ = true;
    std::vector<uint8_t> rest(aeadBuffer_.begin() + ptrdiff_t(total), aeadBuffer_.end());
    aeadBuffer_ = {};
    return rest;
}

bool QVVMessProcessor::openAEADChunk(const uint8_t* in, size_t length, uint8_t* out) {
    const bool gcm = method_ == QVVMessSecurityAES128GCM;
    const int library = gcm ? AEAD_AES_128_GCM : AEAD_CHACHA20_IETF_POLY1305;
    const uint8_t* key = gcm ? rspKey_.data() : chachaRspKey_.data();
    if (!decryptCTX_) decryptCTX_ = keyedAEADContext(library, key, 0);
    if (!decryptCTX_) return false;
    const auto nonce = chunkNonce(counterDecrypt_, rspIV_);
    if (evp_aead_open(decryptCTX_, in, length, nullptr, 0, key, nonce.data(), 12, out, library) !=
        0)
        return false;
    ++counterDecrypt_;
    return true;
}

template <class Sink>
bool QVVMessProcessor::decryptAEADBody(std::span<const uint8_t> data, Sink& sink) {
    size_t i = 0;
    while (i < data.size()) {
        if (rstLength_ == 0 && lengthPrefixBuf_.empty() && counterDecrypt_ >= kMaximumAEADChunks) {
            // The chunks before this one stand; this one is not opened.
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "VMess response used all %llu chunk nonces; ending the connection "
                         "before one repeats",
                         (unsigned long long)kMaximumAEADChunks);
            fail();
            return true;
        }
        if (rstLength_ == 0) {
            while (lengthPrefixBuf_.size() < 2 && i < data.size())
                lengthPrefixBuf_.push_back(data[i++]);
            if (lengthPrefixBuf_.size() < 2) break;
            const int64_t length = readUInt16(lengthPrefixBuf_.data());
            lengthPrefixBuf_.clear();
            if (length < int64_t(kTagLength) || length > kMaximumAEADChunkLength) {
                QVLOG_SOURCE(*this, QVLogLevelWarning, "VMess AEAD invalid chunk length: %ld",
                             long(length));
                fail();
                return false;
            }
            rstLength_ = length;
            buffer_.clear();
        }
        const size_t chunk = size_t(rstLength_);
        const uint8_t* sealed = nullptr;
        if (buffer_.empty() && data.size() - i >= chunk) {
            sealed = data.data() + i;  // whole in this read: opened in place
            i += chunk;
        } else {
            const size_t take = std::min(chunk - buffer_.size(), data.size() - i);
            buffer_.insert(buffer_.end(), data.begin() + ptrdiff_t(i),
                           data.begin() + ptrdiff_t(i + take));
            i += take;
            if (buffer_.size() < chunk) break;
            sealed = buffer_.data();
        }
        if (!openAEADChunk(sealed, chunk, sink.append(chunk - kTagLength))) {
            fail();
            return false;
        }
        rstLength_ = 0;
        buffer_.clear();
    }
    return true;
}

template <class Sink>
bool QVVMessProcessor::decryptFramedBody(std::span<const uint8_t> data, Sink& sink) {
    const size_t at = buffer_.size();
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    const bool cfb = method_ == QVVMessSecurityAES128CFB;
    if (cfb) {
        if (!decryptCTX_) decryptCTX_ = cfbContext(rspKey_.data(), rspIV_.data(), 0);
        if (!decryptCTX_ ||
            !cfbUpdate(decryptCTX_, buffer_.data() + at, data.size(), buffer_.data() + at)) {
            buffer_.clear();
            return false;
        }
    }
    // CFB blocks: length (payload + 4) | checksum | payload. None: length | payload.
    const size_t lead = cfb ? 6 : 2;
    size_t pos = 0;
    while (buffer_.size() - pos >= lead) {
        const size_t length = readUInt16(buffer_.data() + pos);
        if (cfb && length < 4) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "VMess CFB invalid block length: %ld",
                         long(length));
            buffer_.clear();
            return false;
        }
        if (buffer_.size() - pos < length + 2) break;
        const size_t payload = cfb ? length - 4 : length;
        // A CFB block of the checksum alone is an empty datagram: it is
        // handed on, with nothing to copy.
        if (payload > 0 || cfb) {
            uint8_t* out = sink.append(payload);
            if (payload > 0) std::memcpy(out, buffer_.data() + pos + lead, payload);
        }
        pos += length + 2;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(pos));
    return true;
}

template <class Sink>
bool QVVMessProcessor::_decryptBodyData(std::span<const uint8_t> data, Sink& sink) {
    switch (method_) {
        case QVVMessSecurityAES128GCM:
        case QVVMessSecurityChaCha20Poly1305:
            return decryptAEADBody(data, sink);
        case QVVMessSecurityAES128CFB:
        case QVVMessSecurityNone:
            return decryptFramedBody(data, sink);
        default:
            return true;
    }
}

template <class Sink>
bool QVVMessProcessor::decrypt(std::span<const uint8_t> data, Sink& sink) {
    if (fatalError_) return false;
    if (headerRead_) return _decryptBodyData(data, sink);
    const auto rest = readResponseHeader(data);
    if (!rest) return false;
    return _decryptBodyData(*rest, sink);
}

std::optional<std::vector<std::vector<uint8_t>>> QVVMessProcessor::decryptChunks(
    std::span<const uint8_t> data) {
    ListSink sink;
    if (!decrypt(data, sink) || sink.out.empty()) return std::nullopt;
    return std::move(sink.out);
}

std::optional<std::vector<uint8_t>> QVVMessProcessor::decryptData(std::span<const uint8_t> data) {
    JoinedSink sink;
    sink.out.reserve(data.size() + buffer_.size());
    if (!decrypt(data, sink) || sink.chunks == 0) return std::nullopt;
    return std::move(sink.out);
}
