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

enum class Extensions { Acceptable, Mandatory, Malformed };

// The parser reads the extensions without keeping them; they are found again
// in the entry's bytes past the fields it did keep: version and length (4),
// config_id (1), kem_id (2), the key and the suites with their two-byte
// lengths, maximum_name_length (1), then the name with its one-byte length.
Extensions extensionsOf(const QVECHConfig& config) {
    QVECHReader entry(config.rawBytes());
    const size_t beforeName =
        4 + 1 + 2 + 2 + config.publicKey().size() + 2 + 4 * config.cipherSuites().size() + 1;
    std::vector<uint8_t> name, extensions;
    if (!entry.skip(beforeName) || !entry.readLengthPrefixedBytes(&name, 1) ||
        !entry.readLengthPrefixedBytes(&extensions, 2))
        return Extensions::Malformed;
    QVECHReader list(std::move(extensions));
    bool mandatory = false;
    while (!list.atEnd()) {
        uint16_t type = 0;
        std::vector<uint8_t> data;
        if (!list.readU16(&type) || !list.readLengthPrefixedBytes(&data, 2))
            return Extensions::Malformed;
        if (type & 0x8000) mandatory = true;
    }
    return mandatory ? Extensions::Mandatory : Extensions::Acceptable;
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
        const Extensions extensions = extensionsOf(config);
        if (extensions == Extensions::Malformed)
            return refuse("a configuration's extensions do not fit their length");
        if (extensions == Extensions::Mandatory || !config.isSupported() ||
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
