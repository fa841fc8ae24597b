// The rule walk index narrows which rules an evaluation tries, reading rule
// patterns and session texts that come from profiles and from the network.
// Whatever the rules and the session, the first accepting rule found through
// the index must be the first accepting rule of a plain walk.
//
// Input: lines. Lines up to the first empty line are rule lines; after it,
// groups of four lines describe sessions: host, destination address,
// "Host" field of the request (empty: no request head), process name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVRule.h"
#include "QVRuleWalkIndex.h"

namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        if (end == text.size()) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const auto lines = splitLines(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<std::shared_ptr<QVRule>> rules;
    size_t i = 0;
    for (; i < lines.size() && !lines[i].empty() && rules.size() < 64; ++i) {
        if (auto rule = QVRule::create(lines[i])) rules.push_back(std::move(rule));
    }
    qv::detail::RuleWalkIndex index(rules);
    for (++i; i + 3 < lines.size() + 1; i += 4) {
        QVConnectSession session;
        session.setHost(lines[i]);
        session.ipAddress = std::string(i + 1 < lines.size() ? lines[i + 1] : "");
        session.oriIsIP = !session.ipAddress.empty() && session.host() == session.ipAddress;
        if (i + 2 < lines.size() && !lines[i + 2].empty()) {
            auto header = std::make_shared<QVHTTPHeader>();
            header->addHeader(lines[i + 2], "Host");
            session.HTTPheader = std::move(header);
        }
        session.processName = std::string(i + 3 < lines.size() ? lines[i + 3] : "");
        session.port = 443;

        // Scripts and rule sets are not decided by a rule alone.
        auto decidable = [](const QVRule& rule) {
            return rule.type() != QVRuleTypeScript && rule.type() != QVRuleTypeRuleSet &&
                   rule.type() != QVRuleTypeDomainSet;
        };
        int64_t linear = -1;
        for (size_t r = 0; r < rules.size(); ++r) {
            if (decidable(*rules[r]) && rules[r]->canHandleSession(session)) {
                linear = int64_t(r);
                break;
            }
        }
        int64_t indexed = -1;
        index.walk(session, [&](uint32_t position, bool proven) {
            const bool accepts = rules[position]->canHandleSession(session);
            // A rule the index calls proven must accept.
            if (proven && !accepts) std::abort();
            if (!decidable(*rules[position]) || !accepts) return false;
            indexed = position;
            return true;
        });
        if (linear != indexed) std::abort();
    }
    return 0;
}
