#include "QVFingerprintNames.h"

#include <string>
#include <unordered_map>

#include "QVLineText.h"

namespace {

const std::unordered_map<std::string, uint64_t>& presetTable() {
    static const std::unordered_map<std::string, uint64_t> table = [] {
        std::unordered_map<std::string, uint64_t> t;
        const char* chrome[] = {"chrome",
                                "edge",
                                "360",
                                "qq",
                                "android",
                                "random",
                                "randomized",
                                "randomizednoalpn",
                                "chrome120",
                                "chrome_psk",
                                "chrome_psk_shuffle",
                                "chrome_padding_psk_shuffle",
                                "chrome_pq",
                                "chrome_pq_psk",
                                "hellochrome_auto",
                                "hellochrome_58",
                                "hellochrome_62",
                                "hellochrome_70",
                                "hellochrome_72",
                                "hellochrome_83",
                                "hellochrome_87",
                                "hellochrome_96",
                                "hellochrome_100",
                                "hellochrome_102",
                                "hellochrome_106_shuffle",
                                "hellochrome_120",
                                "hellochrome_131",
                                "hellochrome_100_psk",
                                "hellochrome_112_psk_shuf",
                                "hellochrome_114_padding_psk_shuf",
                                "hellochrome_115_pq",
                                "hellochrome_115_pq_psk",
                                "hellochrome_120_pq",
                                "helloedge_auto",
                                "helloedge_85",
                                "helloedge_106",
                                "hello360_auto",
                                "hello360_7_5",
                                "hello360_11_0",
                                "helloqq_auto",
                                "helloqq_11_1",
                                "helloandroid_11_okhttp",
                                "hellorandomized",
                                "hellorandomizedalpn",
                                "hellorandomizednoalpn"};
        const char* firefox[] = {"firefox",          "firefox120",      "hellofirefox_auto",
                                 "hellofirefox_55",  "hellofirefox_56", "hellofirefox_63",
                                 "hellofirefox_65",  "hellofirefox_99", "hellofirefox_102",
                                 "hellofirefox_105", "hellofirefox_120"};
        const char* safari[] = {"safari", "safari16", "hellosafari_auto", "hellosafari_16_0"};
        const char* ios[] = {"ios",           "helloios_auto", "helloios_11_1",
                             "helloios_12_1", "helloios_13",   "helloios_14"};
        for (auto* n : chrome) t.emplace(n, QVuTLSFingerprintPresetChrome);
        for (auto* n : firefox) t.emplace(n, QVuTLSFingerprintPresetFirefox);
        for (auto* n : safari) t.emplace(n, QVuTLSFingerprintPresetSafari);
        for (auto* n : ios) t.emplace(n, QVuTLSFingerprintPresetIOS);
        return t;
    }();
    return table;
}

}  // namespace

uint64_t qv_fingerprint_choice_for_name(std::string_view name, uint64_t* preset) {
    if (preset) *preset = 0;
    std::string n = qv::detail::toLowerASCII(qv::detail::trimWhitespaceAndNewlines(name));
    if (n.empty()) return QVuTLSFingerprintChoiceEmpty;
    if (n == "none" || n == "unsafe") return QVuTLSFingerprintChoiceNone;
    auto it = presetTable().find(n);
    if (it == presetTable().end()) return QVuTLSFingerprintChoiceUnknown;
    if (preset) *preset = it->second;
    return QVuTLSFingerprintChoicePreset;
}
