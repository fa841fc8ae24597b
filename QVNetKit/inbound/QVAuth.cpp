#include "QVAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace {

using Digest = std::array<unsigned char, 32>;

// SHA-256 over a presence byte and the text: equal lengths whatever was
// given, and an absent value never equals an empty one. None when the
// digest could not be made.
std::optional<Digest> digestOf(const std::optional<std::string>& text) {
    Digest out{};
    const unsigned char present = text ? 1 : 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned int length = 0;
    const bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, &present, 1) == 1 &&
                    (!text || EVP_DigestUpdate(context, text->data(), text->size()) == 1) &&
                    EVP_DigestFinal_ex(context, out.data(), &length) == 1 && length == out.size();
    EVP_MD_CTX_free(context);
    if (!ok) return std::nullopt;
    return out;
}

// A value without a digest matches nothing.
bool sameDigest(const std::optional<Digest>& a, const std::optional<Digest>& b) {
    return a && b && CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

}  // namespace

bool QVAuth::checkUsername(const std::optional<std::string>& name) const {
    return sameDigest(digestOf(name), digestOf(username));
}

bool QVAuth::checkPassword(const std::optional<std::string>& given) const {
    return sameDigest(digestOf(given), digestOf(password));
}

void QVAuthArray::addAuth(const QVAuth& auth) {
    std::lock_guard lock(lock_);
    auto same = std::find_if(auths_.begin(), auths_.end(),
                             [&](const QVAuth& a) { return a.username == auth.username; });
    if (same != auths_.end()) auths_.erase(same);
    auths_.push_back(auth);
}

void QVAuthArray::removeAuth(const QVAuth& auth) {
    std::lock_guard lock(lock_);
    auto same = std::find_if(auths_.begin(), auths_.end(),
                             [&](const QVAuth& a) { return a.username == auth.username; });
    if (same != auths_.end()) auths_.erase(same);
}

bool QVAuthArray::checkUsername(const std::optional<std::string>& name) const {
    std::lock_guard lock(lock_);
    return std::any_of(auths_.begin(), auths_.end(),
                       [&](const QVAuth& a) { return a.checkUsername(name); });
}

bool QVAuthArray::checkUsername(const std::optional<std::string>& name,
                                const std::optional<std::string>& password) const {
    const std::optional<Digest> givenName = digestOf(name);
    const std::optional<Digest> givenPassword = digestOf(password);
    std::lock_guard lock(lock_);
    // No early exit: every entry costs the same, matching or not.
    unsigned matched = 0;
    for (const auto& auth : auths_) {
        const unsigned sameName = sameDigest(givenName, digestOf(auth.username)) ? 1u : 0u;
        const unsigned samePassword = sameDigest(givenPassword, digestOf(auth.password)) ? 1u : 0u;
        matched |= sameName & samePassword;
    }
    return matched != 0;
}

std::vector<QVAuth> QVAuthArray::auths() const {
    std::lock_guard lock(lock_);
    return auths_;
}

void QVAuthArray::setAuths(std::vector<QVAuth> auths) {
    std::lock_guard lock(lock_);
    auths_ = std::move(auths);
}
