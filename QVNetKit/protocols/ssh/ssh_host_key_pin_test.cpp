// Host-key pins and host keys given as text: every pin form, the reasons a
// pin names no key, and fingerprints that agree with OpenSSH's own.

#include "ssh_host_key_pin.h"

#include <gtest/gtest.h>

#include "QVDataExtensions.h"
#include "QVSSHHostKey.h"
#include "QVUtils.h"
#include "SSHTestSupport.h"

namespace {

// An Ed25519 public key blob as OpenSSH writes it.
const std::string kEd25519Key =
    "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

std::vector<uint8_t> blobOf(const std::string& base64) {
    return *QVUtils::base64DecodeData(base64, false);
}

QVSSHHostKeyDigest digestOf(const std::vector<uint8_t>& data) {
    auto digest = sha256(data);
    QVSSHHostKeyDigest out{};
    std::copy(digest.begin(), digest.end(), out.begin());
    return out;
}

std::string withoutPadding(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Base64 of an SSH-style blob: length-prefixed type name and some bytes.
std::string blobText(uint32_t declaredLength, const std::string& type, size_t extra = 8) {
    std::vector<uint8_t> blob{uint8_t(declaredLength >> 24), uint8_t(declaredLength >> 16),
                              uint8_t(declaredLength >> 8), uint8_t(declaredLength)};
    blob.insert(blob.end(), type.begin(), type.end());
    blob.insert(blob.end(), extra, 0x41);
    return QVUtils::base64EncodeData(blob);
}

TEST(SSHHostKeyPin, AcceptedForms) {
    const auto keyDigest = digestOf(blobOf(kEd25519Key));
    const std::string fingerprint = QVUtils::base64EncodeData(keyDigest);  // ends in "="
    struct Case {
        std::string pin;
    } cases[] = {
        {"SHA256:" + withoutPadding(fingerprint)},
        {"SHA256:" + fingerprint},
        {"sha256:" + withoutPadding(fingerprint)},
        {"  SHA256:" + fingerprint + "\r\n"},
        {"ssh-ed25519 " + kEd25519Key},
        {"ssh-ed25519 " + kEd25519Key + " user@host comment words"},
        {"ssh-ed25519\t" + kEd25519Key + "\tcomment"},
        {"ssh-ed25519" + kEd25519Key},
        {"ssh-ed25519 " + withoutPadding(kEd25519Key)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        std::string reason;
        auto digest = ssh_host_key_pin_digest(c.pin, &reason);
        ASSERT_TRUE(digest) << reason;
        EXPECT_EQ(*digest, keyDigest);
    }
}

TEST(SSHHostKeyPin, RefusedFormsNameTheirReason) {
    const std::string twentyBytes = QVUtils::base64EncodeData(std::vector<uint8_t>(20, 7));
    struct Case {
        std::string pin;
        std::string reason;
    } cases[] = {
        {"", "empty entry"},
        {" \t\n", "empty entry"},
        {"SHA256:" + twentyBytes, "a SHA256 fingerprint must be the base64 of a 32-byte digest"},
        {"SHA256:not base64!", "a SHA256 fingerprint must be the base64 of a 32-byte digest"},
        {"SHA256:A", "a SHA256 fingerprint must be the base64 of a 32-byte digest"},
        {"ssh-rsa " + kEd25519Key, "the key is ssh-ed25519, not ssh-rsa"},
        {"ed25519 " + kEd25519Key, "the key is ssh-ed25519, not ed25519"},
        {kEd25519Key, "the entry is neither \"<type> <base64 key>\" nor \"SHA256:<base64>\""},
        {"SHA256:", "the entry is neither \"<type> <base64 key>\" nor \"SHA256:<base64>\""},
        {"justsometext", "the entry is neither \"<type> <base64 key>\" nor \"SHA256:<base64>\""},
        // 4n+1 characters cannot be base64.
        {"ssh-ed25519 AAAAC", "the key is not a base64 SSH public key"},
        {"ssh-ed25519 AAAA*AAA", "the key is not a base64 SSH public key"},
        {"x " + blobText(0, "", 4), "the key is not a base64 SSH public key"},
        {"x " + blobText(100, "ssh-ed25519"), "the key is not a base64 SSH public key"},
        {"x " + blobText(11, "ssh-ed25519", 0), "the key is not a base64 SSH public key"},
        {"x " + blobText(2, "\xff\xfe"), "the key is not a base64 SSH public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        std::string reason;
        EXPECT_FALSE(ssh_host_key_pin_digest(c.pin, &reason));
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(SSHHostKeyPin, LenientBase64AndTypeNames) {
    EXPECT_FALSE(ssh_pin_base64_decode(""));
    EXPECT_FALSE(ssh_pin_base64_decode("=="));
    EXPECT_FALSE(ssh_pin_base64_decode("QUJDR"));  // 4n+1
    EXPECT_FALSE(ssh_pin_base64_decode("QU JD"));  // white space inside
    EXPECT_EQ(*ssh_pin_base64_decode("QUJD"), (std::vector<uint8_t>{'A', 'B', 'C'}));
    EXPECT_EQ(*ssh_pin_base64_decode("QUI"), (std::vector<uint8_t>{'A', 'B'}));
    EXPECT_EQ(*ssh_pin_base64_decode("QUI="), (std::vector<uint8_t>{'A', 'B'}));

    struct Name {
        const char* text;
        int64_t type;
    } names[] = {{"ssh-rsa", 0},
                 {"rsa", 0},
                 {"ssh-rsa1", 0},
                 {"rsa1", 0},
                 {"ssh-dss", 1},
                 {"dsa", 1},
                 {"ecdsa-sha2-nistp256", 2},
                 {"ecdsa", 2},
                 {"ssh-ecdsa", 2},
                 {"ecdsa-sha2-nistp384", 3},
                 {"ecdsa-sha2-nistp521", 4},
                 {"ssh-ed25519", 5},
                 {"ed25519", -1},
                 {"SSH-RSA", -1},
                 {"", -1}};
    for (const auto& n : names) EXPECT_EQ(ssh_host_key_type_for_name(n.text), n.type) << n.text;
    for (int64_t t = 0; t < 6; ++t)
        EXPECT_EQ(ssh_host_key_type_for_name(ssh_host_key_name_for_type(t)), t);
    EXPECT_EQ(ssh_host_key_name_for_type(-1), "unknown");
    EXPECT_EQ(ssh_host_key_name_for_type(6), "unknown");
}

TEST(SSHHostKey, FromTextAgreesWithPinsAndWithOpenSSH) {
    QVError error;
    auto key = QVSSHHostKey::initWithBase64(kEd25519Key, 5, &error);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->hostKeyType(), 0);
    EXPECT_EQ(key->typeName(), "ssh-ed25519");
    EXPECT_EQ(key->rawKeyData(), blobOf(kEd25519Key));
    EXPECT_EQ(key->sha256Digest(), digestOf(blobOf(kEd25519Key)));
    // A fingerprint the key prints is a pin for that key.
    EXPECT_EQ(*ssh_host_key_pin_digest(key->sha256Fingerprint()), key->sha256Digest());
    EXPECT_EQ(key->sha256Fingerprint().back() == '=', false);
    const std::string md5 = key->fingerprint();
    EXPECT_EQ(md5.size(), 47u);  // 16 pairs and 15 colons
    EXPECT_EQ(key->description(), md5 + " [ssh-ed25519]");

    auto unknown = QVSSHHostKey::initWithBase64(kEd25519Key, -1, &error);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->typeName(), "unknown");

    EXPECT_FALSE(QVSSHHostKey::initWithBase64("not*base64", 5, &error));
    EXPECT_EQ(error.domain, QVSSHLibsshErrorDomain);
    EXPECT_EQ(error.code, 1006);
    EXPECT_EQ(error.message, "Cannot decode server host key from base64 string");

    // The fingerprints OpenSSH prints for a key of its own.
    sockettest::TempDir dir;
    const std::string path = dir.file("key");
    ASSERT_EQ(sockettest::runProgram({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", path}), 0);
    std::string line = sockettest::readFile(path + ".pub");
    const std::string base64 =
        line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    auto ecdsa = QVSSHHostKey::initWithBase64(base64, 2, &error);
    ASSERT_TRUE(ecdsa);
    for (const char* hash : {"sha256", "md5"}) {
        ASSERT_EQ(sockettest::runProgram({"ssh-keygen", "-l", "-E", hash, "-f", path + ".pub"},
                                         dir.file(hash)),
                  0);
        const std::string printed = sockettest::readFile(dir.file(hash));
        const std::string expected = std::string(hash) == "sha256" ? ecdsa->sha256Fingerprint()
                                                                   : "MD5:" + ecdsa->fingerprint();
        EXPECT_NE(printed.find(expected + " "), std::string::npos) << printed;
    }
    EXPECT_EQ(*ssh_host_key_pin_digest(line), ecdsa->sha256Digest());
}

}  // namespace
