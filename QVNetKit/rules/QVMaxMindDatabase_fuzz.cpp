// MaxMind database files of any content: opening checks the metadata, and
// lookups walk the search tree and the data section the file describes, so
// every offset in it comes from the file. Country and AS-number lookups run
// through the services the rules use, and the reader directly.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "QVGEOIP.h"
#include "QVMaxMindDatabase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    // The text outlives every static: the file is removed when the run ends.
    static const std::string& path = *new std::string(
        (std::filesystem::temp_directory_path() / ("qvfuzz-" + std::to_string(getpid()) + ".mmdb"))
            .string());
    static const bool removeAtExit = atexit([] { unlink(path.c_str()); }) == 0;
    (void)removeAtExit;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));

    std::string derived = "81.";
    for (size_t i = 0; i < 3; ++i)
        derived += std::to_string(size > i ? data[i] : 0) + (i < 2 ? "." : "");
    const char* const kAddresses[] = {"81.2.3.4",    "1.1.1.1", "8.8.8.8",       "192.0.2.1",
                                      "2001:db8::1", "::1",     "not an address"};

    int status = 0;
    if (auto db = qv::detail::MaxMindDatabase::open(path, &status)) {
        for (const char* a : kAddresses) {
            auto record = db->lookupString(a);
            (void)db->utf8StringAt(record, {"country", "iso_code"});
            (void)db->uint32At(record, {"autonomous_system_number"});
            (void)db->utf8StringAt(record, {"list", "0"});
        }
        (void)db->lookupString(derived);
    }
    QVGEOIP geo;
    geo.openDB(path);
    QVASN asn;
    asn.openDB(path);
    for (const char* a : kAddresses) {
        (void)geo.lookupCountryCode(a);
        (void)asn.lookupASN(a);
        (void)asn.lookupOrganization(a);
    }
    return 0;
}
