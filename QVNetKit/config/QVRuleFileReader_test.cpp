#include "QVRuleFileReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

class QVRuleFileReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-rulefile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        QVRuleFileReader::setActiveProcessorCountForTesting(0);
        for (auto& f : files_) ::unlink(f.c_str());
        ::rmdir(dir_.c_str());
    }
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }
    static std::vector<std::string> readAll(QVRuleFileReader& reader) {
        std::vector<std::string> lines;
        std::mutex m;
        reader.readLineWithBlock([&](std::string_view line) {
            std::lock_guard<std::mutex> lock(m);
            lines.emplace_back(line);
            return false;
        });
        return lines;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(QVRuleFileReaderTest, LineEndings) {
    auto reader = QVRuleFileReader::initWithFilePath(
        write("a.list", "DOMAIN,a\r\n\nDOMAIN-SUFFIX,b\rc\nbad\xff\xfe\nlast"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(readAll(*reader),
              (std::vector<std::string>{"DOMAIN,a", "", "DOMAIN-SUFFIX,b\rc", "last"}));

    auto trailing = QVRuleFileReader::initWithFilePath(write("b.list", "x\ny\n"));
    EXPECT_EQ(readAll(*trailing), (std::vector<std::string>{"x", "y"}));
}

TEST_F(QVRuleFileReaderTest, EmptyMissingAndClosed) {
    auto empty = QVRuleFileReader::initWithFilePath(write("empty.list", ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->fileSize(), 0u);
    EXPECT_TRUE(readAll(*empty).empty());
    EXPECT_FALSE(QVRuleFileReader::initWithFilePath(dir_ + "/missing.list"));
    // Only regular files: a FIFO would block the open, /dev/zero never ends.
    std::string fifo = dir_ + "/fifo.list";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    files_.push_back(fifo);
    EXPECT_FALSE(QVRuleFileReader::initWithFilePath(fifo));
    EXPECT_FALSE(QVRuleFileReader::initWithFilePath("/dev/zero"));
    EXPECT_FALSE(QVRuleFileReader::initWithFilePath(dir_));

    auto reader = QVRuleFileReader::initWithFilePath(write("c.list", "a\nb\n"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->fileSize(), 4u);
    reader->close();
    reader->close();
    EXPECT_TRUE(reader->isClosed());
    EXPECT_TRUE(readAll(*reader).empty());
}

TEST_F(QVRuleFileReaderTest, PartsDeliverEveryLineOnce) {
    // 8 parts of about 100 KB each, with one line longer than a whole part.
    std::string content;
    const int count = 40000;
    for (int i = 0; i < count; ++i) {
        content += "DOMAIN-SUFFIX,host" + std::to_string(i) + ".example.com\n";
        if (i == 20000) content += std::string(300000, 'x') + "\n";
    }
    QVRuleFileReader::setActiveProcessorCountForTesting(8);
    auto reader = QVRuleFileReader::initWithFilePath(write("big.list", content));
    ASSERT_TRUE(reader);
    std::vector<std::atomic<int>> seen(count);
    std::atomic<int> longLines{0}, other{0};
    reader->readLineWithBlock([&](std::string_view line) {
        constexpr std::string_view prefix = "DOMAIN-SUFFIX,host";
        if (line.size() == 300000) {
            ++longLines;
        } else if (line.substr(0, prefix.size()) == prefix) {
            int n = std::atoi(std::string(line.substr(prefix.size())).c_str());
            if (n >= 0 && n < count)
                ++seen[size_t(n)];
            else
                ++other;
        } else {
            ++other;
        }
        return false;
    });
    EXPECT_EQ(longLines.load(), 1);
    EXPECT_EQ(other.load(), 0);
    for (int i = 0; i < count; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1) << i;
}

TEST_F(QVRuleFileReaderTest, StopEndsEveryPart) {
    std::string content;
    for (int i = 0; i < 50000; ++i) content += "DOMAIN,h" + std::to_string(i) + "\n";
    for (unsigned processors : {1u, 4u}) {
        QVRuleFileReader::setActiveProcessorCountForTesting(processors);
        auto reader = QVRuleFileReader::initWithFilePath(write("s.list", content));
        ASSERT_TRUE(reader);
        std::atomic<int> calls{0};
        reader->readLineWithBlock([&](std::string_view) {
            ++calls;
            return true;
        });
        // Each part stops at its first line at the latest.
        EXPECT_GE(calls.load(), 1);
        EXPECT_LE(calls.load(), int(processors));
        if (processors == 1) {
            EXPECT_EQ(calls.load(), 1);
        }
    }
}

TEST_F(QVRuleFileReaderTest, OnePartKeepsFileOrder) {
    QVRuleFileReader::setActiveProcessorCountForTesting(1);
    std::string content;
    for (int i = 0; i < 1000; ++i) content += std::to_string(i) + "\n";
    auto reader = QVRuleFileReader::initWithFilePath(write("o.list", content));
    ASSERT_TRUE(reader);
    auto lines = readAll(*reader);
    ASSERT_EQ(lines.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(lines[size_t(i)], std::to_string(i));
}

}  // namespace
