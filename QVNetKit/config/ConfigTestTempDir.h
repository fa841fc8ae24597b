#pragma once
// Test-only: a temporary folder made with mkdtemp and removed with everything
// in it when the object goes away.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qv::test {

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "qvconfigXXXXXX").string();
        // gtest reports the exception as the test's failure.
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed for " + t);
        path = t;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `text` to `name` under the folder, making missing parent folders;
    // answers the file's path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = path + "/" + name;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    std::string path;
};

}  // namespace qv::test
