#pragma once
// QVSSHKeyPair: the private key of public-key authentication, read from a
// file or from base64 text. The key text is kept as given (PEM or the OpenSSH
// format) because the SSH library signs with it; the public key is derived
// when the crypto library can read the text, and left empty otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QVError.h"
#include "QVSSHErrors.h"

class QVSSHKeyPair {
public:
    // Asked for the passphrase when the key text is encrypted.
    using AskPass = std::function<std::string()>;

    // Key files and texts above this size are refused.
    static constexpr size_t kMaximumKeySize = 1 << 20;

    static std::shared_ptr<QVSSHKeyPair> initWithContent(std::string_view content, bool isBase64,
                                                         AskPass askPass, QVError* error);
    static std::shared_ptr<QVSSHKeyPair> initWithFilePath(std::string_view path, AskPass askPass,
                                                          QVError* error) {
        return initWithContent(path, false, std::move(askPass), error);
    }
    static std::shared_ptr<QVSSHKeyPair> initWithBase64(std::string_view base64, AskPass askPass,
                                                        QVError* error) {
        return initWithContent(base64, true, std::move(askPass), error);
    }

    // The secret text is wiped from memory with the object.
    ~QVSSHKeyPair();
    QVSSHKeyPair(const QVSSHKeyPair&) = delete;
    QVSSHKeyPair& operator=(const QVSSHKeyPair&) = delete;

    // The private key text in UTF-8, unchanged.
    const std::vector<uint8_t>& privateKeyPEM() const { return privateKeyPEM_; }
    // Ed25519: the 32-byte raw public key; EC and RSA: the DER public key;
    // empty when the text could not be read.
    const std::vector<uint8_t>& publicKeyBlob() const { return publicKeyBlob_; }
    uint64_t publicKeyBlobLen() const { return publicKeyBlob_.size(); }

private:
    QVSSHKeyPair() = default;

    std::vector<uint8_t> privateKeyPEM_;
    std::vector<uint8_t> publicKeyBlob_;
};
