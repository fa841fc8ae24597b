#include "QVDiagnosticBundle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "ConfigTestTempDir.h"
#include "QVConfiguration.h"
#include "QVLogManager.h"
#include "QVZipTestSupport.h"

using nlohmann::json;

namespace {

// Every secret of the test profile; none may appear in the archive.
const std::vector<std::string> kSecrets = {
    "ProxyPassw0rdSS", "HttpUserPassw0rd", "ApiKeySecret77",  "ControllerPw99", "P12DataBlob",
    "CaPassphrase42",  "WgPrivKeyAbc=",    "WgPresharedXyz=", "TrojanPw55",     "LogTokenQ1"};

const char* kProfile =
    "[General]\n"
    "loglevel = notify\n"
    "http-api = ApiKeySecret77@127.0.0.1:6171\n"
    "external-controller-access = ControllerPw99@127.0.0.1:6170\n"
    "[Proxy]\n"
    "SS = ss, 192.0.2.10, 8388, encrypt-method=aes-256-gcm, password=ProxyPassw0rdSS\n"
    "Web = http, 192.0.2.11, 8080, user1, HttpUserPassw0rd\n"
    "Tro = trojan, 192.0.2.12, 443, password=TrojanPw55\n"
    "[WireGuard Home]\n"
    "private-key = WgPrivKeyAbc=\n"
    "self-ip = 10.0.0.2\n"
    "peer = (public-key = PubKey=, preshared-key = WgPresharedXyz=, endpoint = 192.0.2.13:51820)\n"
    "[Rule]\n"
    "FINAL,DIRECT\n"
    "[MITM]\n"
    "ca-p12 = P12DataBlob\n"
    "ca-passphrase = CaPassphrase42\n";

class TestSource : public QVDiagnosticRuntimeSource {
public:
    std::optional<json> healthInfo() override { return json{{"ok", true}}; }
    std::optional<json> statusInfo() override { return json{{"running", true}}; }
    std::optional<json> eventsSince(double) override { return json::array(); }
    std::optional<json> rulesInfo() override { return json{{"rules", 1}}; }
    std::optional<json> policiesInfo() override { return json("not an object"); }
    std::optional<json> trafficInfo() override { return json{{"bad", std::string("\xff\xfe")}}; }
    std::optional<json> tailscaleInfo() override { return tailscale; }
    std::shared_ptr<QVConfiguration> currentConfiguration() override { return configuration; }
    std::string runId() override { return "RUN12345"; }

    std::optional<json> tailscale = json{{"state", "idle"}};
    std::shared_ptr<QVConfiguration> configuration;
};

struct Built {
    std::optional<std::vector<uint8_t>> archive;
    std::optional<json> manifest;
    std::optional<QVError> error;
};

class QVDiagnosticBundleTest : public testing::Test {
protected:
    void SetUp() override {
        source = std::make_shared<TestSource>();
        QVDiagnosticBundle::setRuntimeSource(source);
    }
    void TearDown() override {
        QVDiagnosticBundle::setRuntimeSource(nullptr);
        QVDiagnosticBundle::setSizeLimitsForTesting(0, 0);
        QVLogManager::sharedInstance().setLogPath(std::nullopt);
    }

    // Waits for the completion; checks it ran once, on another thread than
    // the caller's.
    Built wait(const std::function<void(QVDiagnosticBundle::Completion)>& start) {
        std::mutex mutex;
        std::condition_variable cv;
        Built built;
        int calls = 0;
        std::thread::id caller = std::this_thread::get_id(), completedOn;
        start([&](auto archive, auto manifest, auto error) {
            std::lock_guard<std::mutex> guard(mutex);
            completedOn = std::this_thread::get_id();
            built = {std::move(archive), std::move(manifest), std::move(error)};
            ++calls;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return calls > 0; }));
        EXPECT_NE(completedOn, caller);
        return built;
    }
    std::string save(const std::vector<uint8_t>& bytes) {
        std::string path = dir.path + "/bundle.zip";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static std::map<std::string, std::string> members(const json& listing) {
        std::map<std::string, std::string> result;
        for (const auto& entry : listing) result[entry["name"]] = entry["text"];
        return result;
    }

    qv::test::TempDir dir;
    std::shared_ptr<TestSource> source;
};

TEST_F(QVDiagnosticBundleTest, RuntimeBundleHoldsTheViewsAndTheRedactedProfile) {
    source->configuration = QVConfiguration::createWithContent(kProfile);
    ASSERT_TRUE(source->configuration);
    // A log shard that carries a credential.
    QVLogManager::sharedInstance().setLogPath(dir.path + "/engine.log");
    QVLogManager::sharedInstance().setFileLogLevel(QVLogLevelInfo);
    QVLOG(QVLogSectionNone, QVLogLevelWarning,
          "request with token=LogTokenQ1 and Authorization: Basic ProxyPassw0rdSS");
    QVLogManager::sharedInstance().flushFileBuffer();

    Built built = wait([&](auto done) {
        QVDiagnosticBundle::buildWithExtra(
            json{{"app", "veyra"}}, {{"extra/notes.txt", "password=HttpUserPassw0rd"}}, done);
    });
    ASSERT_TRUE(built.archive) << (built.error ? built.error->message : "");
    std::string path = save(*built.archive);
    EXPECT_EQ(std::system(("unzip -tq " + path + " >/dev/null").c_str()), 0);
    json listing = qv::test::pythonZipListing(path);
    ASSERT_TRUE(listing.is_array()) << listing.dump();
    auto files = members(listing);

    for (const char* name :
         {"health.json", "status.json", "last-exit.json", "events.json", "rules.json",
          "policies.json", "dns.json", "traffic.json", "host.json", "extra/notes.txt",
          "configuration.txt", "logs/engine.log", "manifest.json"})
        EXPECT_TRUE(files.count(name)) << name;
    EXPECT_FALSE(files.count("tailscale.json"));  // idle
    EXPECT_EQ(json::parse(files["dns.json"]), (json{{"unavailable", "dns was not collected"}}));
    EXPECT_EQ(json::parse(files["policies.json"]),
              (json{{"unavailable", "policies is not JSON-encodable"}}));
    EXPECT_EQ(json::parse(files["traffic.json"]),
              (json{{"unavailable", "traffic could not be encoded"}}));
    EXPECT_NE(files["configuration.txt"].find("[Proxy]"), std::string::npos);
    EXPECT_NE(files["configuration.txt"].find("<redacted>"), std::string::npos);
    EXPECT_NE(files["logs/engine.log"].find("token=<redacted>"), std::string::npos);

    // No secret anywhere: not in a member, not in the raw archive bytes.
    std::string raw(built.archive->begin(), built.archive->end());
    for (const auto& secret : kSecrets) {
        for (const auto& [name, text] : files)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << name;
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
    }

    const json& manifest = *built.manifest;
    EXPECT_EQ(json::parse(files["manifest.json"]), manifest);
    EXPECT_EQ(manifest["kind"], "runtime");
    EXPECT_EQ(manifest["run_id"], "RUN12345");
    EXPECT_EQ(manifest["redacted"], true);
    EXPECT_TRUE(manifest.contains("service_start_time"));
    EXPECT_EQ(manifest["files"].size(), files.size() - 1);
    for (const auto& name : manifest["files"]) EXPECT_NE(name, "manifest.json");
    EXPECT_FALSE(manifest.contains("notes")) << manifest.dump();
}

TEST_F(QVDiagnosticBundleTest, LeftOutMembersAreNoted) {
    source->tailscale = std::nullopt;  // no information: included as not collected
    for (int i = 0; i < 9; ++i)
        dir.write("shards/engine." + std::to_string(i) + ".log", std::string(1000, 'a' + i));
    std::vector<std::string> shards;
    for (int i = 0; i < 9; ++i)
        shards.push_back(dir.path + "/shards/engine." + std::to_string(i) + ".log");
    shards.push_back(dir.path + "/shards/missing.log");
    // Its last 2000 bytes begin inside a two-byte character.
    dir.write("big.log", std::string(10, 'a') + "\xc3\xa9" + std::string(1999, 'b'));
    shards.insert(shards.begin(), dir.path + "/big.log");
    QVDiagnosticBundle::setSizeLimitsForTesting(2000, 6000);

    Built built = wait([&](auto done) {
        QVDiagnosticBundle::buildOfflineWithExtra(std::nullopt, {{"health.json", "dup"}}, "",
                                                  shards, done);
    });
    ASSERT_TRUE(built.archive);
    const json& manifest = *built.manifest;
    EXPECT_EQ(manifest["kind"], "offline");
    EXPECT_FALSE(manifest.contains("run_id"));
    std::vector<std::string> notes = manifest["notes"];
    auto noted = [&](const std::string& text) {
        return std::find(notes.begin(), notes.end(), text) != notes.end();
    };
    EXPECT_TRUE(noted(
        "last-exit.json reflects no marker path: the host did not say where the kernel keeps it"));
    EXPECT_TRUE(noted("log missing.log could not be read"));
    // The newest shards fit; the oldest are left out by the budget.
    EXPECT_TRUE(noted("logs/engine.0.log omitted: bundle size budget exhausted"));
    EXPECT_FALSE(noted("logs/engine.8.log omitted: bundle size budget exhausted"));
    EXPECT_TRUE(noted("logs/big.log omitted: bundle size budget exhausted"));
    std::vector<std::string> files = manifest["files"];
    EXPECT_NE(std::find(files.begin(), files.end(), "logs/engine.8.log"), files.end());
    EXPECT_EQ(std::find(files.begin(), files.end(), "logs/engine.0.log"), files.end());
    EXPECT_EQ(
        json::parse(
            qv::test::pythonZipListing(save(*built.archive))[0]["text"].get<std::string>())["kind"],
        "clean");

    // The same shards in a roomy budget: the big one is cut to its tail.
    QVDiagnosticBundle::setSizeLimitsForTesting(2000, 0);
    built = wait([&](auto done) {
        QVDiagnosticBundle::buildOfflineWithExtra(std::nullopt, {}, "", {dir.path + "/big.log"},
                                                  done);
    });
    notes = (*built.manifest)["notes"].get<std::vector<std::string>>();
    EXPECT_TRUE(noted("logs/big.log contains the tail of the shard only"));
    auto listing = qv::test::pythonZipListing(save(*built.archive));
    for (const auto& entry : listing) {
        if (entry["name"] == "logs/big.log") {
            EXPECT_EQ(entry["size"], 1999);
        }
    }
}

TEST_F(QVDiagnosticBundleTest, RuntimeNotesAndCollisions) {
    source->tailscale = json{{"state", "running"}};
    Built built = wait([&](auto done) {
        QVDiagnosticBundle::buildWithExtra(std::nullopt, {{"health.json", "mine"}}, done);
    });
    ASSERT_TRUE(built.manifest);
    std::vector<std::string> notes = (*built.manifest)["notes"];
    std::vector<std::string> expected = {"health.json omitted: could not be added",
                                         "configuration.txt omitted: no configuration is loaded",
                                         "logs omitted: this run is not writing a log file"};
    EXPECT_EQ(notes, expected);
    std::vector<std::string> files = (*built.manifest)["files"];
    EXPECT_NE(std::find(files.begin(), files.end(), "tailscale.json"), files.end());
    EXPECT_EQ(std::count(files.begin(), files.end(), "health.json"), 1);

    EXPECT_TRUE(
        QVDiagnosticBundle::suggestedFileNameForOffline(true).starts_with("diagnostics-offline-"));
    std::string name = QVDiagnosticBundle::suggestedFileName();
    EXPECT_EQ(name.size(), std::string("diagnostics-20250301-142531.zip").size()) << name;
    EXPECT_TRUE(name.ends_with(".zip"));
}

}  // namespace
