#include "QVTLSServerCTXManager.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>

#include "QVSSLManager.h"
#include "QVSSLUtils.h"
#include "SocketTestPeers.h"
#include "TLSSession.h"

namespace {

using qv::detail::TLSSession;

// A store whose leaves are whatever files the test names.
struct PathStore : QVSSLAuthorityStore {
    void configWithCertificateFolder(const std::string&) override {}
    void configWithP12(const std::string&, const std::string&) override {}
    void cleanConfig() override {}
    bool couldWork() const override { return true; }
    CertificatePaths getCertificateAndPKeyPathFromFilename(const std::string& stem) const override {
        auto found = paths.find(stem);
        return found == paths.end() ? CertificatePaths{} : found->second;
    }
    std::map<std::string, CertificatePaths> paths;
};

// A client handshake against a server session of `context` that prefers
// `serverALPN`; the client's view of the result.
struct Outcome {
    bool done = false;
    std::string alpn;
    std::vector<uint8_t> leaf;
};
Outcome handshakeWith(SSL_CTX* context, const std::vector<std::string>& serverALPN,
                      const std::vector<std::string>& clientALPN) {
    Outcome out;
    auto server = TLSSession::create(TLSSession::Side::Server, context);
    auto client = TLSSession::create(TLSSession::Side::Client);
    if (!server || !client) return out;
    server->setALPN(serverALPN);
    client->setVerify(TLSSession::Verify::Manual);
    client->setPeerName("localhost");
    client->setALPN(clientALPN);
    for (int step = 0; step < 20; ++step) {
        TLSSession::Status c = client->handshake();
        if (c == TLSSession::Status::Trust) {
            out.leaf = client->trustChain().front();
            client->setTrustDecision(true);
            c = client->handshake();
        }
        if (client->outputPending()) server->feed(std::span(*client->takeOutput()));
        TLSSession::Status s = server->handshake();
        if (server->outputPending()) client->feed(std::span(*server->takeOutput()));
        if (c == TLSSession::Status::Done && s == TLSSession::Status::Done) {
            out.done = true;
            out.alpn = client->selectedALPN();
            return out;
        }
        if (c == TLSSession::Status::Failed || s == TLSSession::Status::Failed) return out;
    }
    return out;
}

class QVTLSServerCTXManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki.ok);
        store.paths["leaf"] = {pki.serverCert, pki.serverKey};
        store.paths["other"] = {pki.selfSignedCert, pki.selfSignedKey};
        store.paths["mismatched"] = {pki.selfSignedCert, pki.serverKey};
        store.paths["no key"] = {pki.serverCert, pki.dir.file("missing.key")};
        store.paths["no certificate"] = {pki.dir.file("missing.crt"), pki.serverKey};
    }

    const sockettest::TestPKI& pki = sockettest::sharedPKI();
    PathStore store;
    std::unique_ptr<QVTLSServerCTXManager> cache = QVTLSServerCTXManager::create();
};

TEST_F(QVTLSServerCTXManagerTest, BorrowersOfOneLeafAndFlagShareOneContext) {
    SSL_CTX* first = cache->serverCTXOf("leaf", false, store);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache->serverCTXOf("leaf", false, store), first);
    EXPECT_EQ(cache->borrowCount("leaf", false), 2);

    // A session of the shared context presents the leaf.
    Outcome presented = handshakeWith(first, {"http/1.1"}, {"http/1.1"});
    ASSERT_TRUE(presented.done);
    std::unique_ptr<X509, decltype(&X509_free)> leaf(
        QVSSLUtils::certificateFromPath(pki.serverCert), X509_free);
    EXPECT_EQ(presented.leaf, QVSSLUtils::formatCertificateDER(leaf.get()));

    cache->releaseServerCTXOf("leaf", false);
    EXPECT_EQ(cache->borrowCount("leaf", false), 1);
    // The remaining borrower still serves from it.
    EXPECT_TRUE(handshakeWith(first, {"http/1.1"}, {"http/1.1"}).done);
    cache->releaseServerCTXOf("leaf", false);
    EXPECT_EQ(cache->borrowCount("leaf", false), 0);
    EXPECT_EQ(cache->pooledCount(), 0u);
}

TEST_F(QVTLSServerCTXManagerTest, TheSkipFlagMakesASecondContextAndStemsTheirOwn) {
    SSL_CTX* verified = cache->serverCTXOf("leaf", false, store);
    SSL_CTX* skipped = cache->serverCTXOf("leaf", true, store);
    SSL_CTX* other = cache->serverCTXOf("other", false, store);
    ASSERT_NE(verified, nullptr);
    ASSERT_NE(skipped, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(verified, skipped);
    EXPECT_NE(verified, other);
    EXPECT_EQ(cache->pooledCount(), 3u);
    EXPECT_EQ(cache->borrowCount("leaf", true), 1);
    cache->releaseServerCTXOf("leaf", true);
    EXPECT_EQ(cache->borrowCount("leaf", false), 1);
    EXPECT_EQ(cache->pooledCount(), 2u);
    cache->releaseServerCTXOf("leaf", false);
    cache->releaseServerCTXOf("other", false);
    EXPECT_EQ(cache->pooledCount(), 0u);
}

TEST_F(QVTLSServerCTXManagerTest, LeavesThatCannotBeLoadedYieldNoneAndPoolNothing) {
    for (const char* stem : {"mismatched", "no key", "no certificate", "unknown", ""}) {
        SCOPED_TRACE(stem);
        EXPECT_EQ(cache->serverCTXOf(stem, false, store), nullptr);
        EXPECT_EQ(cache->serverCTXOf(stem, true, store), nullptr);
        EXPECT_EQ(cache->borrowCount(stem, false), 0);
    }
    EXPECT_EQ(cache->pooledCount(), 0u);
}

TEST_F(QVTLSServerCTXManagerTest, ExtraGiveBacksAreIgnored) {
    ASSERT_NE(cache->serverCTXOf("leaf", false, store), nullptr);
    cache->releaseServerCTXOf("leaf", false);
    cache->releaseServerCTXOf("leaf", false);
    cache->releaseServerCTXOf("never borrowed", false);
    EXPECT_EQ(cache->pooledCount(), 0u);
    // A later borrow starts afresh.
    ASSERT_NE(cache->serverCTXOf("leaf", false, store), nullptr);
    EXPECT_EQ(cache->borrowCount("leaf", false), 1);
    cache->releaseServerCTXOf("leaf", false);
    EXPECT_EQ(cache->pooledCount(), 0u);
}

TEST_F(QVTLSServerCTXManagerTest, ASessionOutlivesTheLastGiveBack) {
    SSL_CTX* context = cache->serverCTXOf("leaf", false, store);
    ASSERT_NE(context, nullptr);
    auto server = TLSSession::create(TLSSession::Side::Server, context);
    ASSERT_NE(server, nullptr);
    cache->releaseServerCTXOf("leaf", false);
    EXPECT_EQ(cache->pooledCount(), 0u);
    // Still a working server.
    auto client = TLSSession::create(TLSSession::Side::Client);
    client->setVerify(TLSSession::Verify::None);
    client->setPeerName("localhost");
    bool done = false;
    for (int step = 0; step < 20 && !done; ++step) {
        TLSSession::Status c = client->handshake();
        if (client->outputPending()) server->feed(std::span(*client->takeOutput()));
        TLSSession::Status s = server->handshake();
        if (server->outputPending()) client->feed(std::span(*server->takeOutput()));
        done = c == TLSSession::Status::Done && s == TLSSession::Status::Done;
    }
    EXPECT_TRUE(done);
}

// Each session names its own preference; the shared context's selection
// reads it, so one context serves both kinds of connection.
TEST_F(QVTLSServerCTXManagerTest, EachSessionChoosesItsOwnProtocolOnTheSharedContext) {
    SSL_CTX* context = cache->serverCTXOf("leaf", false, store);
    ASSERT_NE(context, nullptr);
    struct Case {
        std::vector<std::string> server, client;
        std::string selected;
    };
    const Case cases[] = {
        {{"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
        {{"h2"}, {"h2", "http/1.1"}, "h2"},
        // Nothing in common: the handshake goes on without a protocol.
        {{"http/1.1"}, {"h2"}, ""},
        {{"h2"}, {"http/1.1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected);
        Outcome out = handshakeWith(context, c.server, c.client);
        EXPECT_TRUE(out.done);
        EXPECT_EQ(out.alpn, c.selected);
    }
    cache->releaseServerCTXOf("leaf", false);
}

}  // namespace
