// The connection page given any query and any record texts: the input's
// first line is the query, read as a JSON object when it is one and else as
// URL query items (as the router delivers them); every further line is one
// connection's record text, its id taken from the line's first bytes. The
// page never passes its entry or byte limits, counts every connection, and
// names a next cursor exactly when it has more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "QVControlHTTPServer.h"
#include "QVControlServiceStatus.h"
#include "QVLogManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
        return true;
    }();
    (void)quiet;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    const std::string_view first = input.substr(0, end);
    nlohmann::json query = nlohmann::json::parse(first, nullptr, false);
    if (query.is_discarded() || !query.is_object()) {
        query = nlohmann::json::object();
        for (const auto& [key, value] : QVControlHTTPServer::_queryDictionary(first))
            query[key] = value;
    }
    std::vector<QVControlServiceStatus::ConnectionEntrySource> connections;
    for (std::string_view rest = end == std::string_view::npos ? "" : input.substr(end + 1);
         !rest.empty();) {
        const size_t next = rest.find('\n');
        std::string line(rest.substr(0, next));
        rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
        int64_t id = 0;
        std::memcpy(&id, line.data(), std::min(line.size(), sizeof id));
        connections.push_back({id % 64, [line] { return std::optional<std::string>(line); }});
    }
    const size_t total = connections.size();

    QVError error;
    auto page = QVControlServiceStatus::connectionPage(query, connections, &error);
    if (!page) {
        if (error.code != 400 || error.message.empty()) std::abort();
        return 0;
    }
    const auto& listed = (*page)["connections"];
    if (!listed.is_array() || listed.size() > 1000 || (*page)["total"] != total ||
        (*page)["page_size"] != listed.size())
        std::abort();
    if (listed.dump().size() > 3145728) std::abort();
    if ((*page)["has_more"] == true && !page->contains("next_cursor")) std::abort();
    if ((*page)["has_more"] == false && page->contains("next_cursor")) std::abort();
    return 0;
}
