#include "QVShadowTLSFraming.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <utility>

#include "QVLogManager.h"

namespace {

EVP_MAC* hmacAlgorithm() {
    // Fetched once; the provider keeps it for the process.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

bool sameTag(const std::optional<QVShadowTLSHMAC::Tag>& computed, std::span<const uint8_t> tag) {
    return computed && tag.size() == 4 && CRYPTO_memcmp(computed->data(), tag.data(), 4) == 0;
}

constexpr uint8_t kAlert = 21;
constexpr uint8_t kApplicationData = 23;

}  // namespace

// ---------------------------------------------------------------------------
// HMAC state

std::optional<QVShadowTLSHMAC> QVShadowTLSHMAC::create(std::span<const uint8_t> key) {
    EVP_MAC* mac = hmacAlgorithm();
    if (!mac) return std::nullopt;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (!ctx) return std::nullopt;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty password is a key of no bytes, which the library takes
    // only through a non-null pointer.
    static const uint8_t kNoKey = 0;
    if (EVP_MAC_init(ctx, key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return std::nullopt;
    }
    return QVShadowTLSHMAC(ctx);
}

std::optional<QVShadowTLSHMAC> QVShadowTLSHMAC::create(const std::string& key) {
    return create(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

QVShadowTLSHMAC::QVShadowTLSHMAC(const QVShadowTLSHMAC& other)
    : ctx_(other.ctx_ ? EVP_MAC_CTX_dup(other.ctx_) : nullptr) {}

QVShadowTLSHMAC& QVShadowTLSHMAC::operator=(const QVShadowTLSHMAC& other) {
    if (this != &other) {
        EVP_MAC_CTX* copy = other.ctx_ ? EVP_MAC_CTX_dup(other.ctx_) : nullptr;
        EVP_MAC_CTX_free(ctx_);
        ctx_ = copy;
    }
    return *this;
}

QVShadowTLSHMAC::QVShadowTLSHMAC(QVShadowTLSHMAC&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)) {}

QVShadowTLSHMAC& QVShadowTLSHMAC::operator=(QVShadowTLSHMAC&& other) noexcept {
    if (this != &other) {
        EVP_MAC_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

QVShadowTLSHMAC::~QVShadowTLSHMAC() { EVP_MAC_CTX_free(ctx_); }

void QVShadowTLSHMAC::update(std::span<const uint8_t> bytes) {
    if (ctx_ && !bytes.empty() && EVP_MAC_update(ctx_, bytes.data(), bytes.size()) != 1) {
        // A state the library gave up on yields no tag from now on.
        EVP_MAC_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

std::optional<QVShadowTLSHMAC::Tag> QVShadowTLSHMAC::tag(std::span<const uint8_t> extra) const {
    if (!ctx_) return std::nullopt;
    EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
    if (!copy) return std::nullopt;
    uint8_t out[EVP_MAX_MD_SIZE];
    size_t outLen = 0;
    const bool ok = (extra.empty() || EVP_MAC_update(copy, extra.data(), extra.size()) == 1) &&
                    EVP_MAC_final(copy, out, &outLen, sizeof out) == 1 && outLen >= 4;
    EVP_MAC_CTX_free(copy);
    if (!ok) return std::nullopt;
    return Tag{out[0], out[1], out[2], out[3]};
}

// ---------------------------------------------------------------------------
// Handshake-phase server tags

QVShadowTLSHandshakeAuth::QVShadowTLSHandshakeAuth(std::string password)
    : password_(std::move(password)) {}

std::optional<QVShadowTLSHandshakeAuth::Bytes> QVShadowTLSHandshakeAuth::check(
    std::span<const uint8_t> payload, std::span<const uint8_t> serverRandom) {
    if (serverRandom.size() != 32 || payload.size() <= 4) return std::nullopt;
    Bytes keyInput(password_.begin(), password_.end());
    keyInput.insert(keyInput.end(), serverRandom.begin(), serverRandom.end());
    uint8_t key[32];
    unsigned int keyLen = 0;
    if (EVP_Digest(keyInput.data(), keyInput.size(), key, &keyLen, EVP_sha256(), nullptr) != 1 ||
        keyLen != 32)
        return std::nullopt;
    if (!hmacAuth_) {
        hmacAuth_ = QVShadowTLSHMAC::create(password_);
        if (!hmacAuth_) return std::nullopt;
        hmacAuth_->update(serverRandom);
    }
    const auto body = payload.subspan(4);
    if (!sameTag(hmacAuth_->tag(body), payload.first(4))) return std::nullopt;
    verified_ = true;
    hmacAuth_->update(body);
    Bytes out(body.begin(), body.end());
    for (size_t i = 0; i < out.size(); ++i) out[i] ^= key[i % 32];
    OPENSSL_cleanse(key, sizeof key);
    return out;
}

// ---------------------------------------------------------------------------
// Client data records

std::vector<uint8_t> qv_shadowtls_frame_records(QVShadowTLSHMAC& hmacC2S,
                                                std::span<const uint8_t> data) {
    constexpr size_t kChunk = QVShadowTLSRecordReader::kMaxChunk;
    std::vector<uint8_t> out;
    out.reserve(data.size() + 9 * ((data.size() + kChunk - 1) / kChunk));
    for (size_t at = 0; at < data.size(); at += kChunk) {
        const auto chunk = data.subspan(at, std::min(kChunk, data.size() - at));
        const auto tag = hmacC2S.tag(chunk);
        if (!tag) return {};
        hmacC2S.update(chunk);
        hmacC2S.update(*tag);
        const size_t length = chunk.size() + 4;
        out.insert(out.end(), {kApplicationData, 0x03, 0x03, static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length)});
        out.insert(out.end(), tag->begin(), tag->end());
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Server data records

QVShadowTLSRecordReader::QVShadowTLSRecordReader(QVShadowTLSHMAC hmacS2C,
                                                 std::optional<QVShadowTLSHMAC> hmacIgnore,
                                                 std::string loggedHost)
    : hmacS2C_(std::move(hmacS2C)),
      hmacIgnore_(std::move(hmacIgnore)),
      loggedHost_(std::move(loggedHost)) {}

QVShadowTLSRecordReader::Result QVShadowTLSRecordReader::append(std::span<const uint8_t> chunk) {
    // An ended stream stays ended: nothing after the abort is read.
    if (ended_) return *ended_;
    dataReadBuf_.insert(dataReadBuf_.end(), chunk.begin(), chunk.end());
    const Result result = unframe();
    if (result != Result::Ok) ended_ = result;
    return result;
}

QVShadowTLSRecordReader::Bytes QVShadowTLSRecordReader::takePlaintext() {
    Bytes out;
    out.swap(plaintext_);
    return out;
}

void QVShadowTLSRecordReader::warnUnexpected(uint8_t type, uint16_t length) {
    abortReason_ = "unexpected TLS record (type " + std::to_string(type) + ", " +
                   std::to_string(length) + " bytes)";
    QVLOG(QVLogSectionTLSOS, QVLogLevelWarning,
          "ShadowTLS: unexpected TLS record (type %u, %u bytes), disconnecting for %s",
          static_cast<unsigned>(type), static_cast<unsigned>(length), loggedHost_.c_str());
}

void QVShadowTLSRecordReader::warnMismatch() {
    abortReason_ = "frame HMAC mismatch";
    QVLOG(QVLogSectionTLSOS, QVLogLevelWarning,
          "ShadowTLS: frame HMAC mismatch, disconnecting for %s", loggedHost_.c_str());
}

void QVShadowTLSRecordReader::accept(QVShadowTLSHMAC chain, const QVShadowTLSHMAC::Tag& out1,
                                     std::span<const uint8_t> payload) {
    // The chain moves on with the first form of the tag, also when the
    // second one matched.
    chain.update(out1);
    hmacS2C_ = std::move(chain);
    s2cPayloadBytes_ += payload.size();
    plaintext_.insert(plaintext_.end(), payload.begin(), payload.end());
}

QVShadowTLSRecordReader::Result QVShadowTLSRecordReader::unframe() {
    size_t at = 0;
    while (dataReadBuf_.size() - at >= 5) {
        const uint8_t* record = dataReadBuf_.data() + at;
        const size_t remaining = dataReadBuf_.size() - at;
        const uint8_t type = record[0];
        const uint16_t length = static_cast<uint16_t>(record[3] << 8 | record[4]);
        size_t consumed = 0;
        if (wrapCtx_) {
            const Step step = recover(at, type, length, &consumed);
            if (step == Step::Abort) return Result::AbortWithAlert;
            if (step == Step::Wait) break;
            at += consumed;
            continue;
        }
        if (type == kAlert) {
            abortReason_ = "server sent a TLS alert";
            QVLOG(QVLogSectionTLSOS, QVLogLevelWarning,
                  "ShadowTLS: server sent a TLS alert, disconnecting for %s", loggedHost_.c_str());
            return Result::AbortWithoutAlert;
        }
        if (type != kApplicationData) {
            warnUnexpected(type, length);
            return Result::AbortWithAlert;
        }
        if (record[1] != 0x03 || record[2] != 0x03) {
            warnMismatch();
            return Result::AbortWithAlert;
        }
        if (length < 4) {
            if (s2cPayloadBytes_ < kRecoveryThreshold) {
                warnUnexpected(type, length);
                return Result::AbortWithAlert;
            }
            hmacIgnore_.reset();
            wrapCtx_ = hmacS2C_;
            wrapFed_ = 0;
            wrapNextK_ = 1;
            continue;  // the recovery takes this record from the top
        }
        if (remaining < size_t{length} + 5) break;
        const std::span<const uint8_t> tag(record + 5, 4);
        const std::span<const uint8_t> payload(record + 9, length - 4u);

        if (hmacIgnore_) {
            if (sameTag(hmacIgnore_->tag(payload), tag)) {
                hmacIgnore_->update(payload);
                at += size_t{length} + 5;
                continue;
            }
            hmacIgnore_.reset();
        }

        QVShadowTLSHMAC chain = hmacS2C_;
        chain.update(payload);
        const auto out1 = chain.tag();
        const auto out2 = out1 ? chain.tag(*out1) : std::nullopt;
        if (sameTag(out1, tag) || sameTag(out2, tag)) {
            accept(std::move(chain), *out1, payload);
            at += size_t{length} + 5;
            continue;
        }
        if (s2cPayloadBytes_ < kRecoveryThreshold) {
            warnMismatch();
            return Result::AbortWithAlert;
        }
        wrapCtx_ = std::move(chain);
        wrapFed_ = length - 4u;
        wrapNextK_ = 1;
    }
    dataReadBuf_.erase(dataReadBuf_.begin(), dataReadBuf_.begin() + static_cast<ptrdiff_t>(at));
    return Result::Ok;
}

// The record at `start` announced `length`, which is taken to be its true
// length modulo 65536: each multiple is tried in turn, feeding every payload
// byte into the chain once.
QVShadowTLSRecordReader::Step QVShadowTLSRecordReader::recover(size_t start, uint8_t type,
                                                               uint16_t length, size_t* consumed) {
    const size_t remaining = dataReadBuf_.size() - start;
    const uint8_t* record = dataReadBuf_.data() + start;
    for (;;) {
        const uint64_t total = (wrapNextK_ << 16) | length;
        if (total > kMaxRecoveredRecord) {
            wrapCtx_.reset();
            if (length > 3)
                warnMismatch();
            else
                warnUnexpected(type, length);
            return Step::Abort;
        }
        const uint64_t available = remaining >= 9 ? remaining - 9 : 0;
        const uint64_t payloadLength = total - 4;
        const uint64_t feedTo = std::min(payloadLength, available);
        if (feedTo > wrapFed_) {
            wrapCtx_->update(std::span(record + 9 + wrapFed_, feedTo - wrapFed_));
            wrapFed_ = feedTo;
        }
        if (wrapFed_ < payloadLength) return Step::Wait;
        const std::span<const uint8_t> tag(record + 5, 4);
        const auto out1 = wrapCtx_->tag();
        const auto out2 = out1 ? wrapCtx_->tag(*out1) : std::nullopt;
        if (sameTag(out1, tag) || sameTag(out2, tag)) {
            QVShadowTLSHMAC chain = std::move(*wrapCtx_);
            wrapCtx_.reset();
            accept(std::move(chain), *out1, std::span(record + 9, payloadLength));
            QVLOG(QVLogSectionTLSOS, QVLogLevelTrace,
                  "ShadowTLS: frame length field overflowed; accepted %lu bytes",
                  static_cast<unsigned long>(total));
            *consumed = total + 5;
            return Step::Next;
        }
        ++wrapNextK_;
    }
}
