// The history, process and export queries given any query: the input is read
// as a JSON object when it is one and else as URL query items (as the router
// delivers them). Each operation completes exactly once, before it returns
// here, either with a 400 error that has a message or with an answer within
// its page limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QVControlHTTPServer.h"
#include "QVControlServiceRecords.h"
#include "QVDBManager.h"
#include "QVLogManager.h"
#include "QVProxySocketRecord.h"
#include "QVTunnelRecord.h"

namespace {

namespace records = QVControlServiceRecords;

constexpr int64_t kLiveRecords = 5;

std::vector<std::shared_ptr<QVTunnelRecord>> liveRecords() {
    std::vector<std::shared_ptr<QVTunnelRecord>> out;
    for (int64_t id = 1; id <= kLiveRecords; ++id) {
        auto record = std::make_shared<QVTunnelRecord>();
        record->setId_(id);
        auto inbound = std::make_shared<QVProxySocketRecord>();
        inbound->setHeaderString("GET /" + std::to_string(id) + " HTTP/1.1\r\nHost: h\r\n\r\n");
        record->setProxyRecord(inbound);
        out.push_back(std::move(record));
    }
    return out;
}

// Runs one operation and checks what it answered.
template <class Call, class Check>
void once(Call call, Check check) {
    int calls = 0;
    call([&](std::optional<nlohmann::json> answer, std::optional<QVError> error) {
        ++calls;
        if (error) {
            if (answer || error->code != 400 || error->message.empty()) std::abort();
            return;
        }
        if (!answer || !answer->is_object()) std::abort();
        check(*answer);
    });
    if (calls != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
        return true;
    }();
    (void)quiet;
    // Closed: every page is empty, and the export's history is too.
    static const auto database = QVDBManager::create();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    nlohmann::json query = nlohmann::json::parse(input, nullptr, false);
    if (query.is_discarded() || !query.is_object()) {
        query = nlohmann::json::object();
        for (const auto& [key, value] : QVControlHTTPServer::_queryDictionary(input))
            query[key] = value;
    }

    once([&](auto done) { records::historyConnectionsWithQuery(*database, query, done); },
         [](const nlohmann::json& page) {
             if (!page["connections"].empty() || page["has_more"] != false) std::abort();
         });
    once([&](auto done) { records::processHistoryWithQuery(*database, query, done); },
         [](const nlohmann::json& page) {
             if (!page["processes"].empty()) std::abort();
         });
    // Without a capture store the document is made at once.
    records::HARSources sources;
    sources.liveRecords = liveRecords;
    sources.database = database.get();
    once([&](auto done) { records::harExportWithQuery(sources, query, done); },
         [](const nlohmann::json& har) {
             const auto& entries = har["log"]["entries"];
             if (!entries.is_array() || int64_t(entries.size()) > kLiveRecords) std::abort();
         });
    return 0;
}
