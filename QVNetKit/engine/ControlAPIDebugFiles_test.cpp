// The console's debug views of the engine's working folders, called with
// curl and the session token against what is on disk.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ControlAPITestSupport.h"
#include "QVPath.h"
#include "QVRunManager.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string sha256Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t feed = text.find('\n', at);
        if (feed == std::string::npos) feed = text.size();
        out.push_back(text.substr(at, feed - at));
        at = feed + 1;
    }
    return out;
}

std::string query(const std::string& root, const std::string& path) {
    std::string encoded;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            encoded.push_back(char(c));
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return "root=" + root + "&path=" + encoded;
}

class ControlAPIDebugFilesTest : public controltest::ControlAPIEngineTest {
protected:
    void SetUp() override {
        controltest::ControlAPIEngineTest::SetUp();
        if (sockettest::runProgram({"curl", "--version"}) != 0) GTEST_SKIP() << "no curl";
    }
    void start(const std::string& general = "") {
        ASSERT_TRUE(startEngine(engineProfile(general)));
        layout_ = QVRunManager::sharedInstance().globalPath();
        ASSERT_TRUE(layout_);
    }
    fs::path rootFolder(const std::string& name) const {
        auto folder = layout_->debugRootURLForName(name);
        return folder ? *folder : fs::path();
    }
    // curl -r: the body of one ranged download, and its status.
    std::pair<int64_t, std::string> rangedDownload(const std::string& target,
                                                   const std::string& range) {
        const std::string bodyFile = home_.file("ranged.out");
        const std::string statusFile = home_.file("ranged.status");
        ::unlink(bodyFile.c_str());
        sockettest::runProgram(
            {"curl", "-s", "--noproxy", "*", "--max-time", "60", "-r", range, "-H",
             "Authorization: Bearer " + token_, "-o", bodyFile, "-w", "%{http_code}",
             "http://127.0.0.1:" + std::to_string(controlPort_) + target},
            statusFile);
        return {std::atoll(sockettest::readFile(statusFile).c_str()), readBytes(bodyFile)};
    }
    std::shared_ptr<QVPath> layout_;
};

}  // namespace

TEST_F(ControlAPIDebugFilesTest, EachRootListsAndReadsWhatIsOnDisk) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto roots = apiData("GET", "/api/debug/roots");
    ASSERT_TRUE(roots.is_object());
    ASSERT_EQ(roots["roots"].size(), 3u);
    for (const auto& root : roots["roots"]) {
        const std::string name = root["name"];
        SCOPED_TRACE(name);
        EXPECT_TRUE(root["available"]);
        const fs::path folder = rootFolder(name);
        ASSERT_FALSE(folder.empty());

        // A probe folder of known files, listed exactly as on disk.
        const fs::path probe = folder / "debug-probe";
        fs::create_directories(probe / "sub");
        std::string logText;
        for (int i = 0; i < 3000; ++i) logText += name + " line " + std::to_string(i) + "\n";
        std::ofstream(probe / "run.log", std::ios::binary) << logText;
        std::ofstream(probe / "b.bin", std::ios::binary) << std::string(777, 'b');
        auto listing = apiData("GET", "/api/debug/list?" + query(name, "debug-probe"));
        ASSERT_TRUE(listing.is_object());
        EXPECT_EQ(listing["parent"], "");
        EXPECT_FALSE(listing["sensitive"]);
        std::vector<std::pair<std::string, std::string>> listed;
        for (const auto& e : listing["entries"]) {
            listed.emplace_back(e["name"], e["type"]);
            if (e["type"] == "file") {
                EXPECT_EQ(e["size"].get<uint64_t>(),
                          fs::file_size(probe / e["name"].get<std::string>()));
            }
        }
        EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                              {"sub", "dir"}, {"b.bin", "file"}, {"run.log", "file"}}));

        // The root itself: the same names as on disk.
        auto top = apiData("GET", "/api/debug/list?root=" + name);
        ASSERT_TRUE(top.is_object());
        EXPECT_TRUE(top["parent"].is_null());
        std::set<std::string> listedNames, diskNames;
        for (const auto& e : top["entries"]) listedNames.insert(e["name"].get<std::string>());
        for (const auto& e : fs::directory_iterator(folder))
            diskNames.insert(e.path().filename().string());
        EXPECT_EQ(listedNames, diskNames);

        // Line reads against the file's lines.
        const auto lines = linesOf(logText);
        auto tail =
            apiData("GET", "/api/debug/log?" + query(name, "debug-probe/run.log") + "&limit=100");
        ASSERT_TRUE(tail.is_object());
        EXPECT_EQ(tail["lines"], json(std::vector<std::string>(lines.end() - 100, lines.end())));
        EXPECT_EQ(tail["total_bytes"], logText.size());
        auto head = apiData(
            "GET", "/api/debug/log?" + query(name, "debug-probe/run.log") + "&mode=head&lines=10");
        EXPECT_EQ(head["lines"], json(std::vector<std::string>(lines.begin(), lines.begin() + 10)));
        auto range = apiData("GET", "/api/debug/log?" + query(name, "debug-probe/run.log") +
                                        "&mode=range&offset=2990&limit=50");
        EXPECT_EQ(range["lines"],
                  json(std::vector<std::string>(lines.begin() + 2990, lines.end())));
        EXPECT_FALSE(range["has_more"]);

        // The whole file downloads as it is on disk.
        auto whole = api("GET", "/api/debug/file?" + query(name, "debug-probe/b.bin"));
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.body, std::string(777, 'b'));
        EXPECT_NE(whole.headers.find("content-disposition: attachment; filename=\"b.bin\""),
                  std::string::npos);
    }
    // The engine's own run folder shows in the share root.
    auto share = apiData("GET", "/api/debug/list?root=share");
    bool runFolderListed = false;
    for (const auto& e : share["entries"])
        runFolderListed |= e["name"] == layout_->runId().value_or("?") && e["type"] == "dir";
    EXPECT_TRUE(runFolderListed);
}

TEST_F(ControlAPIDebugFilesTest, RangedDownloadsReassembleTheFile) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path folder = rootFolder("tmp");
    std::string bytes(3 * 1048576 + 12345, '\0');
    sockettest::ByteStream(7).fill(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    std::ofstream(folder / "blob.bin", std::ios::binary) << bytes;
    const std::string target = "/api/debug/file?" + query("tmp", "blob.bin");

    std::string joined;
    const uint64_t step = 1000000;
    for (uint64_t start = 0; start < bytes.size(); start += step) {
        auto [status, part] =
            rangedDownload(target, std::to_string(start) + "-" + std::to_string(start + step - 1));
        EXPECT_EQ(status, 206);
        joined += part;
    }
    EXPECT_EQ(sha256Of(joined), sha256Of(bytes));
    auto [suffixStatus, suffix] = rangedDownload(target, "-100");
    EXPECT_EQ(suffixStatus, 206);
    EXPECT_EQ(suffix, bytes.substr(bytes.size() - 100));

    auto outside = api("GET", target, std::nullopt, std::string("session"),
                       {"Range: bytes=" + std::to_string(bytes.size()) + "-"});
    EXPECT_EQ(outside.status, 416);
    EXPECT_NE(outside.headers.find("content-range: bytes */" + std::to_string(bytes.size())),
              std::string::npos);
    EXPECT_EQ(outside.envelope["error"]["code"], "range_not_satisfiable");

    // Larger than the limit: refused whole, served in a range cut to it.
    const fs::path sparse = folder / "sparse.bin";
    ASSERT_EQ(sockettest::runProgram({"truncate", "-s", "200M", sparse.string()}), 0);
    auto refused = api("GET", "/api/debug/file?" + query("tmp", "sparse.bin"));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.envelope["error"]["code"], "payload_too_large");
    EXPECT_NE(refused.headers.find("x-content-length: 209715200"), std::string::npos);
    auto [cutStatus, cut] = rangedDownload("/api/debug/file?" + query("tmp", "sparse.bin"), "100-");
    EXPECT_EQ(cutStatus, 206);
    EXPECT_EQ(cut.size(), 134217728u);
}

TEST_F(ControlAPIDebugFilesTest, HostilePathsThroughTheRoute) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path content = rootFolder("content");
    std::ofstream(content / "plain.txt") << "plain\n";
    fs::create_symlink("/etc/hostname", content / "escape");
    ASSERT_TRUE(layout_->tailscaleCredentialFolder());
    std::ofstream(fs::path(*layout_->tailscaleCredentialFolder()) / "tailscaled.state") << "k";
    ASSERT_TRUE(fs::exists(*layout_->controlTokenPath()) || !token_.empty());
    if (!fs::exists(*layout_->controlTokenPath()))
        std::ofstream(*layout_->controlTokenPath()) << token_;

    struct Case {
        std::string target;
        int64_t status;
        std::string message;
    } cases[] = {
        {"/api/debug/file?root=content&path=..%2F..%2Fetc%2Fpasswd", 400, "path escapes root"},
        {"/api/debug/file?root=content&path=%2e%2e/%2e%2e/etc/passwd", 400, "path escapes root"},
        {"/api/debug/log?root=content&path=%2E%2E", 400, "path escapes root"},
        {"/api/debug/file?root=content&path=%252e%252e%252fetc%252fpasswd", 404, "file not found"},
        {"/api/debug/list?root=content&path=%252e%252e", 404, "path not found"},
        {"/api/debug/file?root=content&path=%2Fetc%2Fpasswd", 400, "invalid path"},
        {"/api/debug/file?root=content&path=plain.txt%00", 400, "invalid path"},
        {"/api/debug/file?root=content&path=..%5C..%5Cetc%5Cpasswd", 404, "file not found"},
        {"/api/debug/file?root=content&path=escape", 400, "path contains a symbolic link"},
        {"/api/debug/file?root=content&path=tailscale%2Ftailscaled.state", 400,
         "access to sensitive credential folder is denied"},
        {"/api/debug/log?root=share&path=control-token", 400,
         "access to sensitive credential folder is denied"},
        {"/api/debug/file?root=share&path=control-token", 400,
         "access to sensitive credential folder is denied"},
        {"/api/debug/file?root=%2Fetc&path=passwd", 400, "unknown or unconfigured root"},
        {"/api/debug/..%2F..%2Fstatus", 404, "debug route not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto answer = api("GET", c.target);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.envelope["error"]["message"], c.message) << answer.body;
        EXPECT_EQ(answer.body.find(token_), std::string::npos);
    }
    auto listing = apiData("GET", "/api/debug/list?root=content&path=tailscale");
    EXPECT_TRUE(listing["sensitive"]);
    EXPECT_TRUE(listing["entries"].empty());
}

TEST_F(ControlAPIDebugFilesTest, ConsoleOffClosesTheDebugRoutes) {
    ASSERT_NO_FATAL_FAILURE(start("http-api-web-dashboard = false\n"));
    std::ofstream(rootFolder("tmp") / "x.log") << "x\n";
    for (const char* target :
         {"/api/debug/roots", "/api/debug/list?root=tmp", "/api/debug/log?root=tmp&path=x.log",
          "/api/debug/file?root=tmp&path=x.log", "/api/debug/other"}) {
        SCOPED_TRACE(target);
        auto answer = api("GET", target);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.envelope["error"]["message"], "Web Console disabled");
    }
}
