#include "QVLogManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "QVTimerManager.h"

namespace fs = std::filesystem;

namespace {

class Source : public QVLogProtocol {
public:
    Source(int64_t section, std::string id) : section_(section), id_(std::move(id)) {}
    int64_t logSection() const override { return section_; }
    std::string logId() const override { return id_; }

private:
    int64_t section_;
    std::string id_;
};

// A class that answers neither operation.
class Plain : public QVLogProtocol {};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// Captures what is written to standard error while alive.
class StderrCapture {
public:
    StderrCapture() {
        char name[] = "/tmp/qvlog-stderr-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    std::string finish() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
            close(fd_);
            text_ = readFile(path_);
            unlink(path_.c_str());
        }
        return text_;
    }
    ~StderrCapture() { finish(); }

private:
    int fd_ = -1, saved_ = -1;
    std::string path_, text_;
};

class QVLogManagerTest : public ::testing::Test {
protected:
    QVLogManager& lm = QVLogManager::sharedInstance();
    std::string dir;

    void SetUp() override {
        char name[] = "/tmp/qvlog-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir = name;
        lm.cleanup();
        lm.setRotationLimitsForTesting(0, 0);
        lm.setNSLogLevel(QVLogLevelWarning);
        lm.setFileLogLevel(QVLogLevelWarning);
        lm.setLogSection(0);
    }
    void TearDown() override {
        lm.cleanup();
        lm.setRotationLimitsForTesting(0, 0);
        lm.setNSLogLevel(QVLogLevelWarning);
        lm.setFileLogLevel(QVLogLevelWarning);
        lm.setLogSection(0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Console off, file on at `level`.
    std::string useFile(const std::string& name, int64_t level = QVLogLevelVerbose) {
        std::string path = dir + "/" + name;
        lm.setLogPath(path);
        lm.setLogLevel(level);
        return path;
    }
};

const std::string kTime = R"(\[-?\d+\.\d{6}\])";

}  // namespace

TEST_F(QVLogManagerTest, LinesCarryTimeLevelSectionAndIdentityTags) {
    lm.setNSLogLevel(QVLogLevelTuning);
    struct Case {
        std::function<void()> log;
        std::string pattern;
    };
    Source tunnel(QVLogSectionTunnel, "42");
    Source anonymous(QVLogSectionICMP, "");
    Plain plain;
    std::vector<Case> cases = {
        {[&] { lm.QVLogFrom(QVLogSectionTunnel, QVLogLevelInfo, "closed %d", 7); },
         kTime + R"(\[INF\]\[Tunnel\] closed 7)"},
        {[&] { lm.QVLogFromSource(tunnel, QVLogLevelInfo, "closed"); },
         kTime + R"(\[INF\]\[Tunnel\]\[42\] closed)"},
        {[&] { lm.QVLogFromSource(anonymous, QVLogLevelWarning, "no id"); },
         kTime + R"(\[WRN\]\[ICMP\] no id)"},
        {[&] { lm.QVLogFromSource(plain, QVLogLevelFatal, "no section"); },
         kTime + R"(\[FTL\] no section)"},
        {[&] { lm.QVLogFrom(QVLogSectionNone, QVLogLevelTrace, "dev %s", "x"); },
         kTime + R"(\[DVR\] dev x)"},
        {[&] { lm.QVLogFrom(QVLogSectionTool | QVLogSectionDNS, QVLogLevelTuning, "two"); },
         kTime + R"(\[DVG\] two)"},
        {[&] { lm.QVLogFrom(QVLogSectionShadowTLS, QVLogLevelNotify, "%s", "bit 35"); },
         kTime + R"(\[NTF\]\[ShadowTLS\] bit 35)"},
        {[&] { QVLOG(QVLogSectionTLSOS, QVLogLevelVerbose, "via %s", "macro"); },
         kTime + R"(\[VER\]\[TLS-OS\] via macro)"},
        {[&] { QVLOG_SOURCE(tunnel, QVLogLevelInfo, "source macro"); },
         kTime + R"(\[INF\]\[Tunnel\]\[42\] source macro)"},
    };
    for (const auto& c : cases) {
        StderrCapture capture;
        c.log();
        std::string out = capture.finish();
        ASSERT_FALSE(out.empty()) << c.pattern;
        EXPECT_EQ(out.back(), '\n');
        auto got = lines(out);
        ASSERT_EQ(got.size(), 1u) << out;
        EXPECT_TRUE(std::regex_match(got[0], std::regex(c.pattern))) << got[0];
    }
    // A level outside the table prints no level tag.
    lm.setNSLogLevel(99);
    StderrCapture capture;
    lm.QVLogFrom(QVLogSectionDNS, 50, "odd");
    EXPECT_TRUE(std::regex_match(capture.finish(), std::regex(kTime + R"(\[DNS\] odd\n)")));
}

TEST_F(QVLogManagerTest, ConsoleHonoursLevelAndSectionMask) {
    lm.setNSLogLevel(QVLogLevelInfo);
    Plain plain;
    auto emit = [&] {
        StderrCapture capture;
        lm.QVLogFrom(QVLogSectionICMP, QVLogLevelInfo, "icmp");
        lm.QVLogFrom(QVLogSectionDNS, QVLogLevelInfo, "dns");
        lm.QVLogFromSource(plain, QVLogLevelInfo, "plain");
        lm.QVLogFrom(QVLogSectionDNS, QVLogLevelVerbose, "too detailed");
        lm.QVNSLogFrom(QVLogSectionDNS, QVLogLevelNone, "never at level none");
        std::string out = capture.finish();
        std::vector<std::string> messages;
        for (const auto& line : lines(out)) messages.push_back(line.substr(line.rfind(' ') + 1));
        return messages;
    };
    lm.setNSLogSection(0);
    EXPECT_EQ(emit(), (std::vector<std::string>{"icmp", "dns", "plain"}));
    lm.setNSLogSection(QVLogSectionICMP);
    EXPECT_EQ(emit(), (std::vector<std::string>{"icmp", "plain"}));
    lm.setNSLogSection(-1);
    EXPECT_TRUE(emit().empty());
    EXPECT_EQ(lm.currentNSLogSection(), -1);
}

TEST_F(QVLogManagerTest, PreCheckLooksAtLevelsOnly) {
    lm.setLogLevel(QVLogLevelVerbose);  // console none, file verbose, no path yet
    EXPECT_EQ(lm.currentNSLogLevel(), QVLogLevelNone);
    EXPECT_EQ(lm.currentLogLevel(), QVLogLevelVerbose);
    size_t ringBefore = lm.recentLogEntries().size();
    for (int64_t level = 1; level <= 7; ++level) {
        EXPECT_FALSE(lm.checkLogSection(QVLogSectionDNS, level)) << level;
        bool formatted = false;
        auto touch = [&] {
            formatted = true;
            return "x";
        };
        QVLOG(QVLogSectionDNS, level, "%s", touch());
        EXPECT_FALSE(formatted);
    }
    EXPECT_EQ(lm.recentLogEntries().size(), ringBefore);

    useFile("pre.log", QVLogLevelInfo);
    EXPECT_TRUE(lm.checkLogSection(QVLogSectionDNS, QVLogLevelInfo));
    EXPECT_FALSE(lm.checkLogSection(QVLogSectionDNS, QVLogLevelVerbose));
    // The file mask does not matter to the pre-check.
    lm.setFileLogSection(QVLogSectionTool);
    EXPECT_TRUE(lm.checkLogSection(QVLogSectionDNS, QVLogLevelWarning));

    lm.setLogPath(std::nullopt);
    EXPECT_FALSE(lm.checkLogSection(QVLogSectionDNS, QVLogLevelWarning));
    // A console with mask -1 counts as off.
    lm.setNSLogLevel(QVLogLevelVerbose);
    lm.setNSLogSection(-1);
    EXPECT_FALSE(lm.checkLogSection(QVLogSectionDNS, QVLogLevelWarning));
    lm.setNSLogSection(QVLogSectionTool);
    EXPECT_TRUE(lm.checkLogSection(QVLogSectionDNS, QVLogLevelWarning));
}

TEST_F(QVLogManagerTest, RingKeepsTheLastThousandEntriesWithIncreasingTimes) {
    useFile("ring.log");
    lm.setFileLogSection(QVLogSectionTool);  // file filtering does not affect the ring
    lm.QVLogFrom(QVLogSectionTunnel, QVLogLevelInfo, "first");
    for (int i = 0; i < 1000; ++i) lm.QVLogFrom(QVLogSectionNone, QVLogLevelWarning, "n%d", i);
    lm.QVLogFrom(QVLogSectionDNS, 3, "last %s", "one");
    auto entries = lm.recentLogEntries();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front().message, "n1");
    for (size_t i = 1; i < entries.size(); ++i)
        ASSERT_GT(entries[i].timestamp, entries[i - 1].timestamp) << i;
    const auto& last = entries.back();
    EXPECT_EQ(last.message, "last one");
    EXPECT_EQ(last.level, "NTF");
    EXPECT_EQ(last.section, "DNS");
    EXPECT_EQ(entries[entries.size() - 2].section, "");
    EXPECT_EQ(entries[entries.size() - 2].level, "WRN");
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(last.timestamp, now, 5);
}

TEST_F(QVLogManagerTest, BudgetScopeBoundsOneTaskAndSummarises) {
    useFile("budget.log");
    auto lastMessages = [&](size_t n) {
        std::vector<std::string> out;
        auto entries = lm.recentLogEntries();
        for (size_t i = entries.size() - std::min(n, entries.size()); i < entries.size(); ++i)
            out.push_back(entries[i].message);
        return out;
    };
    lm.QVLogFrom(QVLogSectionNone, QVLogLevelWarning, "before");
    {
        QVLogManager::LogBudgetScope scope(QVLogSectionConfiguration, 3, "Reading x");
        {
            QVLogManager::LogBudgetScope nested(QVLogSectionDNS, 100, "nested");
            lm.QVLogFrom(QVLogSectionNone, QVLogLevelWarning, "same");
        }
        lm.QVLogFrom(QVLogSectionNone, QVLogLevelWarning, "same");  // a repeat
        // Another thread is not bounded by this one's scope.
        std::thread([&] {
            for (int i = 0; i < 5; ++i) lm.QVLogFrom(QVLogSectionNone, QVLogLevelWarning, "t");
        }).join();
        for (int i = 0; i < 1000; ++i) lm.QVLogFrom(QVLogSectionNone, QVLogLevelWarning, "n%d", i);
        lm.QVLogFrom(QVLogSectionNone, QVLogLevelTuning, "below the level is not counted");
        EXPECT_EQ(QVLogManager::LogBudgetScope::leftOutOnThisThread(), 999u);
    }
    EXPECT_EQ(lastMessages(10),
              (std::vector<std::string>{"before", "same", "t", "t", "t", "t", "t", "n0", "n1",
                                        "Reading x: 999 more log line(s) left out"}));
    EXPECT_EQ(lm.recentLogEntries().back().section, "Configuration");
    // Without a scope nothing is held back.
    lm.QVLogFrom(QVLogSectionNone, QVLogLevelWarning, "n5");
    lm.QVLogFrom(QVLogSectionNone, QVLogLevelWarning, "n5");
    EXPECT_EQ(lastMessages(3),
              (std::vector<std::string>{"Reading x: 999 more log line(s) left out", "n5", "n5"}));
}

TEST_F(QVLogManagerTest, FileStartsWithHeaderAndFollowsTheFileMask) {
    std::string path = useFile("2026-01-31 08:15:00.log");
    EXPECT_EQ(lm.currentLogFilePath(), path);
    lm.setFileLogSection(QVLogSectionDNS);
    Plain plain;
    lm.QVLogFrom(QVLogSectionDNS, QVLogLevelInfo, "kept dns");
    lm.QVLogFrom(QVLogSectionTunnel, QVLogLevelInfo, "dropped tunnel");
    lm.QVLogFromSource(plain, QVLogLevelInfo, "kept plain");
    lm.QVLogFrom(QVLogSectionDNS, QVLogLevelTrace, "dropped detail");
    lm.QVFileLogFrom(QVLogSectionDNS, QVLogLevelInfo, "");  // no bytes at all
    lm.QVFileLogFrom(QVLogSectionDNS, QVLogLevelInfo, "own newline\n");
    lm.flushFileBuffer();

    auto got = lines(readFile(path));
    ASSERT_EQ(got.size(), 4u) << readFile(path);
    auto& clock = QVTimerManager::sharedInstance();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        got[0], m,
        std::regex(
            kTime +
            R"(\[NTF\]\[Log\] log shard 0 \| started (.*) \| uptime-epoch (\d+\.\d{3}) \| file (.*))")))
        << got[0];
    EXPECT_EQ(m[1], clock.startTimeString());
    EXPECT_NEAR(std::stod(m[2]), clock.startTimeInterval(), 0.001);
    EXPECT_EQ(m[3], "2026-01-31 08:15:00.log");
    EXPECT_TRUE(std::regex_match(got[1], std::regex(kTime + R"(\[INF\]\[DNS\] kept dns)")));
    EXPECT_TRUE(std::regex_match(got[2], std::regex(kTime + R"(\[INF\] kept plain)")));
    EXPECT_EQ(got[3], "own newline");
    EXPECT_EQ(readFile(path).back(), '\n');
    EXPECT_EQ(lm.logFilePaths(), std::vector<std::string>{path});
}

TEST_F(QVLogManagerTest, LinesFromManyThreadsAllArriveInPerThreadOrder) {
    std::string path = useFile("threads.log");
    constexpr int kThreads = 6, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                lm.QVLogFrom(QVLogSectionTCP, QVLogLevelInfo, "t%d i%d", t, i);
        });
    for (auto& th : threads) th.join();
    lm.flushFileBuffer();
    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (const auto& line : lines(readFile(path))) {
        int t, i;
        auto pos = line.find("] t");
        if (pos == std::string::npos) continue;
        ASSERT_EQ(sscanf(line.c_str() + pos + 2, "t%d i%d", &t, &i), 2) << line;
        ASSERT_EQ(i, next[t]) << line;
        ++next[t];
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

TEST_F(QVLogManagerTest, ShardsRotateAndOnlyTheNewestRemain) {
    std::string base = useFile("run.log");
    lm.setRotationLimitsForTesting(1000, 3);
    const std::string filler(600, 'x');
    auto shard = [&](int n) { return n == 0 ? base : dir + "/run." + std::to_string(n) + ".log"; };

    // Each write-out of ~600 bytes after the header passes 1000 bytes every
    // second write-out, so shard n fills after two lines.
    auto writeOut = [&](int i) {
        lm.QVLogFrom(QVLogSectionRUN, QVLogLevelInfo, "%d %s", i, filler.c_str());
        lm.flushFileBuffer();
    };
    writeOut(0);
    writeOut(1);  // shard 0 now > 1000 bytes: cut, shard 1 is next
    EXPECT_EQ(lm.currentLogFilePath(), shard(1));
    EXPECT_EQ(lm.logFilePaths(), std::vector<std::string>{shard(0)});  // shard 1 not written yet
    writeOut(2);
    EXPECT_EQ(lm.logFilePaths(), (std::vector<std::string>{shard(0), shard(1)}));
    for (int i = 3; i < 6; ++i) writeOut(i);  // shard 2 full: shard 3 begins, base removed
    EXPECT_FALSE(fs::exists(shard(0)));
    EXPECT_EQ(lm.logFilePaths(), (std::vector<std::string>{shard(1), shard(2)}));
    writeOut(6);
    EXPECT_EQ(lm.logFilePaths(), (std::vector<std::string>{shard(1), shard(2), shard(3)}));
    for (int i = 7; i < 11; ++i) writeOut(i);
    EXPECT_EQ(lm.logFilePaths(), (std::vector<std::string>{shard(3), shard(4), shard(5)}));

    for (int n = 3; n <= 4; ++n) {
        auto got = lines(readFile(shard(n)));
        ASSERT_GE(got.size(), 2u);
        EXPECT_NE(got[0].find("[NTF][Log] log shard " + std::to_string(n) + " |"),
                  std::string::npos)
            << got[0];
        EXPECT_NE(got[0].find("| file run." + std::to_string(n) + ".log"), std::string::npos);
        EXPECT_EQ(got.size(), 3u) << "header and two lines per shard";
    }
}

TEST_F(QVLogManagerTest, ByDefaultTheNewestEightShardsRemain) {
    std::string base = useFile("eight.log");
    lm.setRotationLimitsForTesting(1000, 0);  // 0 shards: the default count
    const std::string filler(600, 'z');
    auto shard = [&](int n) {
        return n == 0 ? base : dir + "/eight." + std::to_string(n) + ".log";
    };
    auto range = [&](int from, int to) {
        std::vector<std::string> out;
        for (int n = from; n <= to; ++n) out.push_back(shard(n));
        return out;
    };
    // Every second write-out fills a shard.
    for (int i = 0; i < 16; ++i) {
        lm.QVLogFrom(QVLogSectionRUN, QVLogLevelInfo, "%s", filler.c_str());
        lm.flushFileBuffer();
    }
    // Shard 7 is full: shard 8 begins, the base file is gone, 8 not yet written.
    EXPECT_FALSE(fs::exists(base));
    EXPECT_EQ(lm.logFilePaths(), range(1, 7));
    lm.QVLogFrom(QVLogSectionRUN, QVLogLevelInfo, "%s", filler.c_str());
    lm.flushFileBuffer();
    EXPECT_EQ(lm.logFilePaths(), range(1, 8));
    EXPECT_FALSE(fs::exists(shard(1)) && fs::exists(shard(9)));
}

TEST_F(QVLogManagerTest, RotationAtTheRealSize) {
    std::string base = useFile("big.log");
    const std::string filler(3000, 'y');
    int i = 0;
    while (lm.logFilePaths().size() < 2 && i < 5000) {
        // Check the shard count only now and then: it waits on the write queue.
        for (int k = 0; k < 256; ++k, ++i) {
            lm.QVLogFrom(QVLogSectionRUN, QVLogLevelInfo, "%d %s", i, filler.c_str());
        }
    }
    lm.flushFileBuffer();
    auto paths = lm.logFilePaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1], dir + "/big.1.log");
    // The cut comes after the write-out that reached the limit.
    auto size0 = fs::file_size(base);
    EXPECT_GE(size0, 8388608u);
    EXPECT_LT(size0, 8388608u + 4096u + 2 * 3100u);
    auto header = lines(readFile(paths[1]))[0];
    EXPECT_TRUE(std::regex_match(
        header, std::regex(kTime + R"(\[NTF\]\[Log\] log shard 1 \| .* \| file big\.1\.log)")))
        << header;
}

TEST_F(QVLogManagerTest, ExistingShardsAreContinuedWithoutANewHeader) {
    auto write = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    // Shards 1 and 2 exist, 3 does not, 5 does: continue in 2.
    write(dir + "/c.log", "zero\n");
    write(dir + "/c.1.log", "one\n");
    write(dir + "/c.2.log", "two\n");
    write(dir + "/c.5.log", "five\n");
    lm.setLogPath(dir + "/c.log");
    lm.setLogLevel(QVLogLevelInfo);
    EXPECT_EQ(lm.currentLogFilePath(), dir + "/c.2.log");
    lm.QVLogFrom(QVLogSectionDB, QVLogLevelInfo, "more");
    lm.flushFileBuffer();
    auto got = lines(readFile(dir + "/c.2.log"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "two");
    EXPECT_TRUE(std::regex_match(got[1], std::regex(kTime + R"(\[INF\]\[DB\] more)")));
    EXPECT_EQ(lm.logFilePaths(),
              (std::vector<std::string>{dir + "/c.log", dir + "/c.1.log", dir + "/c.2.log"}));

    // Shard 1 missing: the base file is continued even though 2 exists.
    write(dir + "/d.log", "base\n");
    write(dir + "/d.2.log", "two\n");
    lm.setLogPath(dir + "/d.log");
    EXPECT_EQ(lm.currentLogFilePath(), dir + "/d.log");

    // A base without an extension numbers its shards at the end.
    write(dir + "/plain", "p\n");
    write(dir + "/plain.1", "p1\n");
    lm.setLogPath(dir + "/plain");
    EXPECT_EQ(lm.currentLogFilePath(), dir + "/plain.1");
}

TEST_F(QVLogManagerTest, NoPathStopsTheFileChannel) {
    std::string path = useFile("stop.log");
    lm.QVLogFrom(QVLogSectionDB, QVLogLevelWarning, "before");
    lm.setLogPath(std::nullopt);
    EXPECT_EQ(lm.currentLogFilePath(), std::nullopt);
    EXPECT_TRUE(lm.logFilePaths().empty());
    lm.QVLogFrom(QVLogSectionDB, QVLogLevelWarning, "after");
    lm.flushFileBuffer();
    // The line buffered before the path was dropped had no file to go to.
    EXPECT_FALSE(fs::exists(path));

    // An empty path is no path either.
    lm.setLogPath(std::string());
    EXPECT_EQ(lm.currentLogFilePath(), std::nullopt);
    EXPECT_FALSE(lm.checkLogSection(QVLogSectionDB, QVLogLevelWarning));

    // cleanup writes out what is buffered and forgets the file.
    path = useFile("clean.log");
    lm.QVLogFrom(QVLogSectionDB, QVLogLevelWarning, "kept");
    lm.cleanup();
    EXPECT_EQ(lm.currentLogFilePath(), std::nullopt);
    EXPECT_NE(readFile(path).find("kept"), std::string::npos);
}

TEST_F(QVLogManagerTest, UnopenableFileDropsTheBufferAndRecoversLater) {
    std::string sub = dir + "/later";
    lm.setLogPath(sub + "/x.log");
    lm.setLogLevel(QVLogLevelInfo);
    lm.QVLogFrom(QVLogSectionDB, QVLogLevelInfo, "lost");
    lm.flushFileBuffer();
    EXPECT_EQ(lm.currentLogFilePath(), sub + "/x.log");
    EXPECT_TRUE(lm.logFilePaths().empty());
    fs::create_directory(sub);
    lm.QVLogFrom(QVLogSectionDB, QVLogLevelInfo, "found");
    lm.flushFileBuffer();
    std::string text = readFile(sub + "/x.log");
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find("found"), std::string::npos);
    EXPECT_NE(text.find("log shard 0"), std::string::npos);
}

TEST_F(QVLogManagerTest, WriteFailuresAreReportedOnTheConsole) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    lm.setLogPath(std::string("/dev/full"));
    lm.setLogLevel(QVLogLevelInfo);  // console silent: the reports go out regardless
    StderrCapture capture;
    lm.QVLogFrom(QVLogSectionDB, QVLogLevelInfo, "nowhere");
    lm.flushFileBuffer();
    std::string out = capture.finish();
    EXPECT_NE(out.find("Log manager header write fail: "), std::string::npos) << out;
    EXPECT_NE(out.find("Log manager write file fail: "), std::string::npos) << out;
    lm.setLogPath(std::nullopt);
}

TEST_F(QVLogManagerTest, WriteDataAppendsOnlyToExistingFiles) {
    std::string path = dir + "/data.bin";
    std::ofstream(path) << "a";
    QVLogManager::writeData("bc", path);
    EXPECT_EQ(readFile(path), "abc");
    QVLogManager::writeData("x", dir + "/missing.bin");
    EXPECT_FALSE(fs::exists(dir + "/missing.bin"));
}

TEST(QVLogManagerNames, LevelAndSectionTables) {
    auto& lm = QVLogManager::sharedInstance();
    EXPECT_EQ(QVLogManager::logLevelNames(),
              (std::vector<std::string>{"none", "fatal", "warning", "notify", "info", "verbose",
                                        "qv_tracemode", "qv_5384_tuningmode"}));
    EXPECT_EQ(QVLogManager::nameForLogLevel(QVLogLevelTrace), "qv_tracemode");
    EXPECT_EQ(QVLogManager::nameForLogLevel(8), "");
    EXPECT_EQ(lm.levelLogName(QVLogLevelNone), "[NON]");
    EXPECT_EQ(lm.levelLogName(0), "");

    auto sections = QVLogManager::logSectionNames();
    ASSERT_EQ(sections.size(), 36u);
    EXPECT_EQ(sections[31], "ICMP");
    EXPECT_EQ(sections[28], "TLS-OS");
    EXPECT_EQ(QVLogSectionICMP, int64_t{2147483648});
    EXPECT_EQ(QVLogManager::nameForLogSection(QVLogSectionICMP), "ICMP");
    EXPECT_EQ(QVLogManager::nameForLogSection(-1), "");
    EXPECT_EQ(QVLogManager::nameForLogSection(QVLogSectionDNS | QVLogSectionTCP), "");
    EXPECT_EQ(QVLogManager::nameForLogSection(0), "");
    EXPECT_EQ(QVLogManager::nameForLogSection(int64_t{1} << 36), "");
    EXPECT_EQ(lm.sectionLogName(QVLogSectionVMess), "[VMess]");
    EXPECT_EQ(lm._sectionLogName(QVLogSectionVMess), "VMess");
    EXPECT_EQ(lm.sectionLogName(-1), "");

    EXPECT_EQ(QVLogManager::namesForLogSectionMask(0), sections);
    EXPECT_EQ(QVLogManager::namesForLogSectionMask(-1), sections);
    EXPECT_EQ(QVLogManager::namesForLogSectionMask(2147483648), std::vector<std::string>{"ICMP"});
    EXPECT_EQ(QVLogManager::namesForLogSectionMask(QVLogSectionTool | QVLogSectionDNS),
              (std::vector<std::string>{"DNS", "Tool"}));
}

TEST(QVLogManagerNames, LookupsTrimAndIgnoreCase) {
    struct Case {
        std::string text;
        int64_t level;
        bool found;
    };
    for (const auto& c : std::vector<Case>{{" Verbose\n", 5, true},
                                           {"NONE", QVLogLevelNone, true},
                                           {"qv_5384_TuningMode", 7, true},
                                           {"loud", 2, false},
                                           {"", 2, false},
                                           {" \t\n", 2, false},
                                           {"ver bose", 2, false}}) {
        bool found = !c.found;
        EXPECT_EQ(QVLogManager::logLevelForName(c.text, &found), c.level) << c.text;
        EXPECT_EQ(found, c.found) << c.text;
        EXPECT_EQ(QVLogManager::logLevelForName(c.text), c.level);
    }
    struct SectionCase {
        std::string text;
        int64_t section;
        bool found;
    };
    for (const auto& c : std::vector<SectionCase>{{"tls-os", QVLogSectionTLSOS, true},
                                                  {"\tIcmp ", QVLogSectionICMP, true},
                                                  {"shadowtls", QVLogSectionShadowTLS, true},
                                                  {"dns", QVLogSectionDNS, true},
                                                  {"TLSOS", 0, false},
                                                  {"", 0, false}}) {
        bool found = !c.found;
        EXPECT_EQ(QVLogManager::logSectionForName(c.text, &found), c.section) << c.text;
        EXPECT_EQ(found, c.found) << c.text;
    }
}
