// The sing-box JSON profile import: the driver that reads the document,
// names every tagged outbound and endpoint before any line is written, runs
// the section steps in their order, converts the listeners, the controller
// and the log level itself, and assembles the native text.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "QVConfigImporter.h"
#include "QVImportJSON.h"
#include "QVStringExtensions.h"

namespace {

using qvimport::field;
using qvimport::text;

using Json = nlohmann::json;

constexpr const char* kParseFailedPrefix = "sing-box JSON parse failed: ";
// The same bounds as a native profile and a YAML profile: larger or deeper
// text is no profile anyone wrote, and every later step walks the tree.
constexpr size_t kMaxTextBytes = 16u << 20;
constexpr int kMaxDepth = 128;

// Whether any value of a JSON text nests deeper than the bound, brackets
// inside strings aside. Checked before the parse, in one pass: the reader's
// own depth callback rescans an array's items each time one of them ends.
bool nestsTooDeep(std::string_view json) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The document, or the reason it is none.
std::optional<Json> parsedDocument(std::string_view text, std::string& problem) {
    if (text.size() > kMaxTextBytes) {
        problem = "the text is larger than 16 MB";
        return std::nullopt;
    }
    const std::string json = QVStripJSONComments(text);
    if (nestsTooDeep(json)) {
        problem = "the document nests deeper than 128 levels";
        return std::nullopt;
    }
    try {
        return Json::parse(json);
    } catch (const Json::exception& error) {
        problem = error.what();
    }
    return std::nullopt;
}

const Json* arrayField(const Json& object, const char* key) {
    const Json* value = field(object, key);
    return value && value->is_array() ? value : nullptr;
}

const Json* objectField(const Json& object, const char* key) {
    const Json* value = field(object, key);
    return value && value->is_object() ? value : nullptr;
}

// A proxy gets a unique native name of its own, also when its tag reads
// like a built-in: sing-box sends references to a proxy tagged "direct"
// through that proxy, and the built-in DIRECT would send them in the clear.
void registerTag(const std::string& tag, QVSingBoxImportState& state) {
    QVConfigImporter::sanitizedPolicyName(tag, state.names, state.warnings);
}

// Entries whose tag an earlier outbound or endpoint already carries.
// sing-box refuses such a profile; here the first entry keeps the tag, and
// the later ones are left out, so that no two lines share a native name (a
// policy and a group of one name would both be accepted, and either could
// answer a reference).
struct RepeatedTags {
    std::set<size_t> outbounds;
    std::set<size_t> endpoints;
};

// The map is complete before any step runs, so a reference resolves to its
// entry's native name wherever either stands.
RepeatedTags registerPolicyNames(const Json& root, QVSingBoxImportState& state) {
    RepeatedTags repeated;
    std::map<std::string, std::string> ownerOfTag;
    auto claim = [&](const std::string& tag, const std::string& path, std::set<size_t>& set,
                     size_t index) {
        auto [owner, inserted] = ownerOfTag.emplace(tag, path);
        if (inserted) return true;
        set.insert(index);
        QVConfigImporter::addWarning(state.warnings, state.unsupportedFields, path,
                   "tag '" + tag + "' is already used by " + owner->second +
                       "; sing-box refuses a profile with a repeated tag, and this entry was "
                       "skipped");
        return false;
    };
    if (const Json* outbounds = arrayField(root, "outbounds")) {
        for (size_t i = 0; i < outbounds->size(); ++i) {
            const Json& outbound = (*outbounds)[i];
            if (!outbound.is_object()) continue;
            const std::string tag = text(outbound, "tag");
            if (tag.empty()) continue;
            if (!claim(tag, "outbounds[" + std::to_string(i) + "]", repeated.outbounds, i))
                continue;
            const std::string type = qv::detail::asciiLowercased(text(outbound, "type"));
            if (type == "direct")
                state.names.set(tag, "DIRECT");
            else if (type == "block" || type == "dns")
                state.names.set(tag, "REJECT");
            else
                registerTag(tag, state);
        }
    }
    if (const Json* endpoints = arrayField(root, "endpoints")) {
        bool tailscaleNamed = false;
        for (size_t i = 0; i < endpoints->size(); ++i) {
            const Json& endpoint = (*endpoints)[i];
            if (!endpoint.is_object()) continue;
            const std::string tag = text(endpoint, "tag");
            if (tag.empty()) continue;
            if (!claim(tag, "endpoints[" + std::to_string(i) + "]", repeated.endpoints, i))
                continue;
            if (qv::detail::asciiLowercased(text(endpoint, "type")) == "tailscale") {
                if (!tailscaleNamed) state.names.set(tag, "TAILSCALE");
                tailscaleNamed = true;
                continue;
            }
            registerTag(tag, state);
        }
    }
    return repeated;
}

void convertInbounds(const Json& inbounds, QVSingBoxImportState& state) {
    for (size_t i = 0; i < inbounds.size(); ++i) {
        const Json& inbound = inbounds[i];
        if (!inbound.is_object()) continue;
        const std::string path = "inbounds[" + std::to_string(i) + "]";
        const std::string type = qv::detail::asciiLowercased(text(inbound, "type"));
        const std::string port = text(inbound, "listen_port");
        if (port.empty() || std::atoll(port.c_str()) <= 0) continue;

        if (type == "mixed") {
            state.generalLines.push_back("port = " + port);
            QVConfigImporter::addWarning(state.warnings, state.unsupportedFields, path,
                                         "a mixed inbound became the HTTP listener; QVNetKit "
                                         "needs a separate socks-port for SOCKS5");
        } else if (type == "http") {
            state.generalLines.push_back("port = " + port);
        } else if (type == "socks") {
            state.generalLines.push_back("socks-port = " + port);
        } else {
            if (type != "tun")
                QVConfigImporter::addWarning(
                    state.warnings, state.unsupportedFields, path,
                    "inbound type '" + type + "' has no QVNetKit equivalent");
            continue;
        }
        const std::string listen = text(inbound, "listen");
        if (!listen.empty() && listen != "127.0.0.1" && listen != "::1")
            state.generalLines.push_back("allow-wifi-access = true");
    }
}

void convertController(const Json& experimental, QVSingBoxImportState& state) {
    const Json* api = field(experimental, "clash_api");
    if (!api || api->is_null()) return;
    if (!api->is_object()) {
        QVConfigImporter::addWarning(state.warnings, state.unsupportedFields,
                                     "experimental.clash_api",
                                     "clash_api is not a mapping and was ignored");
        return;
    }
    if (const std::string controller = text(*api, "external_controller"); !controller.empty())
        state.generalLines.push_back("external-http-controller = " + controller);
    if (const std::string secret = text(*api, "secret"); !secret.empty())
        state.generalLines.push_back("external-http-secret = " + secret);
    if (api->contains("external_ui")) state.generalLines.push_back("external-http-ui = true");
}

void convertLog(const Json& log, QVSingBoxImportState& state) {
    static const std::pair<const char*, const char*> kLevels[] = {
        {"panic", "fatal"}, {"fatal", "fatal"},   {"error", "fatal"},   {"warn", "warning"},
        {"info", "info"},   {"debug", "verbose"}, {"trace", "verbose"},
    };
    const std::string level = qv::detail::asciiLowercased(text(log, "level"));
    for (const auto& [foreign, native] : kLevels)
        if (level == foreign) state.generalLines.push_back(std::string("loglevel = ") + native);
}

std::string assembledText(const QVSingBoxImportState& state) {
    const auto appendSection = QVConfigImporter::appendSection;
    const auto appendWarnings = QVConfigImporter::appendWarnings;
    const auto& warnings = state.warnings;
    const QVImportLines none;
    std::string out;
    appendSection("General", state.generalLines, warnings, "dns.", out);
    if (!state.hostLines().empty()) appendSection("Host", state.hostLines(), none, "", out);
    for (const char* prefix : {"experimental.", "inbounds", "names:"})
        appendWarnings(warnings, prefix, out);
    appendSection("Proxy", state.proxyLines, warnings, "outbounds", out);
    appendWarnings(warnings, "endpoints", out);
    for (const auto& section : state.wireGuardSections)
        appendSection("WireGuard " + section.name, section.lines, none, "", out);
    if (!state.tailscaleLines.empty())
        appendSection("Tailscale", state.tailscaleLines, none, "", out);
    appendSection("ProxyGroup", state.groupLines, warnings, "outbound-groups", out);
    appendSection("Rule Provider", state.ruleProviderLines, warnings, "route.rule_set", out);
    for (const auto& ruleSet : state.inlineRuleSets)
        appendSection("Ruleset " + ruleSet.name, ruleSet.lines, none, "", out);
    appendSection("Rule", state.ruleLines, warnings, "route.rules", out);
    appendWarnings(warnings, "route.final", out);
    QVConfigImporter::appendUnclaimedWarnings(
        warnings,
        {"dns.", "experimental.", "inbounds", "names:", "outbounds", "endpoints", "outbound-groups",
         "route."},
        out);
    return out;
}

}  // namespace

QVConfigImportResult QVConfigImporter::importSingBoxJSON(std::string_view jsonText) {
    auto result = QVConfigImportResult::resultWithFormat(QVConfigImportFormatSingBoxJSON);

    std::string problem = "root is not a mapping";
    const auto document = parsedDocument(jsonText, problem);
    if (!document || !document->is_object()) {
        result.errors.push_back(kParseFailedPrefix + problem);
        return result;
    }
    const Json& root = *document;
    if (!arrayField(root, "outbounds") && !objectField(root, "route") &&
        !arrayField(root, "endpoints")) {
        result.errors.push_back(std::string(kParseFailedPrefix) +
                                "no outbounds, endpoints or route section — this does not look "
                                "like a sing-box profile");
        return result;
    }

    QVSingBoxImportState state;
    if (const auto placeholder = QVFindTemplatePlaceholder(jsonText))
        addWarning(state.warnings, state.unsupportedFields, "template",
                   "'" + *placeholder +
                       "' is a subscription generator's placeholder, not a policy name: this file "
                       "is a template that has to be filled in before it can be imported, and "
                       "every reference to a placeholder is reported below as undefined");

    const RepeatedTags repeated = registerPolicyNames(root, state);
    convertSingBoxDNS(root, state);
    if (const Json* inbounds = arrayField(root, "inbounds")) convertInbounds(*inbounds, state);
    if (const Json* experimental = objectField(root, "experimental"))
        convertController(*experimental, state);
    if (const Json* log = objectField(root, "log")) convertLog(*log, state);
    if (const Json* outbounds = arrayField(root, "outbounds"))
        for (size_t i = 0; i < outbounds->size(); ++i)
            if ((*outbounds)[i].is_object() && !repeated.outbounds.contains(i))
                convertSingBoxOutbound((*outbounds)[i], i, state);
    if (const Json* endpoints = arrayField(root, "endpoints"))
        for (size_t i = 0; i < endpoints->size(); ++i)
            if ((*endpoints)[i].is_object() && !repeated.endpoints.contains(i))
                convertSingBoxEndpoint((*endpoints)[i], i, state);
    convertSingBoxRoute(root, state);
    appendSingBoxPendingRuleSetHosts(state);

    finalizeResult(result, assembledText(state), state.warnings, state.unsupportedFields);
    return result;
}
