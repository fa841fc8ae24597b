#include "QVECHConfigList.h"

#include "QVUtils.h"

namespace {

// Dot-separated labels of letters, digits and hyphens, not an IPv4 address.
bool isHostName(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.back() == '.') return false;
    size_t label = 0;
    bool allNumeric = true;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-') return false;
        if (!(c >= '0' && c <= '9')) allNumeric = false;
        if (++label > 63) return false;
    }
    return !allNumeric;
}

}  // namespace

std::optional<std::vector<QVECHConfig>> qv_ech_check_config_list(std::span<const uint8_t> bytes,
                                                                 std::string* error) {
    auto refuse = [error](std::string why) -> std::optional<std::vector<QVECHConfig>> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    // The parser reads a shorter list and ignores what follows it; a record
    // carrying bytes beyond its list is refused here.
    if (bytes.size() < 2 || size_t(bytes[0] << 8 | bytes[1]) + 2 != bytes.size() ||
        bytes.size() == 2)
        return refuse("the list length does not match its bytes");
    std::vector<QVECHConfig> all;
    QVError parseError;
    QVECHConfig::selectSupportedFromConfigList(bytes, &all, &parseError);
    if (parseError.code != 0) return refuse(parseError.message);

    std::vector<QVECHConfig> usable;
    for (auto& config : all) {
        if (config.version() != QVECHConfigVersionFE0D) continue;
        if (config.extensionsKind() == QVECHConfig::Extensions::Malformed)
            return refuse("a configuration's extensions do not fit their length");
        if (!config.isSupported() ||
            !isHostName(*config.publicName()))
            continue;
        usable.push_back(std::move(config));
    }
    if (usable.empty()) return refuse("the list holds no configuration this client can use");
    return usable;
}

std::optional<std::vector<QVECHConfig>> qv_ech_check_config_list_base64(std::string_view base64,
                                                                        std::string* error) {
    auto bytes = QVUtils::base64DecodeData(base64, false, false);
    if (!bytes) {
        if (error) *error = "the list is not base64";
        return std::nullopt;
    }
    return qv_ech_check_config_list(*bytes, error);
}
