#include "QVICONManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "QVImage.h"
#include "QVUtils.h"

namespace {

namespace fs = std::filesystem;

std::shared_ptr<const QVImage> solidImage(uint32_t size, uint8_t value) {
    return QVImage::imageWithRGBA(size, size, std::vector<uint8_t>(size_t{size} * size * 4, value));
}

std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The store is a process-wide singleton: every test uses its own folder and
// identifiers that no other test uses.
class QVICONManagerTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvicon-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        folder_ = tmpl;
        manager_ = QVICONManager::sharedInstance();
        manager_->setICONFolderPath(folder_.string());
    }
    void TearDown() override {
        drain();
        manager_->setICONFolderPath(std::nullopt);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    // Waits for every block submitted to the write queue so far.
    void drain() {
        manager_->writeQueue()->barrierSync([] {});
    }

    std::string id(const std::string& name) const {
        return "org.veyra." + name + "." + std::to_string(getpid()) + "." +
               folder_.filename().string();
    }

    std::optional<QVICONManager::IconTexts> iconOf(const std::string& identifier) {
        std::promise<std::optional<QVICONManager::IconTexts>> done;
        manager_->getIconOfBundlId(identifier, [&](auto icons) { done.set_value(icons); });
        return done.get_future().get();
    }

    QVICONManager::IconTexts stored() {
        std::promise<QVICONManager::IconTexts> done;
        manager_->storedIcons([&](auto icons) { done.set_value(icons); });
        return done.get_future().get();
    }

    fs::path folder_;
    std::shared_ptr<QVICONManager> manager_;
};

TEST_F(QVICONManagerTest, StoresOnceAndReadsBack) {
    EXPECT_EQ(manager_->writeQueue()->label(), "QVICON.Write.Queue");
    EXPECT_EQ(manager_->writeQueue()->kind(), qv::dispatch::QueueKind::Concurrent);

    const std::string app = id("store");
    auto first = solidImage(16, 10);
    manager_->storeICONImage(first, app);
    drain();
    fs::path file = folder_ / (app + ".png");
    ASSERT_TRUE(fs::exists(file));
    auto bytes = readBytes(file);

    auto loaded = manager_->loadImageOfIdentifier(app);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->rgba(), first->rgba());

    auto icons = iconOf(app);
    ASSERT_TRUE(icons);
    ASSERT_EQ(icons->size(), 1u);
    auto tiff = QVUtils::base64DecodeData(icons->at(app), false);
    ASSERT_TRUE(tiff);
    EXPECT_EQ(*tiff, first->TIFFRepresentation());
    EXPECT_EQ(icons->at(app).find('\n'), std::string::npos);

    // Recorded: a second store, even of another image, changes nothing.
    manager_->storeICONImage(solidImage(8, 99), app);
    drain();
    EXPECT_EQ(readBytes(file), bytes);
    fs::remove(file);
    manager_->storeICONImage(solidImage(8, 99), app);
    drain();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(QVICONManagerTest, KeepsFileFromEarlierRunButRecordsIt) {
    const std::string app = id("earlier");
    fs::path file = folder_ / (app + ".png");
    auto old = solidImage(4, 1)->PNGRepresentation();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(old->data()),
               static_cast<std::streamsize>(old->size()));

    manager_->storeICONImage(solidImage(32, 200), app);
    drain();
    EXPECT_EQ(readBytes(file), *old);
    auto all = stored();
    ASSERT_TRUE(all.count(app));
    EXPECT_EQ(QVUtils::base64DecodeData(all.at(app), false),
              QVImage::imageWithPNGData(*old)->TIFFRepresentation());
}

TEST_F(QVICONManagerTest, NothingWithoutFolderImageOrIdentifier) {
    const std::string app = id("nofolder");
    manager_->setICONFolderPath(std::nullopt);
    manager_->storeICONImage(solidImage(4, 1), app);
    drain();
    EXPECT_EQ(manager_->loadImageOfIdentifier(app), nullptr);
    bool logged = false;
    for (const auto& e : QVLogManager::sharedInstance().recentLogEntries())
        logged = logged || e.message.find("Icon folder not config.") != std::string::npos;
    EXPECT_TRUE(logged);

    manager_->setICONFolderPath(folder_.string());
    EXPECT_FALSE(fs::exists(folder_ / (app + ".png")));
    EXPECT_FALSE(stored().count(app));
    // The earlier store was not recorded, so this one writes.
    manager_->storeICONImage(solidImage(4, 1), app);
    manager_->storeICONImage(nullptr, id("noimage"));
    manager_->storeICONImage(solidImage(4, 1), "");
    drain();
    EXPECT_TRUE(fs::exists(folder_ / (app + ".png")));
    EXPECT_FALSE(fs::exists(folder_ / (id("noimage") + ".png")));
    EXPECT_FALSE(fs::exists(folder_ / ".png"));
    EXPECT_EQ(manager_->loadImageOfIdentifier(""), nullptr);
}

TEST_F(QVICONManagerTest, UnknownAndEmptyIdentifiersAnswerNothing) {
    EXPECT_EQ(iconOf(id("unknown")), std::nullopt);
    bool called = false;
    manager_->getIconOfBundlId("", [&](auto icons) {
        called = true;
        EXPECT_EQ(icons, std::nullopt);
    });
    EXPECT_TRUE(called);  // synchronously
}

TEST_F(QVICONManagerTest, IdentifiersCannotLeaveTheFolder) {
    fs::create_directories(folder_ / "inner");
    const std::string escaping = "../" + folder_.filename().string() + "-escape";
    manager_->setICONFolderPath((folder_ / "inner").string());
    manager_->storeICONImage(solidImage(4, 1), escaping);
    drain();
    EXPECT_FALSE(fs::exists(folder_ / (folder_.filename().string() + "-escape.png")));
    EXPECT_FALSE(fs::exists(folder_.parent_path() / (folder_.filename().string() + "-escape.png")));
    EXPECT_FALSE(stored().count(escaping));
    EXPECT_EQ(manager_->loadImageOfIdentifier("../x"), nullptr);
    EXPECT_EQ(iconOf("a/b"), std::nullopt);
}

TEST_F(QVICONManagerTest, ConcurrentStoresOfOneIdentifierLeaveOneWholeFile) {
    const std::string app = id("race");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                manager_->storeICONImage(solidImage(64, static_cast<uint8_t>(t * 10 + i)), app);
        });
    }
    for (auto& t : threads) t.join();
    drain();
    auto image = QVImage::imageWithContentsOfFile((folder_ / (app + ".png")).string());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 64u);
    // Only the icon remains: no temporary files.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace
