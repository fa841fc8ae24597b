#include "QVPath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QVLogManager.h"
#include "QVTimerManager.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnavailable = "Configuration path unavailable";
constexpr const char* kContentWarning =
    "Content folder not configured; call configContentPath: first";
constexpr const char* kTmpWarning = "TMP folder not configured; call configTmpPath: first";
constexpr const char* kShareWarning =
    "Share folder not configured; call configShareParentPath: first";

struct Line {
    std::string level;
    std::string section;
    std::string message;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "[" << l.level << "][" << l.section << "] " << l.message;
}

// Reports are written as one warning plus, when there is a path, the path at
// developer level.
std::vector<Line> problem(const std::string& text, const std::string& path) {
    return {{"WRN", "Configuration", kUnavailable}, {"DVR", "Configuration", text + ": " + path}};
}

Line rootWarning(const char* text) { return {"WRN", "", text}; }

class QVPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/qvpath-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
        // Let every level through to the ring of recent entries while
        // keeping the console quiet (an empty section mask prints nothing).
        auto& lm = QVLogManager::sharedInstance();
        savedLevel_ = lm.currentNSLogLevel();
        savedSection_ = lm.currentNSLogSection();
        lm.setNSLogLevel(QVLogLevelTuning);
        lm.setNSLogSection(0);
        mark();
    }
    void TearDown() override {
        auto& lm = QVLogManager::sharedInstance();
        lm.setNSLogLevel(savedLevel_);
        lm.setNSLogSection(savedSection_);
        QVPath::setBundleResourceFolderForTesting(std::nullopt);
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    void mark() {
        auto entries = QVLogManager::sharedInstance().recentLogEntries();
        mark_ = entries.empty() ? 0 : entries.back().timestamp;
    }
    // Log lines since the last mark; sets a new mark.
    std::vector<Line> lines() {
        std::vector<Line> out;
        for (const auto& e : QVLogManager::sharedInstance().recentLogEntries()) {
            if (e.timestamp > mark_) out.push_back({e.level, e.section, e.message});
        }
        mark();
        return out;
    }

    std::string dir(const std::string& name) {
        fs::create_directories(root_ / name);
        return (root_ / name).string();
    }
    std::string file(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path.string();
    }

    // A layout with every root configured under the temporary folder.
    QVPath configured() {
        QVPath p("run12345");
        p.configContentPath(dir("Content"));
        p.configTmpPath((root_ / "Tmp").string());
        p.configShareParentPath((root_ / "Share").string());
        return p;
    }

    fs::path root_;
    double mark_ = 0;
    int64_t savedLevel_ = 0;
    int64_t savedSection_ = 0;
};

TEST_F(QVPathTest, FullyConfiguredLayout) {
    QVPath p = configured();
    const fs::path runFolder = root_ / "Share" / "run12345";
    EXPECT_EQ(p.runId(), "run12345");
    EXPECT_EQ(p.contentPath(), root_ / "Content");
    EXPECT_EQ(p.tmpPath(), root_ / "Tmp");
    EXPECT_EQ(p.sharePath(), runFolder);
    EXPECT_EQ(p.shareParentPath(), root_ / "Share");
    EXPECT_TRUE(fs::is_directory(root_ / "Tmp"));
    EXPECT_TRUE(fs::is_directory(runFolder));

    EXPECT_EQ(p.MitMFolderPath(), (root_ / "Tmp" / "MitM").string());
    EXPECT_EQ(p.iconFolder(), (root_ / "Tmp" / "ICON").string());
    EXPECT_EQ(p.ruleSetFolder(), (root_ / "Tmp" / "rule_sets").string());
    EXPECT_EQ(p.dumpDataFolder(), (runFolder / "DUMP").string());
    for (const char* made : {"Tmp/MitM", "Tmp/ICON", "Tmp/rule_sets", "Share/run12345/DUMP"}) {
        EXPECT_TRUE(fs::is_directory(root_ / made)) << made;
    }

    std::string start = QVTimerManager::sharedInstance().startTimeString();
    EXPECT_EQ(p.logPath(), (runFolder / (start + ".log")).string());
    EXPECT_EQ(p.tunnelDBPath(), (runFolder / "tunnel.db").string());
    EXPECT_EQ(p.communicationPath(), (root_ / "Tmp" / "db.connect").string());
    EXPECT_EQ(p.controlTokenPath(), (root_ / "Share" / "control-token").string());
    EXPECT_EQ(p.runMarkerPath(), (root_ / "Share" / "last-run.json").string());
    // Files are only named, never made.
    for (const char* named :
         {"Share/run12345/tunnel.db", "Tmp/db.connect", "Share/control-token"}) {
        EXPECT_FALSE(fs::exists(root_ / named)) << named;
    }
    EXPECT_EQ(p.tailscaleCredentialFolderURL(), root_ / "Content" / "tailscale");

    EXPECT_EQ(p.debugRootURLForName("share"), root_ / "Share");
    EXPECT_EQ(p.debugRootURLForName("tmp"), root_ / "Tmp");
    EXPECT_EQ(p.debugRootURLForName("content"), root_ / "Content");
    EXPECT_EQ(p.debugRootURLForName("Share"), std::nullopt);
    EXPECT_EQ(p.debugRootURLForName(""), std::nullopt);

    EXPECT_EQ(lines(), std::vector<Line>{});
}

TEST_F(QVPathTest, ContentRootMustBeAnExistingFolder) {
    QVPath p("r");
    std::string missing = (root_ / "nope").string();
    p.configContentPath(missing);
    EXPECT_EQ(p.contentPath(), std::nullopt);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(lines(), problem("Content folder does not exist", missing));

    std::string aFile = file(root_ / "content-file");
    p.configContentPath(aFile);
    EXPECT_EQ(p.contentPath(), std::nullopt);
    EXPECT_EQ(lines(), problem("Content path exists as a file, not a directory", aFile));

    // Without a path to show, only the warning is written.
    p.configContentPath("");
    EXPECT_EQ(lines(), (std::vector<Line>{{"WRN", "Configuration", kUnavailable}}));
}

TEST_F(QVPathTest, TmpRootIsCreatedUnlessSomethingElseIsThere) {
    QVPath p("r");
    std::string aFile = file(root_ / "tmp-file");
    p.configTmpPath(aFile);
    EXPECT_EQ(p.tmpPath(), std::nullopt);
    EXPECT_EQ(lines(), problem("TMP path exists as a file, not a directory", aFile));

    std::string underFile = aFile + "/deeper";
    p.configTmpPath(underFile);
    EXPECT_EQ(p.tmpPath(), std::nullopt);
    EXPECT_EQ(lines(), problem("TMP folder creation failed", underFile));

    std::string nested = (root_ / "a" / "b" / "Tmp").string();
    p.configTmpPath(nested);
    EXPECT_EQ(p.tmpPath(), fs::path(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(lines(), std::vector<Line>{});
}

TEST_F(QVPathTest, ShareRootNeedsARunIdentifier) {
    for (std::optional<std::string> runId :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        QVPath p(runId);
        p.configShareParentPath((root_ / "Share").string());
        EXPECT_EQ(p.sharePath(), std::nullopt);
        EXPECT_EQ(p.shareParentPath(), std::nullopt);
        EXPECT_EQ(
            lines(),
            (std::vector<Line>{rootWarning("Share folder cannot be configured: runId is nil")}));
        EXPECT_EQ(p.logPath(), std::nullopt);
        EXPECT_EQ(p.controlTokenPath(), std::nullopt);
        EXPECT_EQ(p.runMarkerPath(), std::nullopt);
        EXPECT_EQ(p.dumpDataFolder(), std::nullopt);
        EXPECT_EQ(lines(), std::vector<Line>(4, rootWarning(kShareWarning)));
    }
}

TEST_F(QVPathTest, ShareRunFolderProblems) {
    QVPath p("run");
    std::string runFile = file(root_ / "S1" / "run");
    p.configShareParentPath((root_ / "S1").string());
    EXPECT_EQ(lines(), problem("Share path exists as a file, not a directory", runFile));

    std::string blocker = file(root_ / "S2");
    p.configShareParentPath(blocker);
    EXPECT_EQ(lines(), problem("Share folder creation failed", blocker + "/run"));
    EXPECT_EQ(p.sharePath(), std::nullopt);
    EXPECT_EQ(p.shareParentPath(), std::nullopt);

    // An existing run folder is taken as it is.
    dir("S3/run");
    p.configShareParentPath((root_ / "S3").string());
    EXPECT_EQ(p.sharePath(), root_ / "S3" / "run");
    EXPECT_EQ(lines(), std::vector<Line>{});
}

TEST_F(QVPathTest, FoldersMadeOnDemand) {
    struct Case {
        const char* name;
        std::optional<std::string> (QVPath::*op)() const;
        fs::path relative;
        const char* existsAsFile;
    };
    const Case cases[] = {
        {"MitM", &QVPath::MitMFolderPath, "Tmp/MitM",
         "MitM path exists as a file, not a directory"},
        {"ICON", &QVPath::iconFolder, "Tmp/ICON", "ICON path exists as a file, not a directory"},
        {"rule sets", &QVPath::ruleSetFolder, "Tmp/rule_sets",
         "Rule-Set path exists as a file, not a directory"},
        {"dump", &QVPath::dumpDataFolder, "Share/run12345/DUMP",
         "Dump path exists as a file, not a directory"},
    };
    QVPath p = configured();
    lines();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root_ / c.relative;
        // A file in its place answers nothing, on every call.
        file(folder);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ((p.*c.op)(), std::nullopt);
            EXPECT_EQ(lines(), problem(c.existsAsFile, folder.string()));
        }
        fs::remove(folder);
        EXPECT_EQ((p.*c.op)(), folder.string());
        EXPECT_TRUE(fs::is_directory(folder));
        // A folder deleted during the run comes back at the next call.
        fs::remove_all(folder);
        EXPECT_EQ((p.*c.op)(), folder.string());
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(lines(), std::vector<Line>{});
    }
}

TEST_F(QVPathTest, FolderCreationFailure) {
    // A dangling link is neither a folder nor a file, and nothing can be made
    // in its place, whatever the permissions of the test.
    QVPath p = configured();
    const fs::path icon = root_ / "Tmp" / "ICON";
    fs::create_symlink(root_ / "nowhere", icon);
    lines();
    EXPECT_EQ(p.iconFolder(), std::nullopt);
    EXPECT_EQ(lines(), problem("ICON folder creation failed", icon.string()));

    const fs::path credentials = root_ / "Content" / "tailscale";
    fs::create_symlink(root_ / "nowhere", credentials);
    EXPECT_EQ(p.tailscaleCredentialFolder(), std::nullopt);
    EXPECT_EQ(lines(),
              problem("Tailscale credential folder creation failed", credentials.string()));

    const fs::path tmp = root_ / "dangling-tmp";
    fs::create_symlink(root_ / "nowhere", tmp);
    QVPath q("r");
    q.configTmpPath(tmp.string());
    EXPECT_EQ(q.tmpPath(), std::nullopt);
    EXPECT_EQ(lines(), problem("TMP folder creation failed", tmp.string()));
}

TEST_F(QVPathTest, FilesAreNamedNotMade) {
    struct Case {
        const char* name;
        std::optional<std::string> (QVPath::*op)() const;
        const char* existsAsFolder;
    };
    const Case cases[] = {
        {"log", &QVPath::logPath, "Log path exists as a directory, not a file"},
        {"tunnel db", &QVPath::tunnelDBPath, "Tunnel DB path exists as a directory, not a file"},
        {"socket", &QVPath::communicationPath,
         "Communication socket path exists as a directory, not a file"},
        {"ssh known hosts", &QVPath::sshKnownHostsPath,
         "SSH known-hosts path exists as a directory, not a file"},
    };
    QVPath p = configured();
    lines();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = (p.*c.op)();
        ASSERT_TRUE(path.has_value());
        EXPECT_FALSE(fs::exists(*path));
        file(*path);
        EXPECT_EQ((p.*c.op)(), path);
        fs::remove(*path);
        fs::create_directories(*path);
        EXPECT_EQ((p.*c.op)(), std::nullopt);
        EXPECT_EQ(lines(), problem(c.existsAsFolder, *path));
    }
}

TEST_F(QVPathTest, MissingRootsAreReportedPerCall) {
    QVPath p("r");
    EXPECT_EQ(p.MitMFolderPath(), std::nullopt);
    EXPECT_EQ(p.communicationPath(), std::nullopt);
    EXPECT_EQ(p.tunnelDBPath(), std::nullopt);
    EXPECT_EQ(p._contentDatabaseNamed("GeoLite2-Country", false), std::nullopt);
    EXPECT_EQ(lines(),
              (std::vector<Line>{rootWarning(kTmpWarning), rootWarning(kTmpWarning),
                                 rootWarning(kShareWarning), rootWarning(kContentWarning)}));
    EXPECT_EQ(p._contentDatabaseNamed("GeoLite2-Country", true), std::nullopt);
    EXPECT_EQ(p.debugRootURLForName("tmp"), std::nullopt);
    EXPECT_EQ(lines(), std::vector<Line>{});
}

TEST_F(QVPathTest, ContentDatabases) {
    QVPath p("r");
    p.configContentPath(dir("Content"));
    const fs::path db = root_ / "Content" / "GeoLite2-ASN.mmdb";

    EXPECT_EQ(p._contentDatabaseNamed("GeoLite2-ASN", true), std::nullopt);
    EXPECT_EQ(lines(), std::vector<Line>{});
    EXPECT_EQ(p._contentDatabaseNamed("GeoLite2-ASN", false), std::nullopt);
    EXPECT_EQ(lines(), problem("MaxMind database not found", db.string()));

    fs::create_directories(db);
    EXPECT_EQ(p._contentDatabaseNamed("GeoLite2-ASN", true), std::nullopt);
    EXPECT_EQ(lines(),
              problem("MaxMind database path exists as a directory, not a file", db.string()));

    fs::remove(db);
    file(db);
    EXPECT_EQ(p._contentDatabaseNamed("GeoLite2-ASN", false), db.string());
    EXPECT_EQ(p.IPASNPath(), db.string());
    EXPECT_EQ(lines(), std::vector<Line>{});
}

TEST_F(QVPathTest, ShippedDatabasesUnlessTheContentRootHasOne) {
    const fs::path bundle = root_ / "bundle";
    QVPath::setBundleResourceFolderForTesting(bundle);
    file(bundle / "GeoLite2-Country.mmdb");

    QVPath p("r");
    p.configContentPath((root_ / "missing").string());
    lines();
    // No content root: quietly the shipped copy, or nothing.
    EXPECT_EQ(p.GEOIPPath(), (bundle / "GeoLite2-Country.mmdb").string());
    EXPECT_EQ(p.IPASNPath(), std::nullopt);
    EXPECT_EQ(lines(), std::vector<Line>{});

    p.configContentPath(dir("Content"));
    EXPECT_EQ(p.GEOIPPath(), (bundle / "GeoLite2-Country.mmdb").string());
    std::string own = file(root_ / "Content" / "GeoLite2-Country.mmdb");
    EXPECT_EQ(p.GEOIPPath(), own);
    EXPECT_EQ(lines(), std::vector<Line>{});
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST_F(QVPathTest, TailscaleFolderFallsBackToTheRunFolder) {
    QVPath p("run");
    p.setSharePath(root_ / "Share" / "run");
    const fs::path folder = root_ / "Share" / "run" / "tailscale";
    EXPECT_EQ(p.tailscaleCredentialFolder(), folder.string());
    EXPECT_EQ(lines(), problem("Tailscale credentials falling back to the per-run share folder "
                               "\xE2\x80\x94 nodes will not persist across restarts",
                               (root_ / "Share" / "run").string()));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    // The parents made on the way are owner-only too.
    EXPECT_EQ(modeOf(root_ / "Share"), 0700u);
}

TEST_F(QVPathTest, SSHKnownHostsLastBeyondTheRun) {
    QVPath p("run");
    EXPECT_EQ(p.sshKnownHostsPath(), std::nullopt);
    EXPECT_EQ(lines(), std::vector<Line>{rootWarning(kShareWarning)});
    p.configShareParentPath((root_ / "Share").string());
    EXPECT_EQ(p.sshKnownHostsPath(), (root_ / "Share" / "ssh_known_hosts").string());
    p.configContentPath(dir("Content"));
    EXPECT_EQ(p.sshKnownHostsPath(), (root_ / "Content" / "ssh_known_hosts").string());
    EXPECT_FALSE(fs::exists(root_ / "Content" / "ssh_known_hosts"));
    EXPECT_EQ(lines(), std::vector<Line>{});
}

TEST_F(QVPathTest, TailscaleFolderRoots) {
    QVPath p("run");
    EXPECT_EQ(p.tailscaleCredentialFolderURL(), std::nullopt);
    EXPECT_EQ(p.tailscaleCredentialFolder(), std::nullopt);
    EXPECT_EQ(lines(), std::vector<Line>{rootWarning(kShareWarning)});

    p.configShareParentPath((root_ / "Share").string());
    EXPECT_EQ(p.tailscaleCredentialFolderURL(), root_ / "Share" / "tailscale");
    p.configContentPath(dir("Content"));
    EXPECT_EQ(p.tailscaleCredentialFolderURL(), root_ / "Content" / "tailscale");

    // An existing folder is tightened to owner-only.
    const fs::path folder = root_ / "Content" / "tailscale";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(p.tailscaleCredentialFolder(), folder.string());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(lines(), std::vector<Line>{});

    fs::remove(folder);
    file(folder);
    EXPECT_EQ(p.tailscaleCredentialFolder(), std::nullopt);
    EXPECT_EQ(lines(), problem("Tailscale credential path exists as a file, not a directory",
                               folder.string()));
}

}  // namespace
