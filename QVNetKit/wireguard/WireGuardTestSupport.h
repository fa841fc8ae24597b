#pragma once
// Helpers of the device-layer tests: wireguard-tools' `wg` and `wg-quick`
// as independent readers and writers of keys and configuration text.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "SocketTestPeers.h"

namespace wgtest {

using sockettest::programAvailable;
using sockettest::readFile;
using sockettest::TempDir;

// Runs a program with `input` on its standard input; its standard output
// when it exits 0, else nullopt. Standard error goes to `errorFile` when
// one is named.
inline std::optional<std::string> run(const std::vector<std::string>& args,
                                      const std::string& input = "",
                                      const std::string& errorFile = "/dev/null") {
    TempDir dir;
    const std::string in = dir.file("in");
    const std::string out = dir.file("out");
    {
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return readFile(out);
}

inline std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

inline bool wgAvailable() { return programAvailable("wg"); }

// `wg genkey`, `wg pubkey`, `wg genpsk`, without the trailing newline.
inline std::string wgGenkey() { return chomp(run({"wg", "genkey"}).value_or("")); }
inline std::string wgGenpsk() { return chomp(run({"wg", "genpsk"}).value_or("")); }
inline std::optional<std::string> wgPubkey(const std::string& privateBase64) {
    auto out = run({"wg", "pubkey"}, privateBase64 + "\n");
    if (!out) return std::nullopt;
    return chomp(*out);
}

}  // namespace wgtest
