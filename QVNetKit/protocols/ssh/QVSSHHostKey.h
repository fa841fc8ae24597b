#pragma once
// QVSSHHostKey: the host key a server presented during the SSH handshake (or
// one given as text), with the fingerprints SSH tools print for it. The
// session builds it after the handshake and asks its delegate whether to
// trust it; the SSH policy trusts a key whose SHA-256 digest equals a pin.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QVError.h"
#include "QVSSHErrors.h"
#include "ssh_host_key_pin.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;

class QVSSHHostKey {
public:
    // The server's key of a session whose handshake completed; nullptr and
    // `error` when the library has none or it cannot be fingerprinted.
    static std::shared_ptr<QVSSHHostKey> initWithRawSession(LIBSSH2_SESSION* session,
                                                            QVError* error);
    // A key from its standard base64 blob; `keyType` is the key-type index.
    static std::shared_ptr<QVSSHHostKey> initWithBase64(std::string_view base64, int64_t keyType,
                                                        QVError* error);

    static std::string nameForKeyType(int64_t keyType) {
        return ssh_host_key_name_for_type(keyType);
    }

    // The library's host-key type number (1 RSA, 2 DSS, 3 to 5 ECDSA P-256,
    // P-384, P-521, 6 Ed25519; 0 for another key or a key given as text).
    int32_t hostKeyType() const { return hostKeyType_; }
    // Key-type index, -1 for a type outside the table.
    int64_t keyType() const { return keyType_; }
    const std::string& base64() const { return base64_; }
    // MD5 of the blob as lower-case hex pairs joined by ":".
    const std::string& fingerprint() const { return fingerprint_; }
    const QVSSHHostKeyDigest& sha256Digest() const { return sha256Digest_; }
    const std::vector<uint8_t>& rawKeyData() const { return rawKeyData_; }

    std::string typeName() const { return nameForKeyType(keyType_); }
    // "SHA256:" and the base64 of the digest without its trailing "=".
    std::string sha256Fingerprint() const;
    // "<fingerprint> [<type name>]".
    std::string description() const;

private:
    QVSSHHostKey() = default;
    void setBlob(std::vector<uint8_t> blob);

    int32_t hostKeyType_ = 0;
    int64_t keyType_ = -1;
    std::string base64_;
    std::string fingerprint_;
    QVSSHHostKeyDigest sha256Digest_{};
    std::vector<uint8_t> rawKeyData_;
};
