// ECHConfigLists reach the TLS client from DNS records and from
// configuration files: any bytes must parse or fail cleanly, and a
// selection must be one the HPKE sender can use.

#include <cstdint>
#include <cstdlib>

#include "QVECHConfig.h"
#include "QVUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    std::vector<QVECHConfig> all;
    QVError error;
    auto selected = QVECHConfig::selectSupportedFromConfigList(bytes, &all, &error);
    if (error.code != 0) {
        if (selected || !all.empty() || error.domain != QVECHConfigErrorDomain) abort();
        if (error.code < 1 || error.code > 16 || error.message.empty()) abort();
        return 0;
    }
    for (const auto& c : all) {
        if (c.rawBytes().size() > size) abort();
        if (c.version() == QVECHConfigVersionFE0D && c.rawBytes().size() < 4) abort();
    }
    if (selected) {
        if (!selected->isSupported() || selected->publicKey().size() != 32) abort();
        const auto suite = selected->firstSupportedCipherSuite();
        if (suite.kdfId() != 1 || (suite.aeadId() != 1 && suite.aeadId() != 3)) abort();
    }
    // The base64 form selects the same configuration.
    auto again = QVECHConfig::selectSupportedFromBase64(QVUtils::base64EncodeData(bytes));
    if (again.has_value() != selected.has_value()) abort();
    if (again && again->rawBytes() != selected->rawBytes()) abort();
    return 0;
}
