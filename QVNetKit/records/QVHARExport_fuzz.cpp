// Captured heads and bodies are whatever crossed the wire: the export must
// take any bytes as request head, response head and the two captures.
// Input: four parts separated by the byte 0x00.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QVHARExport.h"
#include "QVTunnelRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(4);
    size_t part = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part < 3) {
            ++part;
        } else {
            parts[part].push_back(static_cast<char>(data[i]));
        }
    }
    (void)QVHARExport::decodeChunked(data, size);
    auto record = std::make_shared<QVTunnelRecord>();
    auto inbound = std::make_shared<QVProxySocketRecord>(1);
    record->setProxyRecord(inbound);
    record->setId_(1);
    if (!parts[0].empty() && parts[0][0] == 'S') {
        inbound->setSSLHeaderString(parts[0]);
        inbound->setSSLResponseHeader(parts[1]);
    } else {
        inbound->setHeaderString(parts[0]);
        inbound->setResponseHeader(parts[1]);
    }
    QVHARExport::Bodies bodies{{1,
                                {std::vector<uint8_t>(parts[2].begin(), parts[2].end()),
                                 std::vector<uint8_t>(parts[3].begin(), parts[3].end())}}};
    auto har = QVHARExport::harWithRecords({record}, bodies, {}, 0);
    (void)har.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
