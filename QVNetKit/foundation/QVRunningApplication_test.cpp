#include "QVRunningApplication.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "QVImage.h"

namespace {

namespace fs = std::filesystem;

std::string selfExe() {
    char buf[PATH_MAX];
    return realpath("/proc/self/exe", buf) ? buf : "";
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void writePNG(const fs::path& path, uint32_t size) {
    std::vector<uint8_t> px(size_t{size} * size * 4, 0x7f);
    auto png = QVImage::imageWithRGBA(size, size, px)->PNGRepresentation();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
}

// Points the XDG data directories and the locale at a private tree for the
// test's lifetime.
class QVRunningApplicationTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvapps-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        root_ = tmpl;
        dataHome_ = root_ / "home" / ".local" / "share";
        dataDir_ = root_ / "sys";
        fs::create_directories(dataHome_);
        fs::create_directories(dataDir_);
        for (const char* name :
             {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "LANG", "LC_ALL", "LC_MESSAGES"}) {
            const char* v = getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
        setenv("XDG_DATA_DIRS", dataDir_.c_str(), 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "C", 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_, dataHome_, dataDir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(QVRunningApplicationTest, NoEntryMeansNoApplication) {
    EXPECT_FALSE(QVRunningApplication::applicationWithProcessIdentifier(getpid()));
    EXPECT_FALSE(QVRunningApplication::applicationWithProcessIdentifier(0));
    EXPECT_FALSE(QVRunningApplication::applicationWithProcessIdentifier(-5));
}

TEST_F(QVRunningApplicationTest, FindsEntryByExecutable) {
    writeFile(dataHome_ / "applications" / "org" / "veyra" / "Tester.desktop",
              "# a comment\n[Desktop Entry]\nType=Application\nName=Veyra Tester\n"
              "Name[de]=Veyra Prüfer\nName[de_CH]=Veyra Prüfer CH\nExec=" +
                  selfExe() + " --flag %u\nIcon=veyra-tester\n[Desktop Action x]\nName=Other\n");
    writePNG(dataHome_ / "icons" / "hicolor" / "48x48" / "apps" / "veyra-tester.png", 48);
    writePNG(dataDir_ / "icons" / "hicolor" / "128x128" / "apps" / "veyra-tester.png", 128);

    auto app = QVRunningApplication::applicationWithProcessIdentifier(getpid());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->processIdentifier, getpid());
    EXPECT_EQ(app->localizedName, "Veyra Tester");
    EXPECT_EQ(app->bundleIdentifier, "org-veyra-Tester");
    EXPECT_EQ(app->bundlePath, (dataHome_ / "applications/org/veyra/Tester.desktop").string());
    EXPECT_EQ(app->bundleURLString(), "file://" + app->bundlePath);
    ASSERT_TRUE(app->icon);
    EXPECT_EQ(app->icon->width(), 128u);  // the preferred size wins over the first folder

    setenv("LANG", "de_CH.UTF-8", 1);
    EXPECT_EQ(QVRunningApplication::applicationWithProcessIdentifier(getpid())->localizedName,
              "Veyra Prüfer CH");
    setenv("LANG", "de_AT.UTF-8", 1);
    EXPECT_EQ(QVRunningApplication::applicationWithProcessIdentifier(getpid())->localizedName,
              "Veyra Prüfer");
    setenv("LC_ALL", "fr_FR.UTF-8", 1);
    EXPECT_EQ(QVRunningApplication::applicationWithProcessIdentifier(getpid())->localizedName,
              "Veyra Tester");
}

TEST_F(QVRunningApplicationTest, EntrySelection) {
    // Skipped: hidden, not an application, launched through a shell, another
    // program. Then a quoted path with a space that links to this executable.
    fs::path linkDir = root_ / "with space";
    fs::create_directories(linkDir);
    fs::create_symlink(selfExe(), linkDir / "tester");
    auto apps = dataDir_ / "applications";
    writeFile(apps / "a-hidden.desktop",
              "[Desktop Entry]\nType=Application\nName=H\nHidden=true\nExec=" + selfExe() + "\n");
    writeFile(apps / "b-link.desktop",
              "[Desktop Entry]\nType=Link\nName=L\nExec=" + selfExe() + "\n");
    writeFile(apps / "c-shell.desktop",
              "[Desktop Entry]\nType=Application\nName=S\nExec=sh -c \"" + selfExe() + "\"\n");
    writeFile(apps / "d-other.desktop",
              "[Desktop Entry]\nType=Application\nName=O\nExec=/bin/true\n");
    writeFile(apps / "e-quoted.desktop",
              "[Desktop Entry]\nType=Application\nName=Q\nExec=env A=1 \"" +
                  (linkDir / "tester").string() + "\" %F\nIcon=" + (root_ / "abs.png").string() +
                  "\n");
    writePNG(root_ / "abs.png", 16);

    auto app = QVRunningApplication::applicationWithProcessIdentifier(getpid());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleIdentifier, "e-quoted");
    ASSERT_TRUE(app->icon);
    EXPECT_EQ(app->icon->width(), 16u);

    // The same ID in the user's folder wins over the system folder; TryExec
    // decides over Exec; an icon name found nowhere gives no icon.
    writeFile(dataHome_ / "applications" / "e-quoted.desktop",
              "[Desktop Entry]\nType=Application\nName=User copy\nTryExec=" + selfExe() +
                  "\nExec=/bin/true\nIcon=nowhere-to-be-found\n");
    app = QVRunningApplication::applicationWithProcessIdentifier(getpid());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->localizedName, "User copy");
    EXPECT_FALSE(app->icon);
}

TEST_F(QVRunningApplicationTest, PixmapsAndIconExtensions) {
    writeFile(
        dataDir_ / "applications" / "pix.desktop",
        "[Desktop Entry]\nType=Application\nName=P\nExec=" + selfExe() + "\nIcon=pix-icon.png\n");
    writePNG(dataDir_ / "pixmaps" / "pix-icon.png", 24);
    auto app = QVRunningApplication::applicationWithProcessIdentifier(getpid());
    ASSERT_TRUE(app && app->icon);
    EXPECT_EQ(app->icon->width(), 24u);

    // Not a PNG: no icon, but still the application.
    writeFile(dataDir_ / "pixmaps" / "pix-icon.png", "not an image");
    app = QVRunningApplication::applicationWithProcessIdentifier(getpid());
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->icon);
}

}  // namespace
