// Source-preserving regeneration: a configuration read from text is written
// back by walking its line entries. Comments, blank lines, headers as written,
// lines the engine does not interpret, platform directives and include
// directives stay; what the model owns is regenerated at the place where its
// source line stood (object lines by position within their section, the keys
// of [General], [Replica], [MITM], WireGuard and [Tailscale] by key). Lines
// from included files are never written.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "QVBodyRewrite.h"
#include "QVConfiguration.h"
#include "QVConfigurationWriter.h"
#include "QVHeaderRewrite.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVMock.h"
#include "QVPolicy.h"
#include "QVPolicyGroup.h"
#include "QVRule.h"
#include "QVRuleProvider.h"
#include "QVSJSScript.h"
#include "QVSSIDSuspend.h"
#include "QVTailscaleConfig.h"
#include "QVURLRewrite.h"
#include "QVUtils.h"

using qv::detail::toLowerASCII;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

bool isWireGuardFamilyKey(std::string_view lowerKey) {
    return lowerKey.rfind("wireguard", 0) == 0 || lowerKey.rfind("amneziawg", 0) == 0;
}

bool isKeyValueSection(std::string_view lowerKey) {
    return lowerKey == "general" || lowerKey == "replica" || lowerKey == "mitm";
}

std::string sectionKeyOf(const QVConfigurationLineEntry& entry) {
    return toLowerASCII(entry.sectionName.value_or(""));
}

void writeLine(std::string& text, const std::optional<std::string>& line) {
    if (!line) return;
    text += *line;
    text += '\n';
}

// Calls `f(object)` for every object of the ordered section's model list,
// without the section's rendering filter.
template <class F>
void forEachObjectOfSection(const QVConfiguration& c, std::string_view key, F&& f) {
    auto each = [&](const auto& list) {
        for (const auto& o : list)
            if (o) f(*o);
    };
    if (key == "proxy")
        each(c.policies);
    else if (key == "proxygroup")
        each(c.policyGroups);
    else if (key == "ruleprovider")
        each(c.ruleProviders);
    else if (key == "proxyprovider")
        each(c.proxyProviders);
    else if (key == "rule")
        each(c.rules);
    else if (key == "host")
        each(c.hosts);
    else if (key == "urlrewrite")
        each(c.URLRewrites);
    else if (key == "headerrewrite")
        each(c.headerRewrites);
    else if (key == "maplocal")
        each(c.mocks);
    else if (key == "bodyrewrite")
        each(c.bodyRewrites);
    else if (key == "script")
        each(c.scripts);
    else if (key == "ssidsetting")
        each(c.suspends);
}

// Whether the object is written in the section's rendered lines.
bool passesSectionFilter(const QVLine& object, std::string_view key) {
    if (key == "ruleprovider") return !static_cast<const QVRuleProvider&>(object).isInlineSection;
    if (key == "proxyprovider")
        return !static_cast<const QVProxyProvider&>(object).synthesizedFromGroup;
    if (key == "rule") return !static_cast<const QVRule&>(object).synthetic;
    return true;
}

std::string renderObject(const QVLine& object, std::string_view key, uint64_t mode) {
    if (key == "proxy")
        return static_cast<const QVPolicy&>(object).toStringRedactingSensitive(
            QVConfiguration::shouldRedactForMode(mode), QVConfiguration::isDiagnosticMode(mode));
    return QVConfiguration::redactedCredentialsForMode(object.toString(), mode);
}

std::string renderModule(const QVModuleLocation& location, uint64_t mode) {
    return QVConfiguration::redactedCredentialsForMode(
        QVConfiguration::moduleLocationString(location), mode);
}

// For every entry, whether it stands under a header of section `key` (the
// last header before it; headers stand under themselves). The reader files a
// few lines under another section than the one they stand in.
std::vector<bool> entriesStandingUnderSection(
    const std::vector<std::shared_ptr<QVConfigurationLineEntry>>& entries, std::string_view key) {
    std::vector<bool> out;
    out.reserve(entries.size());
    bool under = key.empty();
    for (const auto& entry : entries) {
        if (entry && entry->kind == QVConfigurationLineKindSectionHeader)
            under = sectionKeyOf(*entry) == key;
        out.push_back(under);
    }
    return out;
}

struct NewSectionRow {
    const char* key;
    const char* header;
};
constexpr NewSectionRow kNewSectionRows[] = {
    {"proxy", "\n[Proxy]\n"},
    {"proxygroup", "\n[Proxy Group]\n"},
    {"ruleprovider", "\n[Rule Provider]\n"},
    {"proxyprovider", "\n[Proxy Provider]\n"},
    {"rule", "\n[Rule]\n"},
    {"host", "\n[Host]\n"},
    {"urlrewrite", "\n[URL Rewrite]\n"},
    {"headerrewrite", "\n[Header Rewrite]\n"},
    {"maplocal", "\n[Map Local]\n"},
    {"bodyrewrite", "\n[Body Rewrite]\n"},
    {"script", "\n[Script]\n"},
    {"ssidsetting", "\n[SSID Setting]\n"},
    {"module", "\n[Module]\n"},
};

}  // namespace

// ---- Section keys ------------------------------------------------------------------------------

std::string QVConfiguration::stringForSection(int section) {
    static const char* const kKeys[] = {
        "unknown",       "general",       "replica", "proxy",       "proxygroup",    "ruleprovider",
        "proxyprovider", "rule",          "host",    "urlrewrite",  "headerrewrite", "mitm",
        "maplocal",      "bodyrewrite",   "script",  "ssidsetting", "wireguard",     "tailscale",
        "module",        "advisory-skip", "dns",     "ruleset"};
    if (section < 1 || section > 21) return "unknown";
    return kKeys[section];
}

QVConfiguration::SourceSectionNames QVConfiguration::sourceSectionNames() const {
    SourceSectionNames names;
    for (const auto& entry : lineEntries) {
        if (entry->kind != QVConfigurationLineKindSectionHeader) continue;
        std::string key = sectionKeyOf(*entry);
        if (!entry->includedFromFile) names.mainText.insert(key);
        names.all.insert(std::move(key));
    }
    return names;
}

std::optional<std::string> QVConfiguration::wireGuardSectionNameForEntrySectionName(
    std::string_view sectionKey) {
    for (std::string_view prefix :
         {std::string_view("wireguard "), std::string_view("amneziawg ")}) {
        if (sectionKey.size() <= prefix.size()) continue;
        if (toLowerASCII(sectionKey.substr(0, prefix.size())) != prefix) continue;
        return std::string(sectionKey.substr(prefix.size()));
    }
    return std::nullopt;
}

const QVConfiguration::KeyTable* QVConfiguration::wireGuardSectionForEntrySectionName(
    std::string_view sectionKey) const {
    auto name = wireGuardSectionNameForEntrySectionName(sectionKey);
    if (!name) return nullptr;
    auto it = wireGuardSections.find(*name);
    return it == wireGuardSections.end() ? nullptr : &it->second;
}

// ---- Object identity -----------------------------------------------------------------------

bool QVConfiguration::configurationObjectWasLoadedFromSource(const QVLine& object) {
    return object.lineNum > 0;
}

std::string QVConfiguration::moduleIdentifierForURL(const QVModuleLocation& location) {
    return location.absoluteString;
}

std::optional<std::string> QVConfiguration::moduleIdentifierForSourceString(std::string_view text) {
    auto location = moduleLocationForReference(QVLine::contentStringOfString(text));
    if (!location) return std::nullopt;
    return moduleIdentifierForURL(*location);
}

std::optional<std::string> QVConfiguration::sourcePreservingConsumedIdentifierForEntry(
    const QVConfigurationLineEntry& entry, std::string_view sectionKey) const {
    if (toLowerASCII(sectionKey) == "module") return moduleIdentifierForSourceString(entry.rawLine);
    return std::to_string(entry.lineNum);
}

// ---- Ordered sections -------------------------------------------------------------------------

std::vector<std::string> QVConfiguration::orderedRenderedLinesForSection(
    std::string_view sectionKey, uint64_t mode) const {
    std::vector<std::string> out;
    std::string key = toLowerASCII(sectionKey);
    if (!isOrderedObjectSection(key)) return out;
    if (key == "module") {
        for (const auto& location : modules) out.push_back(renderModule(location, mode));
        return out;
    }
    const auto under = entriesStandingUnderSection(lineEntries, key);
    forEachObjectOfSection(*this, key, [&](const QVLine& object) {
        if (!passesSectionFilter(object, key)) return;
        // An object read from a line that stands under another section's
        // header (a [DNS] host entry, an [SSID Setting] entry written in
        // [Host] as "ssid:...") is written at its own line; a slot here as
        // well would move it, or add a copy at every save.
        if (object.lineNum > 0 && size_t(object.lineNum) <= under.size() &&
            !under[size_t(object.lineNum) - 1])
            return;
        out.push_back(renderObject(object, key, mode));
    });
    return out;
}

const std::vector<std::string>& QVConfiguration::orderedRenderedLinesForSection(
    std::string_view sectionKey, uint64_t mode, RenderedLinesCache& cache) const {
    std::string key = toLowerASCII(sectionKey);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, orderedRenderedLinesForSection(key, mode)).first;
    return it->second;
}

std::optional<std::string> QVConfiguration::sourcePreservingOrderedLineForSection(
    std::string_view sectionKey, uint64_t mode, EmittedLineCounts& counts,
    RenderedLinesCache& cache) const {
    std::string key = toLowerASCII(sectionKey);
    const auto& lines = orderedRenderedLinesForSection(key, mode, cache);
    size_t& n = counts[key];
    if (n >= lines.size()) return std::nullopt;
    return lines[n++];
}

void QVConfiguration::appendRemainingOrderedLinesForSection(std::string_view sectionKey,
                                                            std::string& text,
                                                            EmittedLineCounts& counts,
                                                            uint64_t mode,
                                                            RenderedLinesCache& cache) const {
    std::string key = toLowerASCII(sectionKey);
    if (!isOrderedObjectSection(key)) return;
    const auto& lines = orderedRenderedLinesForSection(key, mode, cache);
    size_t& n = counts[key];
    for (size_t i = n; i < lines.size(); ++i) text += lines[i] + "\n";
    n = lines.size();
}

void QVConfiguration::appendNonConsumedOrderedObjectsForSection(
    std::string_view sectionKey, std::string& text, uint64_t mode,
    const std::set<std::string>& consumed) const {
    std::string key = toLowerASCII(sectionKey);
    if (!isOrderedObjectSection(key)) return;
    if (key == "module") {
        for (const auto& location : modules)
            if (!consumed.count(moduleIdentifierForURL(location)))
                text += renderModule(location, mode) + "\n";
        return;
    }
    forEachObjectOfSection(*this, key, [&](const QVLine& object) {
        if (!passesSectionFilter(object, key)) return;
        if (consumed.count(std::to_string(object.lineNum))) return;
        text += renderObject(object, key, mode) + "\n";
    });
}

// ---- Entry rendering -------------------------------------------------------------------------

std::optional<std::string> QVConfiguration::_lineRestoringPlatformDirective(
    const std::optional<std::string>& line, const QVConfigurationLineEntry& entry) {
    if (!line || line->empty() || entry.kind != QVConfigurationLineKindItem) return line;
    if (!entry.platformDirective || entry.platformDirective->empty()) return line;
    std::string_view trimmed = trimWhitespaceAndNewlines(*line);
    if (trimmed.rfind("#!", 0) == 0 || trimmed.rfind("//!", 0) == 0) return line;
    return *entry.platformDirective + *line;
}

std::optional<std::string> QVConfiguration::renderedLineForEntry(
    const QVConfigurationLineEntry& entry, uint64_t mode,
    const KeyValueLineIndex* keyValues) const {
    const std::string key = sectionKeyOf(entry);
    switch (entry.kind) {
        case QVConfigurationLineKindSectionHeader:
            if (key == "ssidsetting") return std::string("[SSID Setting]");
            if (isWireGuardFamilyKey(key) &&
                !wireGuardSectionForEntrySectionName(entry.sectionName.value_or("")))
                return std::nullopt;
            return entry.rawLine;
        case QVConfigurationLineKindManagedHeader:
            return entry.rawLine;
        case QVConfigurationLineKindItem:
            break;
        default:
            return entry.rawLine;
    }
    if (isKeyValueSection(key))
        return keyValues ? sourcePreservingKeyValueLineForEntry(entry, mode, *keyValues)
                         : sourcePreservingKeyValueLineForEntry(entry, mode);
    if (isWireGuardFamilyKey(key)) return redactedLineForRawLine(entry.rawLine, key, mode);
    if (key == "module") {
        if (entry.hadParsedObject) return std::nullopt;
        return redactedLineForRawLine(entry.rawLine, key, mode);
    }
    if (isOrderedObjectSection(key)) {
        std::optional<std::string> found;
        forEachObjectOfSection(*this, key, [&](const QVLine& object) {
            if (found || object.lineNum != entry.lineNum) return;
            if (key == "proxyprovider" && !passesSectionFilter(object, key)) return;
            found = renderObject(object, key, mode);
        });
        if (found) return found;
        if (entry.hadParsedObject) return std::nullopt;
        return redactedLineForRawLine(entry.rawLine, key, mode);
    }
    return redactedLineForRawLine(entry.rawLine, key, mode);
}

// ---- WireGuard and Tailscale keys ----------------------------------------------------------

namespace {

// Key (lower-cased, without surrounding spaces) and comment of a key line;
// no key when the content does not split at "=".
struct KeyOfLine {
    std::optional<std::string> key;
    std::optional<std::string> comment;
};

KeyOfLine keyOfTableLine(const std::string& rawLine) {
    KeyOfLine out;
    auto line = QVLine::createWithString(rawLine);
    out.comment = line->comment;
    auto parts = QVUtils::stringSplitOnce(QVLine::contentStringOfString(rawLine), "=");
    if (parts.size() < 2) return out;
    out.key = toLowerASCII(QVUtils::stringByRemovingFirstAndLastSpace(parts[0]));
    return out;
}

}  // namespace

std::optional<std::string> QVConfiguration::sourcePreservingWireGuardLineForEntry(
    const QVConfigurationLineEntry& entry, uint64_t mode, std::set<std::string>& emitted) const {
    const KeyTable* table = wireGuardSectionForEntrySectionName(entry.sectionName.value_or(""));
    if (!table) return std::nullopt;
    auto parsed = keyOfTableLine(entry.rawLine);
    if (!parsed.key) return entry.rawLine;
    const std::string& key = *parsed.key;
    if (emitted.count(key)) return std::nullopt;
    for (const auto& [k, v] : *table) {
        if (k != key) continue;
        emitted.insert(key);
        return lineWithKey(key, redactedWireGuardValue(v, key, mode), parsed.comment);
    }
    return std::nullopt;
}

void QVConfiguration::appendMissingWireGuardKeysForEntrySectionName(
    std::string_view sectionKey, std::string& text, uint64_t mode,
    const std::set<std::string>& emitted) const {
    const KeyTable* table = wireGuardSectionForEntrySectionName(sectionKey);
    if (!table) return;
    text += wireGuardKeyLines(*table, mode, emitted);
}

std::optional<std::string> QVConfiguration::sourcePreservingTailscaleLineForEntry(
    const QVConfigurationLineEntry& entry, uint64_t mode, std::set<std::string>& emitted) const {
    if (!tailscaleConfig) return std::nullopt;
    auto table = tailscaleConfig->dictionaryRepresentation();
    if (table.empty()) return std::nullopt;
    auto parsed = keyOfTableLine(entry.rawLine);
    if (!parsed.key) return entry.rawLine;
    const std::string& key = *parsed.key;
    auto it = table.find(key);
    if (it == table.end() || emitted.count(key)) return std::nullopt;
    emitted.insert(key);
    return lineWithKey(key, redactedTailscaleValue(it->second, key, mode), parsed.comment);
}

void QVConfiguration::appendMissingTailscaleKeysToString(
    std::string& text, uint64_t mode, const std::set<std::string>& emitted) const {
    if (!tailscaleConfig) return;
    for (const auto& [k, v] : tailscaleConfig->dictionaryRepresentation())
        if (!emitted.count(k)) text += k + " = " + redactedTailscaleValue(v, k, mode) + "\n";
}

// ---- New sections ---------------------------------------------------------------------------

void QVConfiguration::appendNewSourcePreservingObjectsToString(
    std::string& text, uint64_t mode, const SourceSectionNames& sections,
    const KeyValueLineIndex& keyValues) const {
    std::string n;
    appendMissingSourcePreservingKeyValuesToString(n, mode, sections, keyValues);

    for (const auto& row : kNewSectionRows) {
        const std::string key = row.key;
        if (!sections.all.count(key)) {
            std::vector<std::string> lines;
            if (key == "module") {
                for (const auto& location : modules) lines.push_back(renderModule(location, mode));
            } else {
                forEachObjectOfSection(*this, key, [&](const QVLine& object) {
                    if (configurationObjectWasLoadedFromSource(object)) return;
                    if (!passesSectionFilter(object, key)) return;
                    lines.push_back(renderObject(object, key, mode));
                });
            }
            if (!lines.empty()) {
                n += row.header;
                for (const auto& line : lines) n += line + "\n";
            }
        }
        if (key == "ruleprovider") {
            for (const auto& provider : ruleProviders)
                if (provider && provider->isInlineSection &&
                    !configurationObjectWasLoadedFromSource(*provider))
                    n += "\n" + provider->inlineSectionString();
        }
    }

    for (const auto& [name, table] : wireGuardSections) {
        auto kindIt = wireGuardSectionKinds.find(name);
        std::string kind = kindIt == wireGuardSectionKinds.end() ? "wireguard" : kindIt->second;
        if (sections.all.count(toLowerASCII(kind + " " + name))) continue;
        n += "\n" + wireGuardSectionHeader(name) + wireGuardKeyLines(table, mode);
    }

    if (tailscaleConfig && !sections.all.count("tailscale")) {
        auto table = tailscaleConfig->dictionaryRepresentation();
        if (!table.empty()) {
            n += "\n[Tailscale]\n";
            for (const auto& [k, v] : table)
                n += k + " = " + redactedTailscaleValue(v, k, mode) + "\n";
        }
    }

    if (n.empty()) return;
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) text.pop_back();
    text += n;
}

// ---- The walk -----------------------------------------------------------------------------------

namespace {

// Working tables of one run, with lookups that answer exactly what the
// public per-entry questions answer, but in constant time per entry.
class SourceWalk {
public:
    SourceWalk(const QVConfiguration& c, uint64_t mode)
        : c_(c),
          mode_(mode),
          keyValues_(c.keyValueLineIndex()),
          sections_(c.sourceSectionNames()) {}

    std::string run();

private:
    struct SectionKey {
        std::optional<std::string> name;  // as written
        std::string key;
        bool ordered = false;
    };
    // Line numbers, as bits over those of the source and a set for others.
    struct LineNumbers {
        std::vector<bool> bits;
        std::unordered_set<int64_t> others;
        bool contains(int64_t n) const {
            return n >= 0 && size_t(n) < bits.size() ? bool(bits[size_t(n)]) : others.count(n) > 0;
        }
    };

    // The entry's section key; a run of entries of one section shares it.
    const SectionKey& keyOf(const QVConfigurationLineEntry& entry);
    bool objectStillExists(const QVConfigurationLineEntry& entry, const std::string& key);
    // The next unused rendered line of an ordered section (none when all
    // are used), without a copy.
    const std::string* nextOrderedSlot(const std::string& key);
    void writeEntryLine(const std::string* line, const QVConfigurationLineEntry& entry);
    void closeKeyValueSection();
    void flushPending();

    const QVConfiguration& c_;
    const uint64_t mode_;
    const QVConfiguration::KeyValueLineIndex keyValues_;
    const QVConfiguration::SourceSectionNames sections_;
    std::string text_;
    QVConfiguration::EmittedLineCounts counts_;
    QVConfiguration::RenderedLinesCache cache_;
    std::map<std::string, std::set<std::string>> wireGuardEmitted_;
    std::set<std::string> tailscaleEmitted_;
    std::set<std::string> closedSections_;
    std::vector<std::optional<std::string>> pending_;
    std::optional<std::string> currentKeyValue_;
    std::optional<std::string> currentOrdered_;
    std::optional<std::string> currentWireGuard_;  // as written
    bool inTailscale_ = false;
    bool skipInlineRuleset_ = false;
    std::string headerKey_;          // key of the last section header
    size_t lastMainEntryStart_ = 0;  // where the last line of the main text began
    SectionKey lastKey_;
    std::string slotKey_;  // the section nextOrderedSlot last served
    const std::vector<std::string>* slotLines_ = nullptr;
    size_t* slotCount_ = nullptr;
    // Section key -> line numbers of the section's objects (every object).
    std::unordered_map<std::string, LineNumbers> lineNumbers_;
    std::optional<std::unordered_set<std::string>> moduleIdentifiers_;
};

const SourceWalk::SectionKey& SourceWalk::keyOf(const QVConfigurationLineEntry& entry) {
    if (entry.sectionName != lastKey_.name) {
        lastKey_.name = entry.sectionName;
        lastKey_.key = sectionKeyOf(entry);
        lastKey_.ordered = QVConfiguration::isOrderedObjectSection(lastKey_.key);
    }
    return lastKey_;
}

const std::string* SourceWalk::nextOrderedSlot(const std::string& key) {
    if (!slotLines_ || slotKey_ != key) {
        slotLines_ = &c_.orderedRenderedLinesForSection(key, mode_, cache_);
        slotCount_ = &counts_[key];
        slotKey_ = key;
    }
    if (*slotCount_ >= slotLines_->size()) return nullptr;
    return &(*slotLines_)[(*slotCount_)++];
}

void SourceWalk::writeEntryLine(const std::string* line, const QVConfigurationLineEntry& entry) {
    if (!line) return;
    if (entry.platformDirective && !entry.platformDirective->empty()) {
        writeLine(text_, QVConfiguration::_lineRestoringPlatformDirective(*line, entry));
        return;
    }
    text_ += *line;
    text_ += '\n';
}

bool SourceWalk::objectStillExists(const QVConfigurationLineEntry& entry, const std::string& key) {
    if (key == "module") {
        if (!moduleIdentifiers_) {
            moduleIdentifiers_.emplace();
            for (const auto& m : c_.modules)
                moduleIdentifiers_->insert(QVConfiguration::moduleIdentifierForURL(m));
        }
        auto id = QVConfiguration::moduleIdentifierForSourceString(
            entry.parsedLine ? entry.parsedLine->oriString : entry.rawLine);
        return id && moduleIdentifiers_->count(*id);
    }
    if (!QVConfiguration::isOrderedObjectSection(key)) return false;
    auto it = lineNumbers_.find(key);
    if (it == lineNumbers_.end()) {
        it = lineNumbers_.emplace(key, LineNumbers()).first;
        LineNumbers& numbers = it->second;
        numbers.bits.resize(c_.lineEntries.size() + 1);
        forEachObjectOfSection(c_, key, [&](const QVLine& o) {
            if (o.lineNum >= 0 && size_t(o.lineNum) < numbers.bits.size())
                numbers.bits[size_t(o.lineNum)] = true;
            else
                numbers.others.insert(o.lineNum);
        });
    }
    return it->second.contains(entry.lineNum);
}

void SourceWalk::flushPending() {
    for (const auto& line : pending_) writeLine(text_, line);
    pending_.clear();
}

void SourceWalk::closeKeyValueSection() {
    if (!currentKeyValue_) return;
    if (!closedSections_.count(*currentKeyValue_)) {
        closedSections_.insert(*currentKeyValue_);
        for (const auto& line :
             c_.missingSourcePreservingLinesForSection(*currentKeyValue_, mode_, keyValues_))
            writeLine(text_, line);
    }
    flushPending();
}

std::string SourceWalk::run() {
    for (const auto& entryPtr : c_.lineEntries) {
        if (!entryPtr) continue;
        const QVConfigurationLineEntry& entry = *entryPtr;
        const SectionKey& sectionKey = keyOf(entry);
        const std::string& s = sectionKey.key;
        const bool isHeader = entry.kind == QVConfigurationLineKindSectionHeader;
        const bool isItem = entry.kind == QVConfigurationLineKindItem;

        // Lines of included files are never written, but their objects use
        // up their slots so that the main file's lines keep their objects.
        if (entry.includedFromFile) {
            if (isItem && sectionKey.ordered && objectStillExists(entry, s))
                c_.sourcePreservingOrderedLineForSection(s, mode_, counts_, cache_);
            if (isHeader) {
                // An included file that opens another section ends the
                // current one at the include directive, as the reader saw
                // it: the section's new objects go right before the
                // directive (after it they would read as the other section).
                headerKey_ = s;
                if (currentOrdered_ && *currentOrdered_ != s) {
                    std::string remaining;
                    c_.appendRemainingOrderedLinesForSection(*currentOrdered_, remaining, counts_,
                                                             mode_, cache_);
                    text_.insert(std::min(lastMainEntryStart_, text_.size()), remaining);
                    currentOrdered_.reset();
                }
            }
            continue;
        }
        lastMainEntryStart_ = text_.size();

        if (isHeader) {
            headerKey_ = s;
            closeKeyValueSection();
            currentKeyValue_ = isKeyValueSection(s) ? std::optional<std::string>(s) : std::nullopt;
        } else if (currentKeyValue_) {
            if (entry.kind == QVConfigurationLineKindBlank ||
                entry.kind == QVConfigurationLineKindComment) {
                pending_.push_back(c_.renderedLineForEntry(entry, mode_, &keyValues_));
                continue;
            }
            flushPending();
        }

        if (isHeader) {
            if (currentOrdered_)
                c_.appendRemainingOrderedLinesForSection(*currentOrdered_, text_, counts_, mode_,
                                                         cache_);
            if (currentWireGuard_) {
                std::string lower = toLowerASCII(*currentWireGuard_);
                if (lower != s)
                    c_.appendMissingWireGuardKeysForEntrySectionName(
                        *currentWireGuard_, text_, mode_, wireGuardEmitted_[lower]);
            }
            if (inTailscale_ && s != "tailscale") {
                c_.appendMissingTailscaleKeysToString(text_, mode_, tailscaleEmitted_);
                inTailscale_ = false;
            }
            if (s == "tailscale") inTailscale_ = true;
            currentOrdered_ = sectionKey.ordered ? std::optional<std::string>(s) : std::nullopt;
            currentWireGuard_ = isWireGuardFamilyKey(s) ? entry.sectionName : std::nullopt;

            skipInlineRuleset_ = false;
            if (s.rfind("ruleset ", 0) == 0) {
                auto snapshot = c_._inlineRulesetSourceSnapshots.find(entry.lineNum);
                if (snapshot != c_._inlineRulesetSourceSnapshots.end()) {
                    auto provider = c_._inlineRulesetProviderWithSourceLineNum(entry.lineNum);
                    if (!provider) {
                        skipInlineRuleset_ = true;
                        continue;
                    }
                    bool unchanged = provider->name == snapshot->second.first &&
                                     provider->rules == snapshot->second.second;
                    if (!unchanged) {
                        text_ += provider->inlineSectionString();
                        skipInlineRuleset_ = true;
                        continue;
                    }
                }
            }
        } else {
            if (skipInlineRuleset_ && isItem) continue;
            if (isItem && sectionKey.ordered) {
                std::optional<std::string> line;
                if (s != headerKey_) {
                    // A line the reader filed under another section than the
                    // one it stands in ([DNS] host lines count as [Host])
                    // keeps its own object and takes no slot; the section it
                    // stands in stays current.
                    if (entry.hasModuleVariables && objectStillExists(entry, s))
                        line = QVConfiguration::redactedLineForRawLine(entry.rawLine, s, mode_);
                    else
                        line = c_.renderedLineForEntry(entry, mode_, &keyValues_);
                    writeLine(text_, QVConfiguration::_lineRestoringPlatformDirective(line, entry));
                    continue;
                }
                currentOrdered_ = s;
                if (objectStillExists(entry, s)) {
                    const std::string* slot = nextOrderedSlot(s);
                    if (!entry.hasModuleVariables) {
                        writeEntryLine(slot, entry);
                        continue;
                    }
                    line = QVConfiguration::redactedLineForRawLine(entry.rawLine, s, mode_);
                } else {
                    line = entry.hadParsedObject
                               ? std::nullopt
                               : std::optional<std::string>(QVConfiguration::redactedLineForRawLine(
                                     entry.rawLine, s, mode_));
                }
                writeLine(text_, QVConfiguration::_lineRestoringPlatformDirective(line, entry));
                continue;
            }
            if (isItem && isWireGuardFamilyKey(s)) {
                auto line =
                    c_.sourcePreservingWireGuardLineForEntry(entry, mode_, wireGuardEmitted_[s]);
                writeLine(text_, QVConfiguration::_lineRestoringPlatformDirective(line, entry));
                continue;
            }
            if (isItem && s == "tailscale") {
                auto line =
                    c_.sourcePreservingTailscaleLineForEntry(entry, mode_, tailscaleEmitted_);
                writeLine(text_, QVConfiguration::_lineRestoringPlatformDirective(line, entry));
                continue;
            }
        }
        writeLine(text_, QVConfiguration::_lineRestoringPlatformDirective(
                             c_.renderedLineForEntry(entry, mode_, &keyValues_), entry));
    }

    closeKeyValueSection();
    if (currentOrdered_)
        c_.appendRemainingOrderedLinesForSection(*currentOrdered_, text_, counts_, mode_, cache_);
    if (currentWireGuard_)
        c_.appendMissingWireGuardKeysForEntrySectionName(
            *currentWireGuard_, text_, mode_, wireGuardEmitted_[toLowerASCII(*currentWireGuard_)]);
    if (inTailscale_) c_.appendMissingTailscaleKeysToString(text_, mode_, tailscaleEmitted_);

    // Objects of a section that only included files hold have no place in
    // the main text; they get a section of their own rather than being lost.
    for (const auto& row : kNewSectionRows) {
        const std::string key = row.key;
        if (!sections_.all.count(key) || sections_.mainText.count(key)) continue;
        const auto& lines = c_.orderedRenderedLinesForSection(key, mode_, cache_);
        size_t used = counts_[key];
        if (used >= lines.size()) continue;
        while (text_.size() >= 2 && text_.compare(text_.size() - 2, 2, "\n\n") == 0)
            text_.pop_back();
        text_ += row.header;
        c_.appendRemainingOrderedLinesForSection(key, text_, counts_, mode_, cache_);
    }

    c_.appendNewSourcePreservingObjectsToString(text_, mode_, sections_, keyValues_);
    while (text_.size() >= 2 && text_.compare(text_.size() - 2, 2, "\n\n") == 0) text_.pop_back();
    return text_;
}

}  // namespace

std::string QVConfiguration::sourcePreservingConfigurationStringWithExportMode(
    uint64_t mode) const {
    return SourceWalk(*this, mode).run();
}
