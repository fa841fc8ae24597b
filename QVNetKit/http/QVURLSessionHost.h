#pragma once
// The host table of the engine's HTTP client: names mapped to addresses, read
// once from the system's hosts file when the table is first used. A task
// connects to the table's address for its URL host (looked up in lower case)
// while its TLS peer name and Host line keep the name.

#include <string>
#include <string_view>
#include <unordered_map>

class QVURLSessionHost {
public:
    using Table = std::unordered_map<std::string, std::string>;

    static QVURLSessionHost& sharedInstance();

    // Read without a lock by tasks; replaced only by the import (or tests).
    const Table& hosts() const { return hosts_; }
    void setHosts(Table hosts) { hosts_ = std::move(hosts); }
    void _importDNSFromHostFile();

    // The table made from hosts-file text.
    static Table parseHostsText(std::string_view text);
    // Path read by the import; for tests.
    static void setHostsFilePathForTesting(std::string path);

private:
    QVURLSessionHost();
    Table hosts_;
};
