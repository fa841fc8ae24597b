#pragma once
// The tests' independent implementations from npm, run by node: a script
// beside the tests reads a JSON document on stdin, gets the modules' folder
// as its argument and answers JSON. scripts/install-deps.sh installs the
// modules into build/npm.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nodeoracle {

inline const std::string kNodeModules = VEYRA_SOURCE_DIR "/build/npm/node_modules";

// Node and every named package are there.
inline bool installed(std::initializer_list<const char*> packages) {
    if (::access("/usr/bin/node", X_OK) != 0) return false;
    for (const char* package : packages) {
        if (!std::filesystem::exists(kNodeModules + "/" + package + "/package.json")) return false;
    }
    return true;
}

// `script` (a path under the source folder) over `input`; none when node
// fails or answers no JSON. The answer is read up to 8 MiB.
inline std::optional<nlohmann::json> ask(const std::string& script, const nlohmann::json& input) {
    char path[] = "/tmp/qv-node-oracle-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return std::nullopt;
    const std::string body = input.dump();
    const bool written = ::write(fd, body.data(), body.size()) == ssize_t(body.size());
    ::close(fd);
    std::optional<nlohmann::json> answer;
    const std::string command = std::string("/usr/bin/node '") + VEYRA_SOURCE_DIR + "/" + script +
                                "' '" + kNodeModules + "' < '" + path + "'";
    if (FILE* pipe = written ? ::popen(command.c_str(), "r") : nullptr) {
        std::string out;
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0 && out.size() < (8u << 20))
            out.append(buffer, n);
        const int status = ::pclose(pipe);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            auto parsed = nlohmann::json::parse(out, nullptr, false);
            if (!parsed.is_discarded()) answer = std::move(parsed);
        }
    }
    ::unlink(path);
    return answer;
}

}  // namespace nodeoracle
