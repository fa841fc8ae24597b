#include "QVSSLCertificateManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "QVLogTestSupport.h"
#include "QVSSLUtils.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

constexpr const char* kPassphrase = "c2d7e94a0f3b6581d4e0a9c7b2f5e163";

// An origin server's certificate; cheap (EC) so that hundreds can be made.
CertPtr makeOrigin(const std::string& host, int64_t serial = 1000) {
    std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * 86400);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::string names = "DNS:" + host;
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return cert;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two CAs as PKCS#12 text, made once: making one costs an RSA key.
const std::string& caText(int which) {
    static const std::string first =
        QVSSLUtils::createCACertificateAndWriteP12WithPassword(kPassphrase);
    static const std::string second =
        QVSSLUtils::createCACertificateAndWriteP12WithPassword(kPassphrase);
    return which == 0 ? first : second;
}

class QVSSLCertificateManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvcertstore.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_FALSE(caText(0).empty());
        // The CA as PEM, for openssl verify.
        QVSSLUtils::writeP12(caText(0), root_ + "/", kPassphrase);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::shared_ptr<QVSSLCertificateManager> configured(int ca = 0, uint64_t maximum = 0) {
        auto store = QVSSLCertificateManager::create(maximum);
        store->configWithCertificateFolder(root_ + "/store");
        store->configWithP12(caText(ca), kPassphrase);
        return store;
    }

    nlohmann::json list(QVSSLCertificateManager& store) {
        store.waitForPendingWrites();
        return nlohmann::json::parse(readText(store.listFilePath()), nullptr, false);
    }

    static int64_t leafSerial(QVSSLCertificateManager& store, const std::string& stem) {
        CertPtr leaf(QVSSLUtils::certificateFromPath(
            store.getCertificateAndPKeyPathFromFilename(stem).cert));
        return QVSSLUtils::certificateGetSerialNumber(leaf.get());
    }

    static size_t leafFiles(const std::string& folder) {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            auto ext = entry.path().extension();
            if (ext == ".pem" || ext == ".key") ++n;
        }
        return n;
    }

    std::string root_;
};

TEST_F(QVSSLCertificateManagerTest, OneLeafPerOriginReusedAcrossConnectionsAndRestarts) {
    auto store = configured();
    ASSERT_TRUE(store->couldWork());
    const int64_t caSerial = store->getCASN();
    ASSERT_GT(caSerial, 0);
    EXPECT_EQ(store->certFolderPath(), root_ + "/store/" + std::to_string(caSerial) + "/");

    CertPtr a = makeOrigin("a.test.local"), b = makeOrigin("b.test.local");
    auto stem = store->selfSignCertificate(a.get());
    ASSERT_TRUE(stem);
    EXPECT_EQ(stem->size(), 8u);
    EXPECT_EQ(leafFiles(store->certFolderPath()), 2u);
    // The same origin certificate again, as another connection presents it.
    EXPECT_EQ(store->selfSignCertificate(a.get()), stem);
    EXPECT_EQ(leafFiles(store->certFolderPath()), 2u);
    EXPECT_EQ(leafSerial(*store, *stem), caSerial + 1);

    auto paths = store->getCertificateAndPKeyPathFromFilename(*stem);
    EXPECT_EQ(paths.cert, store->certFolderPath() + *stem + ".pem");
    EXPECT_EQ(paths.pkey, store->certFolderPath() + *stem + ".key");
    struct stat st {};
    ASSERT_EQ(::stat(paths.pkey.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto written = list(*store);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written["certificate"], caSerial);
    EXPECT_EQ(written["_max_sn"], caSerial + 1);
    EXPECT_EQ(written[QVSSLUtils::certificateGetFingerPrint(a.get())], *stem);

    // A new run over the same folder finds the leaf and goes on counting.
    store.reset();
    auto again = configured();
    EXPECT_EQ(again->selfSignCertificate(a.get()), stem);
    auto second = again->selfSignCertificate(b.get());
    ASSERT_TRUE(second);
    EXPECT_NE(second, stem);
    EXPECT_EQ(leafSerial(*again, *second), caSerial + 2);
    EXPECT_EQ(list(*again)["_max_sn"], caSerial + 2);

    for (const auto& s : {*stem, *second}) {
        EXPECT_EQ(run({"openssl", "verify", "-CAfile", root_ + "/ca.pem",
                       again->getCertificateAndPKeyPathFromFilename(s).cert}),
                  0);
    }
}

TEST_F(QVSSLCertificateManagerTest, WorksOnlyOnceBothCAAndFolderAreKnown) {
    auto store = QVSSLCertificateManager::create();
    CertPtr origin = makeOrigin("x.test.local");
    EXPECT_FALSE(store->couldWork());
    EXPECT_EQ(store->getCASN(), -1);
    EXPECT_FALSE(store->selfSignCertificate(origin.get()));
    // Before the check has run the paths are bare stems.
    EXPECT_EQ(store->getCertificateAndPKeyPathFromFilename("abc").cert, "abc.pem");

    // CA first, folder second: the order the engine does not use still works.
    store->configWithP12(caText(0), kPassphrase);
    EXPECT_FALSE(store->couldWork());
    store->configWithCertificateFolder(root_ + "/store");
    EXPECT_TRUE(store->couldWork());
    EXPECT_TRUE(store->selfSignCertificate(origin.get()));

    store->cleanConfig();
    EXPECT_FALSE(store->couldWork());
    EXPECT_EQ(store->getCASN(), -1);
    EXPECT_EQ(store->certFolderPath(), "");
    EXPECT_FALSE(store->selfSignCertificate(origin.get()));
}

TEST_F(QVSSLCertificateManagerTest, UnreadableCAOrWrongPassphraseLeavesTheStoreUnusable) {
    struct Case {
        std::string text, password, message;
    } cases[] = {
        {caText(0), "wrong-secret-words", "Parsing PKCS#12 file fail."},
        {"bm90IGEgY29udGFpbmVy", kPassphrase, "Reading PKCS#12 file from base64 fail."},
        {"", kPassphrase, "Reading PKCS#12 file from base64 fail."},
    };
    for (const auto& c : cases) {
        auto store = QVSSLCertificateManager::create();
        store->configWithCertificateFolder(root_ + "/store");
        qv::test::LogCapture log;
        store->configWithP12(c.text, c.password);
        EXPECT_FALSE(store->couldWork()) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        EXPECT_FALSE(log.contains("wrong-secret-words"));
        EXPECT_FALSE(log.contains(kPassphrase));
    }
    // A good CA replaced by a bad one: no CA is left.
    auto store = configured();
    store->configWithP12(caText(0), "wrong");
    EXPECT_FALSE(store->couldWork());
}

TEST_F(QVSSLCertificateManagerTest, AnotherCAUsesItsOwnFolderAndLeavesTheFirstAlone) {
    auto store = configured(0);
    CertPtr origin = makeOrigin("a.test.local");
    auto first = store->selfSignCertificate(origin.get());
    ASSERT_TRUE(first);
    const std::string firstFolder = store->certFolderPath();
    store->waitForPendingWrites();

    store->configWithP12(caText(1), kPassphrase);
    ASSERT_TRUE(store->couldWork());
    const int64_t otherSerial = store->getCASN();
    EXPECT_NE(store->certFolderPath(), firstFolder);
    auto second = store->selfSignCertificate(origin.get());
    ASSERT_TRUE(second);
    EXPECT_EQ(leafSerial(*store, *second), otherSerial + 1);
    EXPECT_EQ(leafFiles(firstFolder), 2u);
    EXPECT_TRUE(fs::exists(firstFolder + *first + ".key"));
}

TEST_F(QVSSLCertificateManagerTest, FolderStampedForAnotherCAIsEmptied) {
    auto store = configured();
    const std::string folder = store->certFolderPath();
    // Its own list goes out in the background; it must not land over the
    // one written below.
    store->waitForPendingWrites();
    store.reset();
    std::ofstream(folder + "certificates.plist")
        << R"({"certificate": 7, "_max_sn": 99, ")" << std::string(40, 'A') << R"(": "Abcd1234"})";
    std::ofstream(folder + "Abcd1234.pem") << "x";
    std::ofstream(folder + "Abcd1234.key") << "x";
    fs::create_directory(folder + "stray");

    auto again = configured();
    ASSERT_TRUE(again->couldWork());
    EXPECT_FALSE(fs::exists(folder + "Abcd1234.pem"));
    EXPECT_FALSE(fs::exists(folder + "Abcd1234.key"));
    EXPECT_FALSE(fs::exists(folder + "stray"));
    auto written = list(*again);
    EXPECT_EQ(written, nlohmann::json({{"certificate", again->getCASN()}}));
    EXPECT_EQ(again->storedCount(), 0u);
}

TEST_F(QVSSLCertificateManagerTest, PlainFileWhereTheFolderGoesIsReplaced) {
    auto probe = configured();
    const std::string folder = probe->certFolderPath();
    probe.reset();
    fs::remove_all(folder);
    std::ofstream(folder.substr(0, folder.size() - 1)) << "not a folder";
    auto store = configured();
    EXPECT_TRUE(store->couldWork());
    EXPECT_TRUE(fs::is_directory(folder));
    CertPtr origin = makeOrigin("a.test.local");
    EXPECT_TRUE(store->selfSignCertificate(origin.get()));
}

TEST_F(QVSSLCertificateManagerTest, FolderThatCannotBeMadeLeavesTheStoreUnusable) {
    std::ofstream(root_ + "/file") << "x";
    auto store = QVSSLCertificateManager::create();
    store->configWithCertificateFolder(root_ + "/file/below");
    qv::test::LogCapture log;
    store->configWithP12(caText(0), kPassphrase);
    EXPECT_FALSE(store->couldWork());
    EXPECT_TRUE(log.contains("Unable to create certificate folder"));
}

TEST_F(QVSSLCertificateManagerTest, CAWhoseSerialDoesNotFitGetsNoFolder) {
    // A CA made elsewhere with a 71-bit serial number.
    const std::string cert = root_ + "/big.pem", key = root_ + "/big.key";
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                   "2", "-subj", "/CN=Big", "-set_serial", "0x400000000000000001"}),
              0);
    CertPtr caCert(QVSSLUtils::certificateFromPath(cert));
    std::unique_ptr<EVP_PKEY, PKeyFree> caKey(QVSSLUtils::pkeyFromPath(key));
    const std::string text = QVSSLUtils::convertCACert(caCert.get(), caKey.get(), "pw");
    ASSERT_FALSE(text.empty());
    auto store = QVSSLCertificateManager::create();
    store->configWithCertificateFolder(root_ + "/store");
    qv::test::LogCapture log;
    store->configWithP12(text, "pw");
    EXPECT_TRUE(log.contains("serial number does not fit in 64 bits"))
        << "an unusable CA must not fail silently";
    EXPECT_EQ(store->getCASN(), -1);
    EXPECT_FALSE(store->couldWork());
    EXPECT_FALSE(fs::exists(root_ + "/store"));
    CertPtr origin = makeOrigin("a.test.local");
    EXPECT_FALSE(store->selfSignCertificate(origin.get()));
}

// What a damaged or hostile list file does: never a crash, a log line, and
// the store goes on working with what could be read.
TEST_F(QVSSLCertificateManagerTest, CorruptListIsAClearErrorNeverACrash) {
    auto probe = configured();
    const std::string folder = probe->certFolderPath();
    const int64_t serial = probe->getCASN();
    probe.reset();
    const std::string stamp = "\"certificate\": " + std::to_string(serial);
    const std::string fingerprint(40, 'B');
    const std::string good = "{" + stamp + ", \"_max_sn\": " + std::to_string(serial + 5) + ", \"" +
                             fingerprint + "\": \"Abcd1234\"}";
    struct Case {
        std::string what, content, message;
        size_t stored;
    } cases[] = {
        {"intact", good, "", 1},
        {"truncated", good.substr(0, good.size() / 2), "unreadable", 0},
        {"garbage", std::string("\x00\xff\x13garbage\x7f", 12), "unreadable", 0},
        {"an array", "[1, 2, 3]", "unreadable", 0},
        {"empty", "", "unreadable", 0},
        {"too long", "{" + stamp + ", \"x\": \"" + std::string(2 << 20, 'a') + "\"}", "unreadable",
         0},
        {"a stem leaving the folder", "{" + stamp + ", \"" + fingerprint + "\": \"../../victim\"}",
         "malformed", 0},
        {"a key that is no fingerprint", "{" + stamp + ", \"../x\": \"Abcd1234\"}", "malformed", 0},
        {"values of other types", "{" + stamp + ", \"_max_sn\": \"9\", \"" + fingerprint + "\": 5}",
         "malformed", 0},
        {"a stamp of another type", "{\"certificate\": \"" + std::to_string(serial) + "\"}",
         "malformed", 0},
    };
    for (const auto& c : cases) {
        std::ofstream(folder + "certificates.plist", std::ios::binary | std::ios::trunc)
            << c.content;
        qv::test::LogCapture log;
        auto store = configured(0, 1);
        EXPECT_TRUE(store->couldWork()) << c.what;
        EXPECT_EQ(store->storedCount(), c.stored) << c.what;
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(c.message)) << c.what;
        }
        // The next leaf is made and the list is whole again afterwards.
        CertPtr origin = makeOrigin("fresh.test.local");
        auto stem = store->selfSignCertificate(origin.get());
        ASSERT_TRUE(stem) << c.what;
        auto written = list(*store);
        ASSERT_TRUE(written.is_object()) << c.what;
        EXPECT_EQ(written["certificate"], serial) << c.what;
        EXPECT_EQ(written[QVSSLUtils::certificateGetFingerPrint(origin.get())], *stem) << c.what;
        store.reset();
        fs::remove(folder + "certificates.plist");
    }
    // Eviction never followed the hostile stem out of the folder.
    EXPECT_FALSE(fs::exists(root_ + "/victim.pem"));
}

TEST_F(QVSSLCertificateManagerTest, ConnectionsRacingForOneOriginShareOneLeaf) {
    auto store = configured();
    CertPtr origin = makeOrigin("race.test.local");
    std::vector<std::optional<std::string>> stems(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < stems.size(); ++i) {
        threads.emplace_back([&, i] { stems[i] = store->selfSignCertificate(origin.get()); });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : stems) EXPECT_EQ(s, stems[0]);
    EXPECT_EQ(leafFiles(store->certFolderPath()), 2u);
    EXPECT_EQ(list(*store)["_max_sn"], store->getCASN() + 1);
}

// At the platform's cap: 512 leaves kept; the 513th origin evicts the
// oldest-made leaf and its files; the order survives a restart.
TEST_F(QVSSLCertificateManagerTest, TheLeafPastTheCapEvictsTheOldest) {
    auto store = configured();
    const uint64_t cap = store->maximumStored();
    ASSERT_EQ(cap, 512u);
    const int64_t caSerial = store->getCASN();
    std::vector<CertPtr> origins;
    for (uint64_t i = 0; i <= cap + 1; ++i) {
        origins.push_back(makeOrigin("h" + std::to_string(i) + ".test.local", int64_t(i) + 1));
    }
    // The first one alone, so it is the oldest; the rest from several
    // threads, as connections ask.
    auto oldest = store->selfSignCertificate(origins[0].get());
    ASSERT_TRUE(oldest);
    std::atomic<size_t> next{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < cap;) store->selfSignCertificate(origins[i].get());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->storedCount(), cap);
    EXPECT_EQ(leafFiles(store->certFolderPath()), 2 * cap);

    // The 513th distinct origin.
    auto newest = store->selfSignCertificate(origins[cap].get());
    ASSERT_TRUE(newest);
    EXPECT_EQ(store->storedCount(), cap);
    EXPECT_EQ(leafFiles(store->certFolderPath()), 2 * cap);
    EXPECT_FALSE(fs::exists(store->certFolderPath() + *oldest + ".pem"));
    EXPECT_FALSE(fs::exists(store->certFolderPath() + *oldest + ".key"));
    auto written = list(*store);
    EXPECT_EQ(written.size(), cap + 2);
    EXPECT_FALSE(written.contains(QVSSLUtils::certificateGetFingerPrint(origins[0].get())));
    EXPECT_EQ(written["_max_sn"], caSerial + int64_t(cap) + 1);
    // Leaf serials run without gaps: the one made second is the oldest left.
    std::string second;
    for (auto it = written.begin(); it != written.end(); ++it) {
        if (it.value().is_string() && leafSerial(*store, it.value()) == caSerial + 2) {
            second = it.value();
        }
    }
    ASSERT_FALSE(second.empty());

    // A restart keeps the order: the next new origin evicts that one.
    store.reset();
    auto again = configured();
    EXPECT_EQ(again->storedCount(), cap);
    ASSERT_TRUE(again->selfSignCertificate(origins[cap + 1].get()));
    EXPECT_FALSE(fs::exists(again->certFolderPath() + second + ".pem"));
    EXPECT_TRUE(fs::exists(again->certFolderPath() + *newest + ".pem"));
    EXPECT_EQ(again->storedCount(), cap);
}

}  // namespace
