#include "QVDumpManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "QVLogTestSupport.h"
#include "QVPlatformGate.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "qvdumpXXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeWhole(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes record(double time, uint64_t offset, uint64_t length) {
    Bytes out(24);
    uint64_t bits = 0;
    std::memcpy(&bits, &time, 8);
    for (int i = 0; i < 8; ++i) {
        out[size_t(i)] = uint8_t(bits >> (8 * i));
        out[size_t(8 + i)] = uint8_t(offset >> (8 * i));
        out[size_t(16 + i)] = uint8_t(length >> (8 * i));
    }
    return out;
}

struct DataResult {
    std::optional<Bytes> data;
    std::optional<QVError> error;
};

struct FramesResult {
    std::vector<QVDumpFrame> frames;
    bool covers = false;
    std::optional<QVError> error;
};

class QVDumpManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        store->setDumpFolderPath(folder.path());
        store->setEnabled(true);
    }

    // Everything queued for the disk so far has been written.
    void drainWrites() {
        store->writeQueue()->sync([] {});
    }

    DataResult read(int64_t id, bool receive, std::optional<uint64_t> limit = std::nullopt) {
        std::promise<DataResult> answer;
        auto done = [&](std::optional<Bytes> data, std::optional<QVError> error) {
            EXPECT_TRUE(store->readQueue()->isCurrent());
            answer.set_value({std::move(data), std::move(error)});
        };
        if (receive) {
            limit ? store->readReceiveDataOfId(id, *limit, done)
                  : store->readReceiveDataOfId(id, done);
        } else {
            limit ? store->readSendDataOfId(id, *limit, done) : store->readSendDataOfId(id, done);
        }
        return answer.get_future().get();
    }

    FramesResult frames(int64_t id, bool receive) {
        std::promise<FramesResult> answer;
        store->readFrameIndexOfId(id, receive, [&](auto frames, bool covers, auto error) {
            answer.set_value({std::move(frames), covers, std::move(error)});
        });
        return answer.get_future().get();
    }

    QVDumpFrameSummary summary(int64_t id, bool receive, std::optional<QVError>* error = nullptr) {
        std::promise<std::pair<QVDumpFrameSummary, std::optional<QVError>>> answer;
        store->readFrameSummaryOfId(id, receive, [&](QVDumpFrameSummary s, auto e) {
            answer.set_value({s, std::move(e)});
        });
        auto [s, e] = answer.get_future().get();
        if (error) *error = e;
        return s;
    }

    TempFolder folder;
    std::shared_ptr<QVDumpManager> store = QVDumpManager::create();
};

TEST_F(QVDumpManagerTest, ACapturedExchangeReadsBackByteExactPerDirection) {
    Bytes everyByte(256);
    for (size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = uint8_t(i);
    const Bytes first = bytesOf("GET / HTTP"), second = bytesOf("/1.1\r\nHost: a.bc\r\n\r\n");
    ASSERT_EQ(first.size(), 10u);
    ASSERT_EQ(second.size(), 20u);
    store->appendSendData(first, 7);
    store->appendReceiveData(everyByte, 7);
    store->appendSendData(second, 7);
    store->appendReceiveData(bytesOf("tail"), 7);
    store->appendSendData({}, 7);  // nothing to keep
    drainWrites();

    Bytes sent = first;
    sent.insert(sent.end(), second.begin(), second.end());
    Bytes received = everyByte;
    received.push_back('t');
    received.insert(received.end(), {'a', 'i', 'l'});
    EXPECT_EQ(readWhole(folder.file("7_send.dump")), sent);
    EXPECT_EQ(readWhole(folder.file("7_receive.dump")), received);
    EXPECT_EQ(fs::file_size(folder.file("7_send.idx")), 48u);

    auto s = read(7, false);
    ASSERT_TRUE(s.data) << s.error->message;
    EXPECT_FALSE(s.error);
    EXPECT_EQ(*s.data, sent);
    auto r = read(7, true);
    ASSERT_TRUE(r.data);
    EXPECT_EQ(*r.data, received);

    auto index = frames(7, false);
    EXPECT_FALSE(index.error);
    ASSERT_EQ(index.frames.size(), 2u);
    EXPECT_EQ(index.frames[0].offset, 0u);
    EXPECT_EQ(index.frames[0].length, 10u);
    EXPECT_EQ(index.frames[1].offset, 10u);
    EXPECT_EQ(index.frames[1].length, 20u);
    EXPECT_LE(index.frames[0].time, index.frames[1].time);
    EXPECT_GT(index.frames[0].time, 1.7e9);  // seconds since 1970, not since boot
    EXPECT_TRUE(index.covers);
    auto rs = summary(7, true);
    EXPECT_EQ(rs.coveredLength, received.size());
    EXPECT_TRUE(rs.coversWholePayload);
    EXPECT_LE(rs.firstTime, rs.lastTime);

    // Capture files are the owner's alone.
    for (const char* name : {"7_send.dump", "7_send.idx", "7_receive.dump", "7_receive.idx"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.file(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 4);
}

TEST_F(QVDumpManagerTest, FileNamesComeFromTheIdentifierAlone) {
    store->appendReceiveData(bytesOf("x"), -42);
    store->appendSendData(bytesOf("y"), INT64_MIN);
    drainWrites();
    EXPECT_TRUE(fs::exists(folder.file("-42_receive.dump")));
    EXPECT_TRUE(fs::exists(folder.file("-42_receive.idx")));
    EXPECT_TRUE(fs::exists(folder.file("-9223372036854775808_send.dump")));
    EXPECT_EQ(*read(-42, true).data, bytesOf("x"));
}

TEST_F(QVDumpManagerTest, APlantedLinkIsNotFollowed) {
    TempFolder elsewhere;
    const std::string victim = elsewhere.file("victim");
    writeWhole(victim, bytesOf("keep"));
    fs::create_symlink(victim, folder.file("3_send.dump"));
    qv::test::LogCapture log;
    store->appendSendData(bytesOf("overwrite"), 3);
    drainWrites();
    EXPECT_EQ(readWhole(victim), bytesOf("keep"));
    EXPECT_TRUE(log.contains("Dump write failed"));
    EXPECT_FALSE(fs::exists(folder.file("3_send.idx")));  // no record without its block
}

TEST_F(QVDumpManagerTest, NothingIsWrittenWithoutCapture) {
    store->setEnabled(false);
    store->appendSendData(bytesOf("a"), 1);
    store->setEnabled(true);
    {
        qv::test::LogCapture log;
        store->setDumpFolderPath("");
        EXPECT_TRUE(log.contains("Dump capture disabled because its folder is unavailable"));
    }
    EXPECT_FALSE(store->enabled());
    EXPECT_FALSE(store->shouldDUMPData("a.test"));
    store->setEnabled(true);  // still no folder
    store->appendSendData(bytesOf("b"), 1);
    drainWrites();
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(QVDumpManagerTest, TheIndexStopsGrowingAtItsCapAndThenNoLongerCoversThePayload) {
    // 2,730 one-byte blocks already captured.
    Bytes index, payload(2730, 'p');
    for (uint64_t i = 0; i < 2730; ++i) {
        Bytes r = record(1.0 + double(i), i, 1);
        index.insert(index.end(), r.begin(), r.end());
    }
    writeWhole(folder.file("9_send.idx"), index);
    writeWhole(folder.file("9_send.dump"), payload);
    EXPECT_TRUE(frames(9, false).covers);

    store->appendSendData(bytesOf("ab"), 9);
    drainWrites();
    EXPECT_EQ(fs::file_size(folder.file("9_send.idx")), 65544u);
    auto after = frames(9, false);
    ASSERT_EQ(after.frames.size(), 2731u);
    EXPECT_EQ(after.frames.back().offset, 2730u);
    EXPECT_EQ(after.frames.back().length, 2u);
    EXPECT_TRUE(after.covers);

    store->appendSendData(bytesOf("cd"), 9);
    drainWrites();
    EXPECT_EQ(fs::file_size(folder.file("9_send.idx")), 65544u);
    EXPECT_EQ(fs::file_size(folder.file("9_send.dump")), 2734u);
    EXPECT_FALSE(frames(9, false).covers);
    auto s = summary(9, false);
    EXPECT_EQ(s.coveredLength, 2732u);
    EXPECT_FALSE(s.coversWholePayload);
    EXPECT_EQ(s.firstTime, 1.0);
}

TEST_F(QVDumpManagerTest, ReadsAreBoundedAndFailWithTheirCode) {
    writeWhole(folder.file("1_send.dump"), Bytes(2097152, 'a'));
    writeWhole(folder.file("2_send.dump"), Bytes(2097153, 'b'));
    auto exact = read(1, false);
    ASSERT_TRUE(exact.data);
    EXPECT_EQ(exact.data->size(), 2097152u);

    struct Case {
        int64_t id;
        std::optional<uint64_t> limit;
        int64_t code;
        std::string message;
    };
    fs::create_directory(folder.file("3_send.dump"));
    // A pipe would hold the read until someone writes into it.
    ASSERT_EQ(::mkfifo(folder.file("6_send.dump").c_str(), 0600), 0);
    const Case cases[] = {
        {2, std::nullopt, 2, "dump data exceeds the payload limit"},
        {1, 2097151, 2, "dump data exceeds the payload limit"},
        {1, 0, 2, "dump data exceeds the payload limit"},
        {404, std::nullopt, 1, "dump data not found"},
        {3, std::nullopt, 3, "could not open dump data"},  // a folder
        {6, std::nullopt, 3, "could not open dump data"},  // a pipe
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = read(c.id, false, c.limit);
        EXPECT_FALSE(r.data);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->domain, QVDumpManagerErrorDomain);
        EXPECT_EQ(r.error->code, c.code);
        EXPECT_EQ(r.error->message, c.message);
    }

    QVError error;
    EXPECT_FALSE(QVDumpManager::readDataOfPath("", 10, &error));
    EXPECT_EQ(error.code, 1);
    writeWhole(folder.file("empty"), {});
    auto empty = QVDumpManager::readDataOfPath(folder.file("empty"), 0, &error);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(QVDumpManagerTest, ATruncatedOrDamagedIndexIsReadSafely) {
    writeWhole(folder.file("5_send.dump"), bytesOf("0123456789"));
    struct Case {
        std::string name;
        std::function<void(const std::string& indexPath)> make;
        std::optional<int64_t> code;  // an error, or records read
        size_t records;
        bool covers;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, 1, 0, false},
        {"longer than any index the writer makes",
         [](const std::string& p) { writeWhole(p, Bytes(65545, 0)); }, 2, 0, false},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, 3, 0, false},
        {"empty", [](const std::string& p) { writeWhole(p, {}); }, std::nullopt, 0, false},
        {"cut inside its second record",
         [](const std::string& p) {
             Bytes b = record(5, 0, 4), second = record(6, 4, 6);
             b.insert(b.end(), second.begin(), second.begin() + 23);
             writeWhole(p, b);
         },
         std::nullopt, 1, false},
        {"a record reaching past every offset",
         [](const std::string& p) { writeWhole(p, record(NAN, UINT64_MAX, UINT64_MAX)); },
         std::nullopt, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(folder.file("5_send.idx"), ec);
        c.make(folder.file("5_send.idx"));
        auto r = frames(5, false);
        std::optional<QVError> summaryError;
        auto s = summary(5, false, &summaryError);
        if (c.code) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->domain, QVDumpManagerErrorDomain);
            EXPECT_EQ(r.error->code, *c.code);
            ASSERT_TRUE(summaryError);
            EXPECT_EQ(summaryError->code, *c.code);
        } else {
            EXPECT_FALSE(r.error);
            EXPECT_FALSE(summaryError);
        }
        EXPECT_EQ(r.frames.size(), c.records);
        EXPECT_EQ(r.covers, c.covers);
        EXPECT_EQ(s.coversWholePayload, c.covers);
        if (c.records == 0) {
            EXPECT_TRUE(std::isnan(s.firstTime));
            EXPECT_TRUE(std::isnan(s.lastTime));
            EXPECT_EQ(s.coveredLength, 0u);
        }
    }
    // The covered length is held at the largest value rather than wrapping.
    EXPECT_EQ(summary(5, false).coveredLength, UINT64_MAX);
}

TEST_F(QVDumpManagerTest, AFullBacklogDropsItsOldestBlocksAndReportsThemOnce) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    store->writeQueue()->async([&] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();

    qv::test::LogCapture log;
    auto block = [](uint32_t n) {
        return Bytes{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    };
    for (uint32_t n = 0; n < 1024; ++n) store->appendSendData(block(n), 11);
    EXPECT_EQ(store->_writeAdmissionSnapshot().count, 1024u);
    EXPECT_EQ(store->_writeAdmissionSnapshot().bytes, 4096u);
    store->appendSendData(block(1024), 11);
    store->appendSendData(block(1025), 11);
    EXPECT_EQ(store->_writeAdmissionSnapshot().count, 1024u);
    release.set_value();
    drainWrites();

    // Blocks 0 and 1 are gone from both files; the rest are in order.
    Bytes expected;
    for (uint32_t n = 2; n < 1026; ++n) {
        Bytes b = block(n);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(*read(11, false).data, expected);
    auto index = frames(11, false);
    ASSERT_EQ(index.frames.size(), 1024u);
    EXPECT_TRUE(index.covers);
    EXPECT_EQ(store->_writeAdmissionSnapshot().count, 0u);
    EXPECT_EQ(store->_writeAdmissionSnapshot().bytes, 0u);
    EXPECT_EQ(log.count("Dump write backlog full; dropped the 2 oldest capture block(s) (8 bytes)"),
              1u);
    EXPECT_FALSE(log.contains("accounting was inconsistent"));
}

TEST_F(QVDumpManagerTest, ABlockLargerThanTheBacklogIsRefused) {
    const uint64_t cap = QVPlatformGate::maximumCapturePendingWriteBytes();
    EXPECT_EQ(cap, 8388608u);
    qv::test::LogCapture log;
    store->appendReceiveData(Bytes(cap + 1, 'x'), 12);
    EXPECT_TRUE(log.contains("Dump write backlog over limit; dropping 8388609-byte capture block"));
    store->appendReceiveData(Bytes(cap, 'y'), 12);
    drainWrites();
    EXPECT_EQ(fs::file_size(folder.file("12_receive.dump")), cap);
    EXPECT_EQ(frames(12, true).frames.size(), 1u);
}

TEST_F(QVDumpManagerTest, CleaningRemovesOneDirectionOrEverything) {
    store->appendSendData(bytesOf("s"), 4);
    store->appendReceiveData(bytesOf("r"), 4);
    store->cleanSendContentForId(4);
    // A capture that starts again after the cleaning keeps only the new bytes.
    store->appendSendData(bytesOf("new"), 4);
    drainWrites();
    EXPECT_EQ(*read(4, false).data, bytesOf("new"));
    EXPECT_EQ(frames(4, false).frames.size(), 1u);
    store->cleanReceiveContentForId(4);
    drainWrites();
    EXPECT_FALSE(fs::exists(folder.file("4_receive.dump")));
    EXPECT_FALSE(fs::exists(folder.file("4_receive.idx")));
    EXPECT_EQ(read(4, true).error->code, 1);

    fs::create_directory(folder.file("stray"));
    writeWhole(folder.file("stray/inside"), bytesOf("z"));
    store->cleanAll();
    EXPECT_TRUE(fs::exists(folder.path()));
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(QVDumpManagerTest, TheCaptureDecision) {
    store->setFilterKeyWords(" tracker , *. example ");
    auto description = store->filterDescription();
    EXPECT_EQ(description.keywords, (std::vector<std::string>{"tracker", "*.example"}));
    ASSERT_EQ(description.regexs.size(), 1u);
    store->setKeywordFilter(true);
    struct Case {
        std::string host;
        bool allowList;  // captured with the filter as an allow list
    };
    const Case cases[] = {
        {"ads.TRACKER.net", true}, {"a.Example", true},   {"deep.b.example", true},
        {"example", false},        {"other.test", false}, {"", false},
    };
    for (const Case& c : cases) {
        store->setKeywordFilterIsBlacklist(false);
        EXPECT_EQ(store->shouldDUMPData(c.host), c.allowList) << c.host;
        store->setKeywordFilterIsBlacklist(true);
        EXPECT_EQ(store->shouldDUMPData(c.host), !c.allowList && !c.host.empty()) << c.host;
    }

    // No filter: an allow list captures nothing, a deny list everything.
    store->setFilterKeyWords("");
    EXPECT_FALSE(store->filterSnapshot());
    store->setKeywordFilterIsBlacklist(false);
    EXPECT_FALSE(store->shouldDUMPData("a.test"));
    store->setKeywordFilterIsBlacklist(true);
    EXPECT_TRUE(store->shouldDUMPData("a.test"));
    store->setKeywordFilter(false);

    // Hidden hosts, each only while its switch is on.
    const std::pair<std::string, bool> hidden[] = {
        {"apple.com", true},
        {"Gateway.ICLOUD.apple.com", true},
        {"notapple.com", false},
        {"settings.crashlytics.com", true},
        {"x.crashlytics.googleapis.com", true},
        {"crashlyticsreports-pa.googleapis.com", true},
        {"firebase.example", false},
    };
    for (const auto& [host, isHidden] : hidden) {
        const bool apple = QVDumpManager::_isAppleHost(host);
        const bool crash = QVDumpManager::isCrashlyticsHost(host);
        EXPECT_EQ(apple || crash, isHidden) << host;
        store->setHideAppleRequest(true);
        store->setHideCrashlyticsRequest(false);
        EXPECT_EQ(store->shouldDUMPData(host), !apple) << host;
        store->setHideAppleRequest(false);
        store->setHideCrashlyticsRequest(true);
        EXPECT_EQ(store->shouldDUMPData(host), !crash) << host;
    }
}

TEST_F(QVDumpManagerTest, AnInvalidWildcardIsLoggedBoundedAndLeftOut) {
    qv::test::LogCapture log;
    const std::string bad = "*(" + std::string(200, 'q');
    store->setFilterKeyWords("good*," + bad);
    EXPECT_EQ(store->filterDescription().keywords.size(), 2u);
    EXPECT_EQ(store->filterDescription().regexs.size(), 1u);
    EXPECT_TRUE(log.contains("Dump keyword has an invalid regular expression: \"*("));
    EXPECT_FALSE(log.contains(std::string(120, 'q')));
}

}  // namespace
