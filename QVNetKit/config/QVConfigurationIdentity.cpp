// The identity of a configuration (the SHA-1 of its full text), copies that
// parse the stored lines again, and dropping or starting over from the texts.

#include "QVBodyRewrite.h"
#include "QVConfiguration.h"
#include "QVDataExtensions.h"
#include "QVHeaderRewrite.h"
#include "QVHost.h"
#include "QVMock.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVRule.h"
#include "QVSJSScript.h"
#include "QVSSIDSuspend.h"
#include "QVURLRewrite.h"

std::string QVConfiguration::SHA1Value() const {
    if (_sha1Value) return *_sha1Value;
    std::string text = generateConfigurationString();
    return sha1String(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::shared_ptr<QVConfiguration> QVConfiguration::copy() const {
    auto other = createWithLines(lines.value_or(std::vector<std::string>{}), std::nullopt,
                                 std::nullopt, std::nullopt);
    other->path = path;
    return other;
}

void QVConfiguration::freeLineStrings() {
    _sha1Value = SHA1Value();
    lines.reset();
    auto drop = [](const auto& list) {
        for (const auto& object : list)
            if (object) object->freeLineStrings();
    };
    drop(policies);
    drop(policyGroups);
    drop(rules);
    drop(hosts);
    drop(URLRewrites);
    drop(headerRewrites);
    drop(mocks);
    drop(bodyRewrites);
    drop(scripts);
    drop(suspends);
}

void QVConfiguration::rebuildConfigurationStringFromObjects() {
    _sha1Value.reset();
    lines.reset();
    lineEntries.clear();
}
