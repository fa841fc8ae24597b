// The debug folders' path resolution given any root name and subpath: the
// input's first byte picks a root ("share", "tmp", "content", or the rest of
// the input's first line as a name) and the rest is the subpath, NUL bytes,
// dots, backslashes and escapes included. A temporary root made once holds
// a folder, a file, a link inside and a link outside. A resolved path is
// always the root or below it, with no "." or ".." component and no link
// on the way; every refusal is a 400 with one of the known messages.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "QVControlServiceDebugFiles.h"
#include "QVControlServiceStatus.h"
#include "QVLogManager.h"
#include "QVPath.h"

namespace fs = std::filesystem;

namespace {

fs::path gBase;

void makeRoots() {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-debugfiles-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    gBase = fs::path(pattern).lexically_normal();
    for (const char* name : {"share", "tmp", "content"}) fs::create_directory(gBase / name);
    fs::create_directories(gBase / "content" / "dir" / "sub");
    std::ofstream(gBase / "content" / "dir" / "file.log") << "a\nb\n";
    std::ofstream(gBase / "outside") << "outside\n";
    fs::create_symlink(gBase / "outside", gBase / "content" / "out");
    fs::create_symlink(gBase / "content" / "dir", gBase / "content" / "in");
    fs::create_directories(gBase / "content" / "tailscale");
    auto layout = std::make_shared<QVPath>(std::string("run"));
    layout->setShareParentPath(gBase / "share");
    layout->setTmpPath(gBase / "tmp");
    layout->setContentPath(gBase / "content");
    QVControlStatusSource source;
    source.globalPath = [layout] { return layout; };
    QVControlServiceStatus::installSource(std::move(source));
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(gBase, ignored);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (makeRoots(), true);
    (void)ready;
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string root;
    switch (data[0] % 4) {
        case 0:
            root = "share";
            break;
        case 1:
            root = "tmp";
            break;
        case 2:
            root = "content";
            break;
        default: {
            const size_t end = input.find('\n');
            root = std::string(input.substr(0, end));
            input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        }
    }
    const std::string subpath(input);
    namespace D = QVControlServiceDebugFiles;

    static const std::set<std::string> kMessages = {
        "unknown or unconfigured root", "invalid path", "path escapes root",
        "path could not be inspected", "path contains a symbolic link"};
    QVError error;
    auto resolved = D::_debugResolvedURLForRoot(root, subpath, &error);
    if (!resolved) {
        if (error.code != 400 || !kMessages.count(error.message)) std::abort();
        return 0;
    }
    const std::string rootPath = (gBase / root).string();
    if (*resolved != rootPath && !resolved->starts_with(rootPath + "/")) std::abort();
    const std::string below = resolved->substr(rootPath.size());
    if (below.find("/../") != std::string::npos || below.ends_with("/..") ||
        below.find("/./") != std::string::npos || below.ends_with("/.") ||
        below.find('\0') != std::string::npos)
        std::abort();
    // No link anywhere between the root and the target.
    for (fs::path p = *resolved; p.string().size() > rootPath.size(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) std::abort();
    }
    (void)D::_debugDeniesSensitiveSubpath(subpath, *resolved);
    (void)D::_debugParentSubpath(subpath);
    // The operations on a resolvable path answer or refuse; nothing is
    // written, and a read stays within the root.
    (void)D::debugFileMetadataWithRoot(root, subpath, &error);
    (void)D::debugListDirectoryWithRoot(root, subpath, &error);
    if (auto read = D::debugReadLogWithRoot(root, subpath, "head", 0, 5, &error)) {
        for (const auto& line : (*read)["lines"])
            if (line == "outside") std::abort();
    }
    return 0;
}
