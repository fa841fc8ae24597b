// Proxy, policy-group and host lines from arbitrary bytes: reading never
// crashes, and every accepted line can be written (in full and redacted),
// read again and copied.

#include <cstddef>
#include <cstdint>
#include <string>

#include "QVHost.h"
#include "QVLogManager.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"

// Profile lines of any content are mostly errors, and every error is
// logged: formatted, written out and kept among the recent entries, which
// leaves allocations behind each input and makes libFuzzer run it again
// looking for a leak. Kept out, the run stays fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

namespace {

template <class T>
void exercise(const std::string& text) {
    T line;
    if (!line.initWithString(text)) return;
    std::string written = line.toString();
    T again;
    again.initWithString(written);
    (void)line.copy();
    line.freeLineStrings();
    (void)line.toString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);

    exercise<QVPolicyGroup>(text);
    exercise<QVHost>(text);

    QVPolicy policy;
    if (policy.initWithString(text)) {
        for (bool redact : {false, true})
            for (bool diagnostic : {false, true}) {
                QVPolicy again;
                again.initWithString(policy.toStringRedactingSensitive(redact, diagnostic));
            }
        (void)policy.copy();
        (void)policy.tranOptions->refusedFingerprintForPolicyType(policy.type);
        (void)policy.tranOptions->paddingSchemeString();
        (void)policy.tranOptions->policyLineOptionsString();
    }
    // The same text as one option item.
    QVPolicyTransferOptions options;
    size_t eq = text.find('=');
    options.setWithConfig(text.substr(0, eq), eq == std::string::npos ? "" : text.substr(eq + 1));
    options.completeCheck();
    (void)options.toConfigStringHideTLS(false, true, false);
    return 0;
}
