#include "QVSSHHostKey.h"

#include <libssh2.h>

#include <algorithm>
#include <span>

#include "QVDataExtensions.h"
#include "QVUtils.h"

namespace {

std::string colonHex(std::span<const uint8_t> bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (uint8_t b : bytes) {
        if (!out.empty()) out.push_back(':');
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

QVError hostKeyError(const char* text) {
    return {QVSSHLibsshErrorDomain, QVSSHErrorHostKeyVerificationFailed, text};
}

}  // namespace

void QVSSHHostKey::setBlob(std::vector<uint8_t> blob) {
    auto digest = sha256(blob);
    std::copy_n(digest.begin(), sha256Digest_.size(), sha256Digest_.begin());
    base64_ = QVUtils::base64EncodeData(blob);
    rawKeyData_ = std::move(blob);
}

std::shared_ptr<QVSSHHostKey> QVSSHHostKey::initWithRawSession(LIBSSH2_SESSION* session,
                                                               QVError* error) {
    size_t length = 0;
    int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* key = session ? libssh2_session_hostkey(session, &length, &type) : nullptr;
    if (!key || length == 0) {
        if (error) *error = hostKeyError("Cannot decode server host key");
        return nullptr;
    }
    std::shared_ptr<QVSSHHostKey> hostKey(new QVSSHHostKey());
    hostKey->hostKeyType_ = type;
    hostKey->keyType_ = type >= 1 && type <= 6 ? type - 1 : -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(key);
    hostKey->setBlob(std::vector<uint8_t>(bytes, bytes + length));
    if (const char* md5 = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_MD5)) {
        hostKey->fingerprint_ = colonHex({reinterpret_cast<const uint8_t*>(md5), 16});
    }
    if (hostKey->base64_.empty() || hostKey->fingerprint_.empty()) {
        if (error) *error = hostKeyError("Cannot generate fingerprint from host key");
        return nullptr;
    }
    return hostKey;
}

std::shared_ptr<QVSSHHostKey> QVSSHHostKey::initWithBase64(std::string_view base64, int64_t keyType,
                                                           QVError* error) {
    auto blob = ssh_pin_base64_decode(base64);
    if (!blob) {
        if (error) *error = hostKeyError("Cannot decode server host key from base64 string");
        return nullptr;
    }
    std::shared_ptr<QVSSHHostKey> hostKey(new QVSSHHostKey());
    hostKey->keyType_ = keyType;
    hostKey->fingerprint_ = colonHex(md5(*blob));
    hostKey->setBlob(std::move(*blob));
    // The text as given, not re-encoded.
    hostKey->base64_ = std::string(base64);
    return hostKey;
}

std::string QVSSHHostKey::sha256Fingerprint() const {
    std::string text = QVUtils::base64EncodeData(sha256Digest_);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

std::string QVSSHHostKey::description() const { return fingerprint_ + " [" + typeName() + "]"; }
