#include "QVControlServiceDebugFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QVControlHTTPServer.h"
#include "QVControlServiceStatus.h"
#include "QVHTTPHeader.h"
#include "QVPath.h"

using nlohmann::json;
namespace D = QVControlServiceDebugFiles;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> textsOf(const json& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.get<std::string>());
    return out;
}

// Three roots under a fresh folder, installed as the run's folder layout.
class DebugFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-debugfiles-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        base_ = pattern;
        for (const char* name : {"share", "tmp", "content"}) fs::create_directory(base_ / name);
        outside_ = base_ / "outside.txt";
        writeFile(outside_, "outside secret\n");
        auto layout = std::make_shared<QVPath>(std::string("run-1"));
        layout->setShareParentPath(base_ / "share");
        layout->setSharePath(base_ / "share" / "run-1");
        layout->setTmpPath(base_ / "tmp");
        layout->setContentPath(base_ / "content");
        layout_ = layout;
        QVControlStatusSource source;
        source.globalPath = [layout] { return layout; };
        QVControlServiceStatus::installSource(std::move(source));
    }
    void TearDown() override {
        QVControlServiceStatus::installSource({});
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }
    fs::path root(const char* name) const { return base_ / name; }
    std::string content(const std::string& relative, const std::string& bytes) {
        fs::path path = root("content") / relative;
        fs::create_directories(path.parent_path());
        writeFile(path, bytes);
        return path.string();
    }

    fs::path base_;
    fs::path outside_;
    std::shared_ptr<QVPath> layout_;
};

// The code and message of an operation's refusal; {0, ""} on success.
std::pair<int64_t, std::string> refusal(const std::optional<json>& value, const QVError& error) {
    if (value) return {0, ""};
    return {error.code, error.message};
}

}  // namespace

// ---- Byte ranges and file names ----------------------------------------------------------

TEST(QVControlDebugRanges, HeaderTable) {
    using R = QVControlHTTPServer::DebugByteRange;
    struct Case {
        std::optional<std::string> header;
        uint64_t size;
        R::Outcome outcome;
        uint64_t start, length;
    } cases[] = {
        {std::nullopt, 10, R::None, 0, 0},
        {"", 10, R::None, 0, 0},
        {"bytes=0-", 10, R::Range, 0, 10},
        {"bytes=0-9", 10, R::Range, 0, 10},
        {"bytes=2-4", 10, R::Range, 2, 3},
        {"bytes=2-400", 10, R::Range, 2, 8},
        {"bytes=5-2", 10, R::None, 0, 0},
        {"bytes=-3", 10, R::Range, 7, 3},
        {"bytes=-30", 10, R::Range, 0, 10},
        {"bytes=-0", 10, R::Unsatisfiable, 0, 0},
        {"bytes=10-", 10, R::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 10, R::Unsatisfiable, 0, 0},
        {"bytes=0-99999999999999999999999", 10, R::Range, 0, 10},
        {"bytes=-99999999999999999999999", 10, R::Range, 0, 10},
        {"bytes=0-1,4-5", 10, R::None, 0, 0},
        {"BYTES=1-2", 10, R::Range, 1, 2},
        {"  bytes= 3-4  ", 10, R::Range, 3, 2},
        {"items=1-2", 10, R::None, 0, 0},
        {"bytes=", 10, R::None, 0, 0},
        {"bytes=5", 10, R::None, 0, 0},
        {"bytes=-", 10, R::None, 0, 0},
        {"bytes=a-3", 10, R::None, 0, 0},
        {"bytes=1-x", 10, R::None, 0, 0},
        {"bytes=+1-3", 10, R::None, 0, 0},
        {"bytes=-x", 10, R::None, 0, 0},
        {"bytes=0-", 0, R::Unsatisfiable, 0, 0},
        {"bytes=-5", 0, R::Unsatisfiable, 0, 0},
        {"bytes=0-0", 0, R::Unsatisfiable, 0, 0},
        {"bytes=0-", 209715200, R::Range, 0, 209715200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>") + " of " + std::to_string(c.size));
        auto range = QVControlHTTPServer::_debugByteRangeFromHeader(c.header, c.size);
        EXPECT_EQ(range.outcome, c.outcome);
        if (c.outcome == R::Range) {
            EXPECT_EQ(range.start, c.start);
            EXPECT_EQ(range.length, c.length);
        }
    }
}

TEST(QVControlDebugRanges, SafeFileNameTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain.log", "plain.log"},
        {"say \"hi\".txt", "say \\\"hi\\\".txt"},
        {"back\\slash", "back\\\\slash"},
        {"tab\there", "tab_here"},
        {"cr\r\nlf", "cr__lf"},
        {std::string("nul\0x", 5), "nul_x"},
        {"del\x7f", "del_"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        // A quote carrying a combining mark still ends a quoted text.
        {"\"\xCC\x81", "\\\"\xCC\x81"},
        // A control character takes its marks with it.
        {"a\t\xCC\x81z", "a_z"},
        {"bad\xFF\xFEname", "bad__name"},
    };
    for (const auto& [name, safe] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(QVControlHTTPServer::_debugSafeFileName(name), safe);
    }
}

// ---- Resolution and the hostile paths -----------------------------------------------------

TEST_F(DebugFilesTest, ResolutionTable) {
    const std::string contentRoot = root("content").string();
    struct Case {
        std::string root;
        std::optional<std::string> subpath;
        int64_t code;
        std::string result;  // the path, or the message
    } cases[] = {
        {"content", std::nullopt, 0, contentRoot},
        {"content", "", 0, contentRoot},
        {"content", "a/b.txt", 0, contentRoot + "/a/b.txt"},
        {"content", "a//b.txt/", 0, contentRoot + "/a/b.txt"},
        {"content", "missing/deeper/file", 0, contentRoot + "/missing/deeper/file"},
        {"tmp", "x", 0, root("tmp").string() + "/x"},
        {"share", "x", 0, root("share").string() + "/x"},
        {"other", "x", 400, "unknown or unconfigured root"},
        {"Content", "x", 400, "unknown or unconfigured root"},
        {"", "", 400, "unknown or unconfigured root"},
        {"content", "/etc/passwd", 400, "invalid path"},
        {"content", std::string("a\0b", 3), 400, "invalid path"},
        {"content", "..", 400, "path escapes root"},
        {"content", "a/../../outside.txt", 400, "path escapes root"},
        {"content", "a/./b", 400, "path escapes root"},
        {"content", ".", 400, "path escapes root"},
        {"content", "a/..", 400, "path escapes root"},
        // Taken literally: no second decoding and no backslash separators.
        {"content", "%2e%2e/outside.txt", 0, contentRoot + "/%2e%2e/outside.txt"},
        {"content", "..\\outside.txt", 0, contentRoot + "/..\\outside.txt"},
        {"content", "...", 0, contentRoot + "/..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " " + c.subpath.value_or("<none>"));
        QVError error;
        auto resolved = D::_debugResolvedURLForRoot(c.root, c.subpath, &error);
        if (c.code == 0) {
            ASSERT_TRUE(resolved) << error.message;
            EXPECT_EQ(*resolved, c.result);
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(error.message, c.result);
            EXPECT_EQ(error.domain, QVControlErrorDomain);
        }
    }
}

TEST_F(DebugFilesTest, RootsFollowTheLayout) {
    auto roots = D::debugRoots();
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0], (json{{"name", "share"}, {"label", "Share"}, {"available", true}}));
    EXPECT_EQ(roots[1]["name"], "tmp");
    EXPECT_EQ(roots[2]["label"], "Content");
    layout_->setTmpPath(std::nullopt);
    EXPECT_FALSE(D::debugRoots()[1]["available"]);
    QVError error;
    EXPECT_FALSE(D::debugListDirectoryWithRoot("tmp", "", &error));
    EXPECT_EQ(error.message, "unknown or unconfigured root");
    QVControlServiceStatus::installSource({});
    for (const auto& entry : D::debugRoots()) EXPECT_FALSE(entry["available"]);
}

TEST_F(DebugFilesTest, HostilePathsAreRefused) {
    content("plain.txt", "fine\n");
    content("dir/inner.txt", "inner\n");
    fs::create_symlink(outside_, root("content") / "escape.txt");
    fs::create_symlink(root("content") / "plain.txt", root("content") / "inside.txt");
    fs::create_directory_symlink(base_, root("content") / "updir");
    fs::create_directory_symlink(root("content") / "dir", root("content") / "dirlink");
    fs::create_symlink("/proc/self/mem", root("content") / "mem");
    ASSERT_EQ(mkfifo((root("content") / "fifo").c_str(), 0600), 0);
    content("tailscale/tailscaled.state", "node key\n");
    content("nested/TailScale/key", "node key\n");
    writeFile(root("share") / "control-token", "token\n");

    enum Op { List, Meta, Log };
    struct Case {
        Op op;
        std::string root;
        std::string subpath;
        int64_t code;
        std::string message;
    } cases[] = {
        {Meta, "content", "../outside.txt", 400, "path escapes root"},
        {Log, "content", "dir/../../outside.txt", 400, "path escapes root"},
        {List, "content", "..", 400, "path escapes root"},
        {Meta, "content", outside_.string(), 400, "invalid path"},
        {Log, "content", "/proc/self/mem", 400, "invalid path"},
        {Meta, "content", std::string("plain.txt\0/x", 12), 400, "invalid path"},
        {Meta, "content", "..\\outside.txt", 404, "file not found"},
        {Meta, "content", "escape.txt", 400, "path contains a symbolic link"},
        {Log, "content", "escape.txt", 400, "path contains a symbolic link"},
        {Meta, "content", "inside.txt", 400, "path contains a symbolic link"},
        {Meta, "content", "updir/outside.txt", 400, "path contains a symbolic link"},
        {List, "content", "updir", 400, "path contains a symbolic link"},
        {Log, "content", "dirlink/inner.txt", 400, "path contains a symbolic link"},
        {Log, "content", "mem", 400, "path contains a symbolic link"},
        {Meta, "content", "fifo", 400, "path is not a regular file"},
        {Log, "content", "fifo", 404, "log file not found"},
        {List, "content", "fifo", 400, "path is not a directory"},
        {Meta, "content", "dir", 400, "path is not a regular file"},
        {Log, "content", "dir", 404, "log file not found"},
        {Meta, "content", "plain.txt/x", 400, "path could not be inspected"},
        {Meta, "content", "tailscale/tailscaled.state", 400,
         "access to sensitive credential folder is denied"},
        {Log, "content", "tailscale/tailscaled.state", 400,
         "access to sensitive credential folder is denied"},
        {Meta, "content", "tailscale", 400, "access to sensitive credential folder is denied"},
        {Log, "content", "nested/TailScale/key", 400,
         "access to sensitive credential folder is denied"},
        {Meta, "share", "control-token", 400, "access to sensitive credential folder is denied"},
        {Log, "share", "control-token", 400, "access to sensitive credential folder is denied"},
        {Meta, "content", "missing.txt", 404, "file not found"},
        {Log, "content", "missing.txt", 404, "log file not found"},
        {List, "content", "missing", 404, "path not found"},
        {Meta, "nowhere", "plain.txt", 400, "unknown or unconfigured root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.op)) + " " + c.root + " " + c.subpath);
        QVError error;
        std::optional<json> value;
        if (c.op == List) value = D::debugListDirectoryWithRoot(c.root, c.subpath, &error);
        if (c.op == Meta) value = D::debugFileMetadataWithRoot(c.root, c.subpath, &error);
        if (c.op == Log) value = D::debugReadLogWithRoot(c.root, c.subpath, "head", 0, 10, &error);
        EXPECT_EQ(refusal(value, error), std::make_pair(c.code, c.message));
    }

    // In their folders' listings, the token file and the credential folders
    // are marked; other entries are not.
    auto sensitiveEntries = [](const json& listing) {
        std::map<std::string, bool> marks;
        for (const auto& entry : listing["entries"]) marks[entry["name"]] = entry["sensitive"];
        return marks;
    };
    auto share = D::debugListDirectoryWithRoot("share", std::nullopt);
    ASSERT_TRUE(share);
    EXPECT_TRUE(sensitiveEntries(*share)["control-token"]);
    auto top = D::debugListDirectoryWithRoot("content", "");
    ASSERT_TRUE(top);
    EXPECT_TRUE(sensitiveEntries(*top)["tailscale"]);
    EXPECT_FALSE(sensitiveEntries(*top)["plain.txt"]);
    auto nested = D::debugListDirectoryWithRoot("content", "nested");
    ASSERT_TRUE(nested);
    EXPECT_TRUE(sensitiveEntries(*nested)["TailScale"]);

    // Sensitive folders list as sensitive and empty, never as an error.
    for (const char* sensitive : {"tailscale", "nested/TAILSCALE", "nested/TailScale/deeper"}) {
        auto listing = D::debugListDirectoryWithRoot("content", sensitive);
        ASSERT_TRUE(listing) << sensitive;
        EXPECT_TRUE((*listing)["sensitive"]);
        EXPECT_TRUE((*listing)["entries"].empty());
    }
}

// The check passes, then the file is swapped for a link to a file outside
// the root before it is opened: neither the readers nor the file answer
// follow it.
TEST_F(DebugFilesTest, FileSwappedForALinkAfterTheCheckIsNotFollowed) {
    const std::string path = content("swap.log", "inside line\n");
    auto metadata = D::debugFileMetadataWithRoot("content", "swap.log");
    ASSERT_TRUE(metadata);
    EXPECT_EQ((*metadata)["path"], path);

    fs::remove(path);
    fs::create_symlink(outside_, path);
    for (const auto& read :
         {D::_debugReadHeadLines(10, path, D::kReturnBudget, D::kHeadScanBudget),
          D::_debugReadTailLines(10, path, 100, D::kReturnBudget, D::kTailScanBudget),
          D::_debugReadRangeLinesFromOffset(0, 10, path, 100, D::kReturnBudget,
                                            D::kRangeScanBudget)}) {
        EXPECT_TRUE(read["lines"].empty());
        EXPECT_EQ(read["returned_bytes"], 0);
    }
    EXPECT_EQ(D::_debugOpenRegularFile(path), -1);

    auto answer = QVHTTPSessionResponse::initWithFilePath(path, "application/octet-stream");
    auto bytes = answer->getData();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("outside secret"), std::string::npos);

    // A FIFO swapped in is refused at once rather than waited on.
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(D::_debugOpenRegularFile(path), -1);
    EXPECT_TRUE(
        D::_debugReadHeadLines(10, path, D::kReturnBudget, D::kHeadScanBudget)["lines"].empty());
    auto fifoAnswer = QVHTTPSessionResponse::initWithFilePath(path, "application/octet-stream");
    EXPECT_FALSE(fifoAnswer->getData().empty());
}

// A folder on the way is swapped for a link to a folder outside after the
// checks: the readers given the root refuse the file they would open.
TEST_F(DebugFilesTest, FolderSwappedForALinkAfterTheCheckIsCaughtAfterTheOpen) {
    const std::string path = content("logs/run.log", "inside line\n");
    fs::create_directory(base_ / "elsewhere");
    writeFile(base_ / "elsewhere" / "run.log", "outside line\n");
    auto resolved = D::_debugResolvedURLForRoot("content", "logs/run.log");
    ASSERT_TRUE(resolved);
    const std::string root = this->root("content").string();
    EXPECT_EQ(
        D::_debugReadHeadLines(10, *resolved, D::kReturnBudget, D::kHeadScanBudget, root)["lines"],
        (json{"inside line"}));

    fs::rename(this->root("content") / "logs", this->root("content") / "logs.old");
    fs::create_directory_symlink(base_ / "elsewhere", this->root("content") / "logs");
    const json nothing = json::array();
    EXPECT_EQ(
        D::_debugReadHeadLines(10, *resolved, D::kReturnBudget, D::kHeadScanBudget, root)["lines"],
        nothing);
    EXPECT_EQ(D::_debugReadTailLines(10, *resolved, 100, D::kReturnBudget, D::kTailScanBudget,
                                     root)["lines"],
              nothing);
    EXPECT_EQ(D::_debugReadRangeLinesFromOffset(0, 10, *resolved, 100, D::kReturnBudget,
                                                D::kRangeScanBudget, root)["lines"],
              nothing);
    EXPECT_EQ(D::_debugOpenRegularFile(*resolved, root), -1);
    // So does a file answer confined to the root, whole or streamed.
    auto answer = QVHTTPSessionResponse::initWithFilePath(*resolved, "application/octet-stream");
    answer->setFileConfinedToFolder(root);
    auto stream = answer->openFileStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->fd, -1);
    EXPECT_EQ(stream->length, 0u);
    auto bytes = answer->getData();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("outside line"), std::string::npos);
    // Through the operation the link is refused before anything is opened.
    QVError error;
    EXPECT_FALSE(D::debugReadLogWithRoot("content", "logs/run.log", "head", 0, 10, &error));
    EXPECT_EQ(error.message, "path contains a symbolic link");
}

// ---- Listings -------------------------------------------------------------------------------

TEST_F(DebugFilesTest, ListingsSortDirectoriesFirstAndMarkSensitiveNames) {
    content("b.txt", "12345");
    content("A.txt", "1");
    content(".hidden", "");
    content("zdir/x", "");
    content("Adir/x", "");
    content("TailScale/state", "");
    fs::create_symlink(outside_, root("content") / "link");

    auto listing = D::debugListDirectoryWithRoot("content", std::nullopt);
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)["root"], "content");
    EXPECT_EQ((*listing)["path"], "");
    EXPECT_TRUE((*listing)["parent"].is_null());
    EXPECT_FALSE((*listing)["sensitive"]);
    std::vector<std::string> names;
    for (const auto& entry : (*listing)["entries"]) names.push_back(entry["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Adir", "TailScale", "zdir", ".hidden", "A.txt",
                                               "b.txt", "link"}));
    const auto& entries = (*listing)["entries"];
    EXPECT_EQ(entries[0]["type"], "dir");
    EXPECT_TRUE(entries[1]["sensitive"]);
    EXPECT_FALSE(entries[0]["sensitive"]);
    EXPECT_EQ(entries[5]["size"], 5);
    EXPECT_EQ(entries[5]["type"], "file");
    EXPECT_EQ(entries[6]["type"], "file");  // a link is listed, never followed
    const std::string modified = entries[5]["modified"];
    EXPECT_EQ(modified.size(), 20u);
    EXPECT_EQ(modified[10], 'T');
    EXPECT_EQ(modified.back(), 'Z');

    auto inner = D::debugListDirectoryWithRoot("content", "zdir/");
    ASSERT_TRUE(inner);
    EXPECT_EQ((*inner)["parent"], "");
    EXPECT_EQ((*inner)["path"], "zdir/");
    EXPECT_EQ((*inner)["entries"].size(), 1u);
}

TEST(QVControlDebugFiles, ParentSubpathsAndTimestamps) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"a", ""},
        {"a/", ""},
        {"/a/", ""},
        {"a/b", "a"},
        {"a/b/c", "a/b"},
        {"a/b/c/", "a/b"},
        {"a//b", "a"},
        {"/", ""},
    };
    for (const auto& [subpath, parent] : cases) {
        SCOPED_TRACE(subpath.value_or("<none>"));
        EXPECT_EQ(D::_debugParentSubpath(subpath), parent);
    }
    EXPECT_EQ(D::_debugISO8601StringFromDate({0, 0}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(D::_debugISO8601StringFromDate({1700000000, 999999999}), "2023-11-14T22:13:20Z");
}

// ---- Line reads ----------------------------------------------------------------------------

TEST_F(DebugFilesTest, LineReadOptionsAndLineShapes) {
    content("shapes.log", "one\r\ntwo\n\xFF\xFE\nfour\nlast without feed");
    struct Case {
        std::optional<std::string> mode;
        int64_t offset, limit;
        std::vector<std::string> lines;
        bool hasMore;
        std::string effectiveMode;
        int64_t effectiveOffset, effectiveLimit;
    } cases[] = {
        {"head", 0, 0, {"one", "two", "", "four", "last without feed"}, false, "head", 0, 500},
        {"HEAD", 7, 2, {"one", "two"}, true, "head", 0, 2},
        {std::nullopt, 3, 2, {"four", "last without feed"}, false, "tail", 0, 2},
        {"sideways",
         0,
         5000,
         {"one", "two", "", "four", "last without feed"},
         false,
         "tail",
         0,
         2000},
        {"range", 1, 2, {"two", ""}, true, "range", 1, 2},
        {"Range", -4, 1, {"one"}, true, "range", 0, 1},
        {"range", 4, 10, {"last without feed"}, false, "range", 4, 10},
        {"range", 5, 10, {}, false, "range", 5, 10},
        {"range", 50, 10, {}, false, "range", 50, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.value_or("<none>") + " " + std::to_string(c.offset) + " " +
                     std::to_string(c.limit));
        auto read = D::debugReadLogWithRoot("content", "shapes.log", c.mode, c.offset, c.limit);
        ASSERT_TRUE(read);
        EXPECT_EQ(textsOf((*read)["lines"]), c.lines);
        EXPECT_EQ((*read)["has_more"], c.hasMore);
        EXPECT_EQ((*read)["mode"], c.effectiveMode);
        EXPECT_EQ((*read)["offset"], c.effectiveOffset);
        EXPECT_EQ((*read)["limit"], c.effectiveLimit);
        EXPECT_EQ((*read)["total_bytes"], 34);
        uint64_t cost = 0;
        for (const auto& line : c.lines) cost += line.size() + 1;
        EXPECT_EQ((*read)["returned_bytes"], cost);
    }

    content("empty.log", "");
    for (const char* mode : {"head", "tail", "range"}) {
        auto read = D::debugReadLogWithRoot("content", "empty.log", mode, 0, 10);
        ASSERT_TRUE(read);
        EXPECT_TRUE((*read)["lines"].empty());
        EXPECT_FALSE((*read)["has_more"]);
    }
    // A small file with more lines than wanted: the start was reached.
    content("small.log", "1\n2\n3\n4\n");
    auto tail = D::debugReadLogWithRoot("content", "small.log", "tail", 0, 2);
    EXPECT_EQ(textsOf((*tail)["lines"]), (std::vector<std::string>{"3", "4"}));
    EXPECT_FALSE((*tail)["has_more"]);
}

TEST_F(DebugFilesTest, LongLinesAreCutForwardAndWholeBackward) {
    const std::string huge(1048576, 'x');
    content("long.log", "short\n" + huge + "\nafter\n");
    auto head = D::debugReadLogWithRoot("content", "long.log", "head", 0, 10);
    ASSERT_TRUE(head);
    auto lines = textsOf((*head)["lines"]);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], std::string(65536, 'x'));
    EXPECT_EQ(lines[2], "after");
    EXPECT_FALSE((*head)["has_more"]);
    auto range = D::debugReadLogWithRoot("content", "long.log", "range", 1, 1);
    EXPECT_EQ(textsOf((*range)["lines"]), (std::vector<std::string>{std::string(65536, 'x')}));
    EXPECT_TRUE((*range)["has_more"]);

    // Backwards the oldest kept line comes whole; the newer ones give way.
    auto tail = D::debugReadLogWithRoot("content", "long.log", "tail", 0, 2);
    lines = textsOf((*tail)["lines"]);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], huge);
    EXPECT_TRUE((*tail)["has_more"]);
    EXPECT_EQ((*tail)["returned_bytes"], huge.size() + 1);

    // A cut inside a two-byte character keeps the characters before it.
    std::string accents = "a";
    for (int i = 0; i < 40000; ++i) accents += "\xC3\xA9";
    content("accents.log", accents + "\n");
    auto cut = D::debugReadLogWithRoot("content", "accents.log", "head", 0, 1);
    lines = textsOf((*cut)["lines"]);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 65535u);
    EXPECT_EQ(lines[0], accents.substr(0, 65535));
}

// A 70 MiB log: each reader honours the line limit, the return budget and
// its scan budget.
TEST_F(DebugFilesTest, BudgetsOfA70MiBLog) {
    // 14-byte lines "line-NNNNNNNN\n" numbered from 0.
    constexpr uint64_t kLines = 70 * 1048576 / 14 + 1;
    const fs::path path = root("content") / "big.log";
    {
        std::string block;
        FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(out);
        char line[32];
        for (uint64_t i = 0; i < kLines; ++i) {
            std::snprintf(line, sizeof line, "line-%08llu\n", static_cast<unsigned long long>(i));
            block.append(line);
            if (block.size() > 1048576) {
                std::fwrite(block.data(), 1, block.size(), out);
                block.clear();
            }
        }
        std::fwrite(block.data(), 1, block.size(), out);
        std::fclose(out);
    }
    auto lineName = [](uint64_t i) {
        char text[32];
        std::snprintf(text, sizeof text, "line-%08llu", static_cast<unsigned long long>(i));
        return std::string(text);
    };
    ASSERT_GT(fs::file_size(path), 70u * 1048576);

    auto tail = D::debugReadLogWithRoot("content", "big.log", "tail", 0, 5000);
    ASSERT_TRUE(tail);
    EXPECT_EQ((*tail)["lines"].size(), 2000u);
    EXPECT_EQ((*tail)["lines"].back(), lineName(kLines - 1));
    EXPECT_EQ((*tail)["lines"].front(), lineName(kLines - 2000));
    EXPECT_TRUE((*tail)["has_more"]);
    EXPECT_EQ((*tail)["returned_bytes"], 2000 * 14);
    EXPECT_EQ((*tail)["total_bytes"], fs::file_size(path));

    auto head = D::debugReadLogWithRoot("content", "big.log", "head", 0, 2000);
    EXPECT_EQ((*head)["lines"].size(), 2000u);
    EXPECT_EQ((*head)["lines"][1999], lineName(1999));
    EXPECT_TRUE((*head)["has_more"]);

    // Within the range scan budget (64 MiB is 4,793,490 lines of 14 bytes).
    auto range = D::debugReadLogWithRoot("content", "big.log", "range", 4700000, 3);
    EXPECT_EQ(textsOf((*range)["lines"]),
              (std::vector<std::string>{lineName(4700000), lineName(4700001), lineName(4700002)}));
    EXPECT_TRUE((*range)["has_more"]);
    // Beyond it: nothing, and more to come.
    auto far = D::debugReadLogWithRoot("content", "big.log", "range", 4900000, 3);
    EXPECT_TRUE((*far)["lines"].empty());
    EXPECT_TRUE((*far)["has_more"]);

    // The return budget: 1000-byte lines stop at 524 lines (525 would pass
    // 512 KiB).
    {
        std::string wide;
        for (int i = 0; i < 5000; ++i) wide += std::string(999, char('a' + i % 26)) + "\n";
        content("wide.log", wide);
    }
    for (const char* mode : {"head", "tail", "range"}) {
        SCOPED_TRACE(mode);
        auto read = D::debugReadLogWithRoot("content", "wide.log", mode, 10, 2000);
        ASSERT_TRUE(read);
        EXPECT_EQ((*read)["lines"].size(), 524u);
        EXPECT_EQ((*read)["returned_bytes"], 524000);
        EXPECT_TRUE((*read)["has_more"]);
    }

    // Scan budgets over one 70 MiB line: head gives up after 4 MiB without a
    // line, tail returns the last 4 MiB as its one line.
    {
        std::string chunk(1048576, 'y');
        std::ofstream out(root("content") / "oneline.log", std::ios::binary);
        for (int i = 0; i < 70; ++i) out << chunk;
    }
    auto headOfOne = D::debugReadLogWithRoot("content", "oneline.log", "head", 0, 10);
    EXPECT_TRUE((*headOfOne)["lines"].empty());
    EXPECT_TRUE((*headOfOne)["has_more"]);
    auto tailOfOne = D::debugReadLogWithRoot("content", "oneline.log", "tail", 0, 10);
    ASSERT_EQ((*tailOfOne)["lines"].size(), 1u);
    EXPECT_EQ((*tailOfOne)["lines"][0].get<std::string>().size(), D::kTailScanBudget);
    EXPECT_TRUE((*tailOfOne)["has_more"]);
    auto rangeOfOne = D::debugReadLogWithRoot("content", "oneline.log", "range", 0, 10);
    EXPECT_TRUE((*rangeOfOne)["lines"].empty());
    EXPECT_TRUE((*rangeOfOne)["has_more"]);
}

// ---- Downloads, through the route's handler
// ------------------------------------------------------

namespace {

struct Answer {
    int64_t code;
    std::shared_ptr<QVHTTPHeader> head;
    std::string body;
};

Answer answerOf(const QVHTTPSessionResponse::Ptr& response) {
    auto bytes = response->getData();
    std::string text(bytes.begin(), bytes.end());
    auto split = text.find("\r\n\r\n");
    return {response->statusCode(),
            QVHTTPHeader::initWithHeaderString(text.substr(0, split + 4), true),
            text.substr(split + 4)};
}

}  // namespace

TEST_F(DebugFilesTest, FileDownloadAnswers) {
    auto server = QVControlHTTPServer::create();
    content("ten.bin", "0123456789");
    content("empty.bin", "");
    content("say \"hi\"\there.txt", "q");
    auto get = [&](const std::string& path, std::optional<std::string> range,
                   const std::string& key = "Range") {
        QVHTTPHeaders headers;
        if (range) headers[key] = *range;
        return answerOf(server->_handleDebugRoute("/api/debug/file",
                                                  {{"root", "content"}, {"path", path}}, headers));
    };
    struct Case {
        std::string path;
        std::optional<std::string> range;
        int64_t code;
        std::string body;
        std::string contentRange;
    } cases[] = {
        {"ten.bin", std::nullopt, 200, "0123456789", ""},
        {"ten.bin", "bytes=0-", 206, "0123456789", "bytes 0-9/10"},
        {"ten.bin", "bytes=5-2", 200, "0123456789", ""},
        {"ten.bin", "bytes=-3", 206, "789", "bytes 7-9/10"},
        {"ten.bin", "bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"ten.bin", "bytes=0-1,3-4", 200, "0123456789", ""},
        {"ten.bin", "BYTES=1-1", 206, "1", "bytes 1-1/10"},
        {"ten.bin", "pages=1-1", 200, "0123456789", ""},
        {"ten.bin", "bytes=-0", 416, "", "bytes */10"},
        {"ten.bin", "bytes=10-", 416, "", "bytes */10"},
        {"empty.bin", "bytes=0-", 416, "", "bytes */0"},
        {"empty.bin", "bytes=-1", 416, "", "bytes */0"},
        {"empty.bin", std::nullopt, 200, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.range.value_or("<none>"));
        auto a = get(c.path, c.range);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.head->headerForKey("Content-Range").value_or(""), c.contentRange);
        EXPECT_EQ(a.head->headerForKey("Accept-Ranges").value_or(""), "bytes");
        if (c.code == 416) {
            auto envelope = json::parse(a.body);
            EXPECT_EQ(envelope["error"]["code"], "range_not_satisfiable");
            EXPECT_EQ(envelope["error"]["message"],
                      "requested range is outside the " +
                          std::string(c.path == "ten.bin" ? "10" : "0") + "-byte file");
            continue;
        }
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.head->headerForKey("Content-Type").value_or(""), "application/octet-stream");
        EXPECT_EQ(a.head->headerForKey("Content-Disposition").value_or(""),
                  "attachment; filename=\"" + c.path + "\"");
    }
    EXPECT_EQ(get("ten.bin", "bytes=3-3", "range").body, "3");
    EXPECT_EQ(get("say \"hi\"\there.txt", std::nullopt).head->headerForKey("Content-Disposition"),
              "attachment; filename=\"say \\\"hi\\\"_here.txt\"");

    // 200 MiB, sparse: refused whole, cut to the limit in a range.
    const fs::path big = root("content") / "big.bin";
    { std::ofstream touch(big); }
    fs::resize_file(big, 209715200);
    auto whole = get("big.bin", std::nullopt);
    EXPECT_EQ(whole.code, 413);
    EXPECT_EQ(whole.head->headerForKey("X-Content-Length"), "209715200");
    EXPECT_EQ(json::parse(whole.body)["error"]["message"],
              "file is 209715200 bytes; the per-request limit on this platform is 134217728 "
              "bytes \u2014 request it in ranges");
    auto first = get("big.bin", "bytes=0-");
    EXPECT_EQ(first.code, 206);
    EXPECT_EQ(first.head->headerForKey("Content-Range"), "bytes 0-134217727/209715200");
    EXPECT_EQ(first.body.size(), 134217728u);
    // Exactly the limit is served whole.
    fs::resize_file(big, 134217728);
    EXPECT_EQ(get("big.bin", std::nullopt).code, 200);

    // Errors are the debug mapping; other debug paths are unknown.
    struct Refusal {
        std::string path;
        std::map<std::string, std::string> query;
        int64_t code;
        std::string errorCode, message;
    } refusals[] = {
        {"/api/debug/file",
         {{"root", "content"}, {"path", "nope"}},
         404,
         "not_found",
         "file not found"},
        {"/api/debug/file",
         {{"root", "content"}, {"path", "../outside.txt"}},
         400,
         "bad_request",
         "path escapes root"},
        {"/api/debug/list", {{"root", "mars"}}, 400, "bad_request", "unknown or unconfigured root"},
        {"/api/debug/log",
         {{"root", "content"}, {"path", "nope"}},
         404,
         "not_found",
         "log file not found"},
        {"/api/debug/other", {}, 404, "not_found", "debug route not found"},
        {"/api/debug/", {}, 404, "not_found", "debug route not found"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.path);
        auto a = answerOf(server->_handleDebugRoute(r.path, r.query, {}));
        EXPECT_EQ(a.code, r.code);
        auto envelope = json::parse(a.body);
        EXPECT_EQ(envelope["ok"], false);
        EXPECT_EQ(envelope["error"]["code"], r.errorCode);
        EXPECT_EQ(envelope["error"]["message"], r.message);
    }
    EXPECT_EQ(
        answerOf(server->_debugResponseFromError(QVControlService::errorWithCode(413, "big"))).code,
        413);
    EXPECT_EQ(
        answerOf(server->_debugResponseFromError(QVControlService::errorWithCode(504, "t"))).code,
        500);

    // "limit" below 1 falls back to "lines".
    content("five.log", "1\n2\n3\n4\n5\n");
    auto log = answerOf(server->_handleDebugRoute(
        "/api/debug/log",
        {{"root", "content"}, {"path", "five.log"}, {"limit", "0"}, {"lines", "2abc"}}, {}));
    EXPECT_EQ(json::parse(log.body)["data"]["lines"], (json{"4", "5"}));
    auto roots = answerOf(server->_handleDebugRoute("/api/debug/roots", {}, {}));
    EXPECT_EQ(json::parse(roots.body)["data"]["roots"].size(), 3u);
}
