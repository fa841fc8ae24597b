#pragma once
// Proxy share links ("vless://...", "ss://...", a vmess base64 JSON body) and
// subscription lists of them become native policy lines.
//
// Each link is read into a proxy mapping of the Clash/Mihomo shape and handed
// to QVProviderPayloadConverter::proxyLineForMihomoProxy, so a link and the
// same server written in a YAML profile give the same line. A line is kept
// only when the policy grammar accepts it.
//
// Every value a link carries is checked against the line it lands in before
// the line is written: a value that the grammar would split at a comma, end at
// a comment marker or read as an option of its own is quoted, and one that no
// quoting can carry makes the link fail with a warning naming the field.
//
// Stateless: every operation may run on any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QVPolicy;

struct QVShareLinkResult {
    std::vector<std::shared_ptr<QVPolicy>> policies;  // in link order
    std::vector<std::string> policyLines;             // one per policy
    std::vector<std::string> warnings;
    std::vector<std::string> errors;  // set only when nothing was converted
};

class QVShareLinkImporter {
public:
    QVShareLinkImporter() = delete;

    // Limits on what is read. A real subscription stays far below them: a few
    // thousand links of a few hundred bytes each.
    static constexpr size_t kMaxListBytes = 8 * 1024 * 1024;
    static constexpr size_t kMaxLinksPerList = 10000;
    // One link, the vmess base64 body included; its JSON is at most 3/4 of it.
    static constexpr size_t kMaxLinkBytes = 64 * 1024;

    // Whether the text (trimmed) starts with a scheme this importer reads,
    // followed by "://" and at least one character.
    static bool isShareLink(std::string_view text);
    static QVShareLinkResult importShareLink(std::string_view link);
    // Downloaded subscription content: links one per line, or the same as one
    // base64 text (either alphabet, padded or not, wrapped or not).
    static QVShareLinkResult importShareLinkList(std::string_view content);
};
