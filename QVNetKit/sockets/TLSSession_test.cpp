#include "TLSSession.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "GCDStreamSocket.h"
#include "SocketTestPeers.h"

using qv::detail::TLSSession;
using Status = TLSSession::Status;

namespace {

struct PinCase {
    std::string text;
    bool valid;
};

// The digest of 00 11 22 ... ff 00 11 ... in every spelling a profile may use.
const std::string kPlain = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(TLSSessionPin, ParsesTheDigestInTheSpellingsOfAProfile) {
    const std::string colons =
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
        "DD:EE:FF";
    const PinCase cases[] = {
        {kPlain, true},
        {colons, true},  // as openssl x509 -fingerprint writes it
        {" 00112233445566778899AaBbCcDdEeFf\n00112233445566778899aabbccddeeff\t", true},
        {"0:0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", true},
        {"", false},
        {":::", false},                         // nothing once the separators are gone
        {kPlain.substr(0, 62), false},          // a digest too short
        {kPlain + "00", false},                 // too long
        {kPlain.substr(0, 63), false},          // half a byte
        {"sha256:" + kPlain.substr(7), false},  // a prefix is not hex
        {kPlain.substr(0, 63) + "g", false},
        {kPlain.substr(0, 32) + "-" + kPlain.substr(32), false},
        {std::string(64, '\0'), false},
    };
    for (const PinCase& c : cases) {
        SCOPED_TRACE("pin \"" + c.text + "\"");
        auto pin = TLSSession::parseCertificatePin(c.text);
        ASSERT_EQ(pin.has_value(), c.valid);
        if (!pin) continue;
        for (size_t i = 0; i < pin->size(); ++i)
            EXPECT_EQ((*pin)[i], static_cast<uint8_t>((i % 16) * 0x11)) << i;
    }
}

std::string pinOf(const std::string& certPEM) {
    BIO* bio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    unsigned char digest[32];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    X509_free(cert);
    BIO_free(bio);
    std::string text;
    char pair[3];
    for (unsigned char b : digest) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// Runs a client and a server session against each other in memory until
// neither moves; answers the client's last status.
Status handshake(TLSSession& client, TLSSession& server) {
    Status status = Status::WantInput;
    for (int round = 0; round < 16; ++round) {
        status = client.handshake();
        if (client.outputPending()) {
            server.feed(std::span<const uint8_t>(client.outputData(), client.outputPending()));
            client.outputConsumed(client.outputPending());
        }
        server.handshake();
        if (server.outputPending()) {
            client.feed(std::span<const uint8_t>(server.outputData(), server.outputPending()));
            server.outputConsumed(server.outputPending());
        } else if (status != Status::WantInput) {
            break;
        }
    }
    return status;
}

// The pin is judged before the trust question of a manual check, and is the
// only check when the chain check is waived.
TEST(TLSSessionPin, TheLeafMustMatchBeforeAnyOtherCheck) {
    const auto& id = sockettest::inMemoryIdentity();
    const std::string right = pinOf(id.certPEM);
    std::string wrong = right;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    struct Case {
        TLSSession::Verify verify;
        std::string pin;
        Status outcome;
    };
    const Case cases[] = {
        {TLSSession::Verify::None, right, Status::Done},
        {TLSSession::Verify::None, wrong, Status::Failed},
        {TLSSession::Verify::Manual, right, Status::Trust},
        {TLSSession::Verify::Manual, wrong, Status::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pin == right ? "right" : "wrong") + " pin, verify " +
                     std::to_string(static_cast<int>(c.verify)));
        auto client = TLSSession::create(TLSSession::Side::Client);
        auto server = TLSSession::create(TLSSession::Side::Server);
        ASSERT_TRUE(client && server);
        ASSERT_TRUE(server->setIdentity(id.certPEM, id.keyPEM));
        ASSERT_TRUE(client->setPeerName("localhost"));
        client->setVerify(c.verify);
        ASSERT_TRUE(client->setCertificatePin(c.pin));
        Status status = handshake(*client, *server);
        ASSERT_EQ(status, c.outcome) << client->error().message;
        if (status == Status::Failed) {
            EXPECT_EQ(client->error().code, GCDStreamSocketSSLPeerBadCert);
            // The reason names the server and the digest it showed instead.
            EXPECT_NE(client->error().message.find("pin mismatch for localhost"), std::string::npos)
                << client->error().message;
            EXPECT_NE(client->error().message.find(right), std::string::npos);
        }
    }
}

TEST(TLSSessionPin, AMalformedPinIsRefusedAtSetUp) {
    auto client = TLSSession::create(TLSSession::Side::Client);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->setCertificatePin("not a digest"));
    auto server = TLSSession::create(TLSSession::Side::Server);
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->setCertificatePin(kPlain));  // a server pins nobody
}

}  // namespace
