// The known-hosts table on its own: the file's lines, its bounds, and the
// verdicts for first, same and changed keys, in memory and in a file shared
// by several tables.

#include "ssh_known_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../../sockets/SocketTestPeers.h"

namespace {

using Verdict = QVSSHKnownHosts::Verdict;

QVSSHHostKeyDigest digestOf(uint8_t fill) {
    QVSSHHostKeyDigest digest{};
    digest.fill(fill);
    digest[0] = 0x80;  // a "+" or "/" in the base64 text now and then
    return digest;
}

TEST(SSHKnownHosts, ServerNames) {
    struct Case {
        std::string host;
        int64_t port;
        std::optional<std::string> name;
    } cases[] = {
        {"127.0.0.1", 22, "127.0.0.1:22"},
        {"Jump.Example.COM", 2222, "jump.example.com:2222"},
        {"::1", 22, "[::1]:22"},
        {"[2001:db8::1]", 65535, "[2001:db8::1]:65535"},
        {"", 22, std::nullopt},
        {"a b", 22, std::nullopt},
        {"host\n127.0.0.1:22 ssh-ed25519 SHA256:x", 22, std::nullopt},
        {std::string(256, 'a'), 22, std::nullopt},
        {"host", 0, std::nullopt},
        {"host", 65536, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(ssh_known_hosts_server(c.host, c.port), c.name);
    }
}

TEST(SSHKnownHosts, TheFileTextReadsBackAndBadTextIsRefusedWithItsLine) {
    const std::vector<QVSSHKnownHost> entries = {
        {"127.0.0.1:22", "ssh-ed25519", digestOf(1)},
        {"[::1]:2222", "ecdsa-sha2-nistp256", digestOf(2)},
        {"jump.example.com:65535", "ssh-rsa", digestOf(3)},
    };
    const std::string text = ssh_known_hosts_format(entries);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "127.0.0.1:22 ssh-ed25519 " + ssh_known_hosts_fingerprint(digestOf(1)));
    std::string reason;
    EXPECT_EQ(ssh_known_hosts_parse(text, &reason), entries) << reason;
    // Comments, blank lines, CR LF and extra blanks are read past.
    EXPECT_EQ(ssh_known_hosts_parse("# mine\n\n  127.0.0.1:22\tssh-ed25519  " +
                                        ssh_known_hosts_fingerprint(digestOf(1)) + " \r\n",
                                    &reason)
                  ->size(),
              1u);
    EXPECT_EQ(ssh_known_hosts_parse("", &reason)->size(), 0u);

    const std::string fp = ssh_known_hosts_fingerprint(digestOf(1));
    struct Case {
        std::string text;
        const char* reason;
    } cases[] = {
        {"127.0.0.1:22 ssh-ed25519\n", "line 1: is not"},
        {"127.0.0.1:22 ssh-ed25519 " + fp + " extra\n", "line 1: is not"},
        {"# x\n127.0.0.1 ssh-ed25519 " + fp + "\n", "line 2: does not start with a host and port"},
        {"127.0.0.1:0 ssh-ed25519 " + fp + "\n", "host and port"},
        {"127.0.0.1:70000 ssh-ed25519 " + fp + "\n", "host and port"},
        {"::1:22 ssh-ed25519 " + fp + "\n", "host and port"},
        {"127.0.0.1:22 ssh/ed25519 " + fp + "\n", "names no key type"},
        {"127.0.0.1:22 ssh-ed25519 MD5:" + fp.substr(7) + "\n", "holds no SHA256"},
        {"127.0.0.1:22 ssh-ed25519 SHA256:AAAA\n", "holds no SHA256"},
        {"127.0.0.1:22 ssh-ed25519 " + fp + "\n127.0.0.1:22 ssh-rsa " + fp + "\n",
         "line 2: names a server an earlier line names"},
        {std::string(kSSHKnownHostsMaxBytes + 1, '#'), "is larger than 256 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        reason.clear();
        EXPECT_FALSE(ssh_known_hosts_parse(c.text, &reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    std::string many;
    for (size_t i = 0; i <= kSSHKnownHostsMaxEntries; ++i)
        many += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                ":22 ssh-ed25519 " + fp + "\n";
    EXPECT_FALSE(ssh_known_hosts_parse(many, &reason));
    EXPECT_NE(reason.find("holds more than 1024 servers"), std::string::npos) << reason;
}

TEST(SSHKnownHosts, InMemoryTheFirstKeyDecides) {
    QVSSHKnownHosts table(std::nullopt);
    EXPECT_EQ(table.check("127.0.0.1", 22, "ssh-ed25519", digestOf(1)).verdict, Verdict::Pinned);
    EXPECT_EQ(table.check("127.0.0.1", 22, "ssh-ed25519", digestOf(1)).verdict, Verdict::Known);
    const auto changed = table.check("127.0.0.1", 22, "ssh-rsa", digestOf(2));
    EXPECT_EQ(changed.verdict, Verdict::Changed);
    ASSERT_TRUE(changed.known);
    EXPECT_EQ(changed.known->keyType, "ssh-ed25519");
    EXPECT_EQ(changed.known->digest, digestOf(1));
    // Another port is another server.
    EXPECT_EQ(table.check("127.0.0.1", 2222, "ssh-rsa", digestOf(2)).verdict, Verdict::Pinned);
    EXPECT_EQ(table.check("", 22, "ssh-rsa", digestOf(2)).verdict, Verdict::Failed);
    // A separate table knows nothing of this one.
    QVSSHKnownHosts other(std::nullopt);
    EXPECT_EQ(other.check("127.0.0.1", 22, "ssh-rsa", digestOf(2)).verdict, Verdict::Pinned);
}

TEST(SSHKnownHosts, TheFileIsSharedReplacedWholeAndBounded) {
    sockettest::TempDir folder;
    const std::string file = folder.file("ssh_known_hosts");
    // Several tables on one file, from several threads: every server lands
    // in it once, and no temporary file is left behind.
    constexpr int kThreads = 4, kServers = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            QVSSHKnownHosts table(file);
            for (int i = 0; i < kServers; ++i) {
                const auto verdict =
                    table
                        .check("10.1." + std::to_string(t) + "." + std::to_string(i), 22,
                               "ssh-ed25519", digestOf(uint8_t(t * kServers + i)))
                        .verdict;
                EXPECT_EQ(verdict, Verdict::Pinned);
            }
        });
    for (auto& thread : threads) thread.join();
    std::string reason;
    auto entries = ssh_known_hosts_parse(sockettest::readFile(file), &reason);
    ASSERT_TRUE(entries) << reason;
    EXPECT_EQ(entries->size(), size_t(kThreads * kServers));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);

    QVSSHKnownHosts table(file);
    EXPECT_EQ(table.check("10.1.3.7", 22, "ssh-ed25519", digestOf(3 * kServers + 7)).verdict,
              Verdict::Known);
    EXPECT_EQ(table.check("10.1.3.7", 22, "ssh-ed25519", digestOf(9)).verdict, Verdict::Changed);

    // Filled to its bound, the file takes no further server, and says why.
    std::string full;
    for (size_t i = 0; i < kSSHKnownHostsMaxEntries; ++i)
        full += "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                ":22 ssh-ed25519 " + ssh_known_hosts_fingerprint(digestOf(1)) + "\n";
    std::ofstream(file, std::ios::trunc) << full;
    const auto refused = table.check("10.3.0.1", 22, "ssh-ed25519", digestOf(1));
    EXPECT_EQ(refused.verdict, Verdict::Failed);
    EXPECT_NE(refused.reason.find("full"), std::string::npos) << refused.reason;
    EXPECT_EQ(table.check("10.2.3.255", 22, "ssh-ed25519", digestOf(1)).verdict, Verdict::Known);
    EXPECT_EQ(sockettest::readFile(file), full);
}

TEST(SSHKnownHosts, AFileThatCannotBeReadTrustsNothing) {
    sockettest::TempDir folder;
    const std::string file = folder.file("ssh_known_hosts");
    std::ofstream(file) << "garbage\n";
    QVSSHKnownHosts table(file);
    const auto result = table.check("127.0.0.1", 22, "ssh-ed25519", digestOf(1));
    EXPECT_EQ(result.verdict, Verdict::Failed);
    EXPECT_EQ(result.reason, "known-hosts file " + file +
                                 " line 1: is not \"<host>:<port> <key type> SHA256:<digest>\"");
    EXPECT_EQ(sockettest::readFile(file), "garbage\n");
    // A link in the file's place is not followed.
    const std::string link = folder.file("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    QVSSHKnownHosts linked(link);
    const auto viaLink = linked.check("127.0.0.1", 22, "ssh-ed25519", digestOf(1));
    EXPECT_EQ(viaLink.verdict, Verdict::Failed);
    EXPECT_NE(viaLink.reason.find("cannot be read"), std::string::npos) << viaLink.reason;
}

// A pipe with no writer would block the connection that asked (and the file
// lock with it) for ever; a folder cannot be read as text.
TEST(SSHKnownHosts, AFileThatIsNotRegularIsRefusedAtOnce) {
    sockettest::TempDir folder;
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder.file("directory");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    for (const std::string& path : {fifo, directory}) {
        QVSSHKnownHosts table(path);
        const auto result = table.check("127.0.0.1", 22, "ssh-ed25519", digestOf(1));
        EXPECT_EQ(result.verdict, Verdict::Failed) << path;
        EXPECT_EQ(result.reason, "known-hosts file " + path + " is not a regular file");
    }
}

}  // namespace
