// Private key pairs from base64 text and files: the text is kept unchanged,
// the public half is derived where OpenSSL reads the key, and bad input gets
// the documented errors.

#include "QVSSHKeyPair.h"

#include <gtest/gtest.h>

#include "QVUtils.h"
#include "SSHTestSupport.h"

namespace {

using sockettest::readFile;
using sockettest::runProgram;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The base64 of `text` broken into 64-character lines, as a profile may hold it.
std::string wrappedBase64(const std::string& text) {
    const std::string plain = QVUtils::base64Encode(text);
    std::string out;
    for (size_t i = 0; i < plain.size(); i += 64) out += plain.substr(i, 64) + "\n";
    return out;
}

class SSHKeyPairTest : public ::testing::Test {
protected:
    // A PEM key made by openssl and its DER public key.
    bool makeKey(const std::vector<std::string>& genpkey, const std::string& name, std::string* pem,
                 std::vector<uint8_t>* publicDER) {
        const std::string key = dir_.file(name + ".pem");
        const std::string der = dir_.file(name + ".der");
        std::vector<std::string> args{"openssl", "genpkey"};
        args.insert(args.end(), genpkey.begin(), genpkey.end());
        args.insert(args.end(), {"-out", key});
        if (runProgram(args) != 0) return false;
        if (runProgram(
                {"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", der}) != 0)
            return false;
        *pem = readFile(key);
        *publicDER = bytesOf(readFile(der));
        return true;
    }

    sockettest::TempDir dir_;
};

TEST_F(SSHKeyPairTest, DerivesThePublicHalfOfPEMKeys) {
    std::string pem;
    std::vector<uint8_t> der;
    ASSERT_TRUE(makeKey({"-algorithm", "ed25519"}, "ed", &pem, &der));
    QVError error;
    auto ed = QVSSHKeyPair::initWithBase64(wrappedBase64(pem), nullptr, &error);
    ASSERT_TRUE(ed);
    EXPECT_EQ(ed->privateKeyPEM(), bytesOf(pem));
    // The raw key is the tail of the DER public key.
    ASSERT_EQ(ed->publicKeyBlobLen(), 32u);
    EXPECT_TRUE(std::equal(ed->publicKeyBlob().begin(), ed->publicKeyBlob().end(), der.end() - 32));

    ASSERT_TRUE(
        makeKey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "ec", &pem, &der));
    auto ec = QVSSHKeyPair::initWithBase64(QVUtils::base64Encode(pem), nullptr, &error);
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec->publicKeyBlob(), der);

    ASSERT_TRUE(
        makeKey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "rsa", &pem, &der));
    const std::string file = dir_.file("rsa.pem");
    auto rsa = QVSSHKeyPair::initWithFilePath(file, nullptr, &error);
    ASSERT_TRUE(rsa);
    EXPECT_EQ(rsa->publicKeyBlob(), der);
    EXPECT_EQ(rsa->privateKeyPEM(), bytesOf(pem));
}

TEST_F(SSHKeyPairTest, EncryptedKeysAskForThePassphrase) {
    const std::string key = dir_.file("enc.pem");
    ASSERT_EQ(
        runProgram({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-aes-128-cbc", "-pass", "pass:open sesame", "-out", key}),
        0);
    ASSERT_EQ(runProgram({"openssl", "pkey", "-in", key, "-passin", "pass:open sesame", "-pubout",
                          "-outform", "DER", "-out", dir_.file("enc.der")}),
              0);
    const std::vector<uint8_t> der = bytesOf(readFile(dir_.file("enc.der")));
    const std::string pem = readFile(key);
    int asked = 0;
    QVError error;
    auto right = QVSSHKeyPair::initWithBase64(
        QVUtils::base64Encode(pem),
        [&] {
            ++asked;
            return std::string("open sesame");
        },
        &error);
    ASSERT_TRUE(right);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(right->publicKeyBlob(), der);
    // Without the passphrase the key is kept, its public half unknown.
    auto without = QVSSHKeyPair::initWithBase64(QVUtils::base64Encode(pem), nullptr, &error);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->publicKeyBlobLen(), 0u);
    EXPECT_EQ(without->privateKeyPEM(), bytesOf(pem));
}

TEST_F(SSHKeyPairTest, OpenSSHFormatKeysAreKeptAsGiven) {
    const std::string path = dir_.file("id_ed25519");
    ASSERT_EQ(runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path}), 0);
    const std::string text = readFile(path);
    QVError error;
    auto pair = QVSSHKeyPair::initWithBase64(wrappedBase64(text), nullptr, &error);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->privateKeyPEM(), bytesOf(text));
    EXPECT_EQ(pair->publicKeyBlobLen(), 0u);
}

TEST_F(SSHKeyPairTest, BadInputIsRefused) {
    std::ofstream(dir_.file("binary")) << std::string("\xff\xfe\x00\x01", 4);
    struct Case {
        std::string content;
        bool isBase64;
        const char* message;
    } cases[] = {
        {"", true, "Content of private key is empty"},
        {"", false, "Content of private key is empty"},
        {QVUtils::base64EncodeData(std::vector<uint8_t>{0xff, 0xfe, 0xfd}), true,
         "Failed to decode base64 key content"},
        {"QUJDR", true, "Failed to decode base64 key content"},
        {dir_.file("missing"), false, "Private key file doesn't exist or permission denied"},
        {dir_.path(), false, "Private key file doesn't exist or permission denied"},
        {dir_.file("binary"), false, "Private key file doesn't exist or permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        QVError error;
        EXPECT_FALSE(QVSSHKeyPair::initWithContent(c.content, c.isBase64, nullptr, &error));
        EXPECT_EQ(error.domain, QVSSHLibsshErrorDomain);
        EXPECT_EQ(error.code, 1008);
        EXPECT_EQ(error.message, c.message);
    }
    // A file above the size bound is refused before it is held.
    std::ofstream(dir_.file("huge")) << std::string(QVSSHKeyPair::kMaximumKeySize + 1, 'A');
    QVError error;
    EXPECT_FALSE(QVSSHKeyPair::initWithFilePath(dir_.file("huge"), nullptr, &error));
    // Text that is no key at all is kept; authentication decides.
    auto text = QVSSHKeyPair::initWithBase64(QVUtils::base64Encode("hello"), nullptr, &error);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->privateKeyPEM(), bytesOf("hello"));
    EXPECT_EQ(text->publicKeyBlobLen(), 0u);
}

}  // namespace
