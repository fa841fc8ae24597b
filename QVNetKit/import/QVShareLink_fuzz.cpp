// Share links and subscription lists from arbitrary bytes: nothing crashes,
// every line given out is one the policy grammar accepts, and no line or
// warning holds a line break that would start a line of its own.
//
// The first byte picks how the rest is presented: as it is, as the base64
// body of a vmess or ss link, or as a base64 subscription list, so that the
// readers behind a base64 layer are reached without the fuzzer having to find
// valid base64 first.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "QVLogManager.h"
#include "QVPolicy.h"
#include "QVShareLinkImporter.h"
#include "QVUtils.h"

namespace {

bool holdsLineBreak(std::string_view text) {
    return text.find_first_of("\n\r\v\f") != std::string_view::npos ||
           text.find("\xC2\x85") != std::string_view::npos ||
           text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

void check(const QVShareLinkResult& result) {
    if (result.policies.size() != result.policyLines.size()) std::abort();
    if (!result.policies.empty() && !result.errors.empty()) std::abort();
    if (result.policies.empty() && result.errors.size() != 1) std::abort();
    for (const auto& line : result.policyLines) {
        if (holdsLineBreak(line)) std::abort();
        QVPolicy policy;
        if (!policy.initWithString(line)) std::abort();
    }
    for (const auto& warning : result.warnings)
        if (holdsLineBreak(warning)) std::abort();
}

}  // namespace

// Refused probe and policy lines are logged; kept out, the run stays fast and
// leaves no log entries behind to look like leaks.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text;
    switch (data[0] % 4) {
        case 0:
            text = rest;
            break;
        case 1:
            text = "vmess://" + QVUtils::base64Encode(rest);
            break;
        case 2:
            text = "ss://" + QVUtils::base64Encode(rest);
            break;
        default:
            text = QVUtils::base64Encode(rest);
            break;
    }
    check(QVShareLinkImporter::importShareLink(text));
    check(QVShareLinkImporter::importShareLinkList(text));
    return 0;
}
