#pragma once
// Trust on first use for SSH servers that have no "server-fingerprint": the
// first host key a server shows is remembered, and a later connection that
// shows another key is refused. Without this, such a policy would hand its
// password to whoever answers in the server's place.
//
// Keys are remembered in a known-hosts file, one server a line:
//   <host>:<port> <key type> SHA256:<base64 of the key blob's SHA-256>
// (an IPv6 address in brackets; blank lines and lines starting with "#" are
// skipped). The file is small and bounded; it is replaced as a whole
// (written beside it, then renamed over it) and is owner-only. A file that
// cannot be read or does not parse refuses every server it would have to
// vouch for, with the reason: trusting in its place would defeat it.
//
// Without a file the table lives in memory, for the owner's lifetime only.
//
// Kept free of the SSH library so that the file reader can be fuzzed.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh_host_key_pin.h"

inline constexpr size_t kSSHKnownHostsMaxBytes = 256 * 1024;
inline constexpr size_t kSSHKnownHostsMaxEntries = 1024;

struct QVSSHKnownHost {
    std::string server;   // "host:port"
    std::string keyType;  // as the key names itself, e.g. "ssh-ed25519"
    QVSSHHostKeyDigest digest{};

    friend bool operator==(const QVSSHKnownHost&, const QVSSHKnownHost&) = default;
};

// "host:port" for a server ("[address]:port" for an IPv6 address), the host
// lower-cased; nullopt for an empty host, one longer than 255 bytes or with
// whitespace or control characters, or a port outside 1 to 65535.
std::optional<std::string> ssh_known_hosts_server(std::string_view host, int64_t port);

// The entries of a known-hosts file's text; nullopt and `reason` (the line
// and what is wrong with it) when the text is longer than the bound, holds
// more entries than the bound, a line that does not parse, or one server
// twice.
std::optional<std::vector<QVSSHKnownHost>> ssh_known_hosts_parse(std::string_view text,
                                                                 std::string* reason);

// The file text of `entries`, which `ssh_known_hosts_parse` reads back.
std::string ssh_known_hosts_format(const std::vector<QVSSHKnownHost>& entries);

// "SHA256:" and the base64 of the digest without its trailing "=".
std::string ssh_known_hosts_fingerprint(const QVSSHHostKeyDigest& digest);

class QVSSHKnownHosts {
public:
    enum class Verdict {
        Known,    // the server showed the key remembered for it
        Pinned,   // first sight: the key is now remembered
        Changed,  // the server showed another key than the remembered one
        Failed,   // the table could not be read or written: trust nothing
    };
    struct Result {
        Verdict verdict = Verdict::Failed;
        std::optional<QVSSHKnownHost> known;  // the remembered entry, for Changed
        std::string reason;                   // for Failed
    };

    // Backed by the file at `path`; memory only when none.
    explicit QVSSHKnownHosts(std::optional<std::string> path);

    // Whether the server host:port may be trusted with this key, remembering
    // it when the server has none yet.
    Result check(std::string_view host, int64_t port, std::string_view keyType,
                 const QVSSHHostKeyDigest& digest);

    const std::optional<std::string>& path() const { return path_; }

private:
    Result checkIn(std::vector<QVSSHKnownHost>& entries, const std::string& server,
                   std::string_view keyType, const QVSSHHostKeyDigest& digest, bool* added) const;
    std::optional<std::vector<QVSSHKnownHost>> readFile(std::string* reason) const;
    bool writeFile(const std::vector<QVSSHKnownHost>& entries, std::string* reason) const;

    const std::optional<std::string> path_;
    std::mutex memoryMutex_;
    std::vector<QVSSHKnownHost> memory_;
};
