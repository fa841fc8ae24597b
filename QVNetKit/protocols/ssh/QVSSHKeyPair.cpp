#include "QVSSHKeyPair.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>

#include "QVLineText.h"
#include "QVUtils.h"

namespace {

QVError keyError(const char* text) {
    return {QVSSHLibsshErrorDomain, QVSSHErrorPrivateKeyInvalid, text};
}

int askPassCallback(char* buffer, int size, int, void* userData) {
    auto* askPass = static_cast<QVSSHKeyPair::AskPass*>(userData);
    if (!askPass || !*askPass) return 0;
    std::string passphrase = (*askPass)();
    int length = 0;
    if (passphrase.size() < static_cast<size_t>(size)) {
        length = static_cast<int>(passphrase.size());
        std::memcpy(buffer, passphrase.data(), passphrase.size());
    }
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    return length;
}

// The public half of a PEM private key; empty when the text is no PEM key.
std::vector<uint8_t> publicKeyOf(const std::vector<uint8_t>& pem, QVSSHKeyPair::AskPass* askPass) {
    std::vector<uint8_t> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return out;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, askPassCallback, askPass);
    BIO_free(bio);
    if (!key) return out;
    if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) {
        size_t length = 32;
        out.resize(length);
        if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1) length = 0;
        out.resize(length);
    } else {
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key, &der);
        if (length > 0) out.assign(der, der + length);
        OPENSSL_free(der);
    }
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

QVSSHKeyPair::~QVSSHKeyPair() { OPENSSL_cleanse(privateKeyPEM_.data(), privateKeyPEM_.size()); }

std::shared_ptr<QVSSHKeyPair> QVSSHKeyPair::initWithContent(std::string_view content, bool isBase64,
                                                            AskPass askPass, QVError* error) {
    auto failWith = [error](const char* text) -> std::shared_ptr<QVSSHKeyPair> {
        if (error) *error = keyError(text);
        return nullptr;
    };
    if (content.empty()) return failWith("Content of private key is empty");

    std::string text;
    if (isBase64) {
        if (content.size() > kMaximumKeySize * 2)
            return failWith("Failed to decode base64 key content");
        // Line breaks and other characters outside the alphabet are skipped.
        auto decoded = QVUtils::base64DecodeData(content, false);
        if (!decoded || !qv::detail::isValidUTF8(std::string_view(
                            reinterpret_cast<const char*>(decoded->data()), decoded->size())))
            return failWith("Failed to decode base64 key content");
        text.assign(decoded->begin(), decoded->end());
        OPENSSL_cleanse(decoded->data(), decoded->size());
    } else {
        std::ifstream file{std::string(content), std::ios::binary};
        if (file) {
            text.resize(kMaximumKeySize + 1);
            file.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<size_t>(file.gcount()));
        }
        if (!file.eof() || text.size() > kMaximumKeySize || !qv::detail::isValidUTF8(text)) {
            OPENSSL_cleanse(text.data(), text.size());
            return failWith("Private key file doesn't exist or permission denied");
        }
    }

    std::shared_ptr<QVSSHKeyPair> pair(new QVSSHKeyPair());
    pair->privateKeyPEM_.assign(text.begin(), text.end());
    OPENSSL_cleanse(text.data(), text.size());
    pair->publicKeyBlob_ = publicKeyOf(pair->privateKeyPEM_, askPass ? &askPass : nullptr);
    return pair;
}
