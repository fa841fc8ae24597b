// ECHConfigLists come from HTTPS records of any DNS server: every one is
// checked here, through the TLS client's parser, before the TLS layer may
// use it.

#include <cstdint>
#include <cstdlib>

#include "QVECHConfigList.h"
#include "QVUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    std::string why;
    auto configs = qv_ech_check_config_list(bytes, &why);
    if (!configs) {
        if (why.empty()) abort();
        return 0;
    }
    if (configs->empty()) abort();
    for (const auto& c : *configs) {
        if (!c.isSupported() || !c.publicName() || c.publicName()->size() > 255) abort();
        if (c.rawBytes().size() < 4 || c.rawBytes().size() > size) abort();
    }
    // What the resolver accepts, the TLS client selects from.
    std::vector<QVECHConfig> all;
    auto selected = QVECHConfig::selectSupportedFromConfigList(bytes, &all);
    if (!selected || all.size() < configs->size()) abort();
    // The base64 form of an accepted list is accepted the same way.
    auto again = qv_ech_check_config_list_base64(QVUtils::base64EncodeData(bytes));
    if (!again || again->size() != configs->size()) abort();
    return 0;
}
