#pragma once
// A module: a small text file in the profile's line format that adds rules,
// rewrites, mocks, scripts, interception hosts, host entries and merges of a
// few list-valued [General] settings on top of the running profile.
//
//   #!name=Block ads
//   #!arguments=region:eu
//   [Rule]
//   DOMAIN-SUFFIX,{{{region}}}.ads.example.test,REJECT
//   [General]
//   skip-proxy = %INSERT% 192.168.0.0/16
//
// Parsing never fails: unusable lines are dropped (some with a log line).
// Applying hands the module's objects to the engine's managers and records
// what it added, so that `unapply` takes back exactly that. Modules and the
// module manager are used from the run manager's lifecycle queue only; they
// take no lock of their own. Applying and the module manager work on the
// engine's singletons, so the engine defines them
// (engine/QVModuleApplication.cpp); only the engine and what sits above it
// call them.
//
// The class operations at the top are shared with the profile reader:
// platform directives, host-list values and module arguments ("{{{name}}}"
// variables with defaults declared on "#!arguments=" lines).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "QVError.h"

class QVBodyRewrite;
class QVHeaderRewrite;
class QVHost;
class QVMock;
class QVRule;
class QVSJSScript;
class QVURLRewrite;
struct QVModuleLocation;

class QVModule {
public:
    using Arguments = std::map<std::string, std::string>;

    // ---- Class operations shared with the profile reader ----

    // "macos": the platform whose directive lines count here.
    static std::string currentPlatform();
    // For a line starting with "#!ios-only", "#!macos-only" or "#!tvos-only"
    // (any case) followed by white space or nothing: the trimmed rest when the
    // directive names `platform`, nullopt when it names another one. Any other
    // line comes back exactly as given.
    static std::optional<std::string> lineByApplyingPlatformDirectives(std::string_view line,
                                                                       std::string_view platform);
    // Host patterns of a "hostname" value: comma pieces, trimmed, a leading
    // "%append%" or "%insert%" dropped, empty pieces left out.
    static std::vector<std::string> mitmHostsFromHostnameValue(std::string_view value);

    // Whether the trimmed line is an arguments line ("#!arguments=..." with
    // optional blanks); `body` receives the text after its first "=".
    static bool isArgumentsLine(std::string_view line, std::string* body = nullptr);
    // Adds the name/default pairs of one arguments body; later names win.
    static void parseModuleArgumentsBody(std::string_view body, Arguments& defaults);
    // Caller argument, else declared default, else "".
    static std::string moduleVariableValueForName(const std::string& name,
                                                  const std::optional<Arguments>& arguments,
                                                  const Arguments& defaults);
    // Every "{{{name}}}" replaced in one pass; inserted values are not scanned
    // again. A line without "{{{" comes back unchanged.
    static std::string resolvedLineByReplacingModuleVariables(
        std::string_view line, const std::optional<Arguments>& arguments,
        const Arguments& defaults);
    // The same, or nullopt as soon as the result grows past `maxLength`
    // bytes: values can be long, so a short line can expand to a huge one.
    static std::optional<std::string> resolvedLineByReplacingModuleVariables(
        std::string_view line, const std::optional<Arguments>& arguments, const Arguments& defaults,
        size_t maxLength);
    // The same within the bounds of qv_config_text.h on one line and on the
    // whole text, whose lines have added `expanded` bytes so far (updated);
    // nullopt with `problem` set past either bound.
    static std::optional<std::string> boundedResolvedLine(std::string_view line,
                                                          const std::optional<Arguments>& arguments,
                                                          const Arguments& defaults,
                                                          uint64_t& expanded, std::string* problem);

    // ---- Module files ----

    // One [General] merge: lower-cased key, "append" or "insert", and the
    // distinct, non-empty values in the order of the line.
    struct GeneralEntry {
        std::string key;
        std::string mode;
        std::vector<std::string> values;
        friend bool operator==(const GeneralEntry&, const GeneralEntry&) = default;
    };
    // Host name to value, in first-seen order; a later line for a name
    // replaces its value in place.
    using HostTable = std::vector<std::pair<std::string, std::string>>;

    QVModule();
    ~QVModule();
    QVModule(const QVModule&) = delete;
    QVModule& operator=(const QVModule&) = delete;

    // Always a module (an empty text gives an enabled, empty module).
    static std::shared_ptr<QVModule> createWithString(
        std::string_view text, const std::optional<Arguments>& moduleArguments = std::nullopt);
    // The text of an http(s) URL, waited for; nullopt when it cannot be
    // downloaded.
    using RemoteFetcher = std::function<std::optional<std::string>(const std::string& url)>;
    // The whole resource at the URL read as UTF-8 text: a file path (or "~"
    // path), a "file://" URL, or an "http(s)://" URL read with `fetchRemote`
    // while the caller waits (the module manager passes the engine's
    // downloader; without a fetcher such a URL cannot be read). nullptr,
    // logged and with the reason in `error` when given, when nothing can be
    // read: a file must be a regular file, and no module may be larger than
    // QVConfigurationMaxFileBytes.
    static std::shared_ptr<QVModule> createWithFileURL(
        std::string_view url, const std::optional<Arguments>& moduleArguments = std::nullopt,
        QVError* error = nullptr, const RemoteFetcher& fetchRemote = {});
    // The [General] keys whose lists a module can merge into, in order.
    static const std::vector<std::string>& mergeableGeneralKeys();

    // Metadata (read-write; only `enabled` changes behaviour).
    bool enabled = true;
    std::optional<std::string> name;
    std::optional<std::string> desc;
    std::optional<std::vector<std::string>> systems;
    std::optional<std::string> systemVersion;
    std::optional<std::string> requirement;
    std::optional<std::string> sourceURL;

    // What the text gave.
    const std::optional<Arguments>& moduleArguments() const { return moduleArguments_; }
    const Arguments& argumentDefaults() const { return argumentDefaults_; }
    const std::vector<std::string>& mitmHosts() const { return mitmHosts_; }
    const std::vector<std::string>& scripts() const { return scripts_; }
    const std::vector<std::shared_ptr<QVURLRewrite>>& urlRewrites() const { return urlRewrites_; }
    const std::vector<std::shared_ptr<QVHeaderRewrite>>& headerRewrites() const {
        return headerRewrites_;
    }
    const std::vector<std::shared_ptr<QVMock>>& mocks() const { return mocks_; }
    const std::vector<std::shared_ptr<QVBodyRewrite>>& bodyRewrites() const {
        return bodyRewrites_;
    }
    const std::vector<std::shared_ptr<QVRule>>& rules() const { return rules_; }
    const HostTable& hosts() const { return hosts_; }
    const std::vector<GeneralEntry>& generalEntries() const { return generalEntries_; }
    const std::vector<std::string>& unsupportedGeneralKeys() const {
        return unsupportedGeneralKeys_;
    }
    // What could not be read, in text order ("line 3: ..."), each also logged:
    // a text or line past the bounds of qv_config_text.h, a NUL character,
    // module arguments that expand too far, a line its class refused. Such
    // lines are dropped.
    const std::vector<std::string>& errors() const { return errors_; }

    // What the last application added.
    const std::vector<std::string>& appliedMitmHosts() const { return appliedMitmHosts_; }
    const std::vector<std::shared_ptr<QVSJSScript>>& appliedScripts() const {
        return appliedScripts_;
    }
    const std::vector<std::shared_ptr<QVHost>>& appliedHosts() const { return appliedHosts_; }
    const std::map<std::string, std::vector<std::string>>& appliedGeneral() const {
        return appliedGeneral_;
    }

    // ---- Application (each does nothing while the module is disabled) ----
    // All families in order: interception hosts, rules, URL rewrites, header
    // rewrites, mocks, body rewrites, scripts, hosts, [General] merges.
    void apply();
    void reapplyMitMHosts();
    void reapplyRules();
    void reapplyURLRewrites();
    void reapplyHeaderRewrites();
    void reapplyMocks();
    void reapplyBodyRewrites();
    void reapplyScripts();
    void reapplyHosts();
    void reapplyGeneral();
    // Takes back everything recorded or owned, enabled or not.
    void unapply();

private:
    void _parseModuleString(std::string_view text);
    void _parseMetadata(const std::string& line);
    // Hands the collected lines (with their line numbers) to the section's
    // parser and empties both lists.
    void _flushSection(const std::optional<std::string>& section, std::vector<std::string>& lines,
                       std::vector<size_t>& lineNumbers);
    void _parseGeneralSection(const std::vector<std::string>& lines);
    void _parseMITMSection(const std::vector<std::string>& lines);
    void _parseScriptSection(const std::vector<std::string>& lines);
    void _parseHostSection(const std::vector<std::string>& lines);
    void _addError(std::string message);
    void _withdrawGeneral();

    std::optional<Arguments> moduleArguments_;
    Arguments argumentDefaults_;
    std::vector<std::string> mitmHosts_;
    std::vector<std::string> scripts_;
    std::vector<std::shared_ptr<QVURLRewrite>> urlRewrites_;
    std::vector<std::shared_ptr<QVHeaderRewrite>> headerRewrites_;
    std::vector<std::shared_ptr<QVMock>> mocks_;
    std::vector<std::shared_ptr<QVBodyRewrite>> bodyRewrites_;
    std::vector<std::shared_ptr<QVRule>> rules_;
    HostTable hosts_;
    std::unordered_map<std::string, size_t> hostIndex_;  // host name -> place in hosts_
    std::vector<GeneralEntry> generalEntries_;
    std::vector<std::string> unsupportedGeneralKeys_;
    std::unordered_set<std::string> unsupportedKeySet_;
    std::vector<std::string> errors_;

    std::vector<std::string> appliedMitmHosts_;
    std::vector<std::shared_ptr<QVSJSScript>> appliedScripts_;
    std::vector<std::shared_ptr<QVHost>> appliedHosts_;
    std::map<std::string, std::vector<std::string>> appliedGeneral_;
    // Routes that skip-proxy values added to the TUN exclusion lists, kept
    // apart so that withdrawing removes only those.
    std::vector<std::string> appliedSkipProxyRoutesV4_, appliedSkipProxyRoutesV6_;
    // Lists that were absent until this module made them; they become absent
    // again when withdrawing leaves them empty.
    std::vector<std::string> createdLists_;
};

// The process-wide registry of loaded modules, in load order. The same file
// loaded twice gives two modules.
class QVModuleManager {
public:
    static QVModuleManager& sharedInstance();
    // The engine's downloader as a module fetcher: its own bounds (30 s,
    // 64 MiB) end every fetch.
    static std::optional<std::string> fetchRemoteText(const std::string& url);

    // Loads, registers and applies; nullptr (registry unchanged) when the
    // URL cannot be read.
    std::shared_ptr<QVModule> loadModuleFromURL(
        std::string_view url,
        const std::optional<QVModule::Arguments>& moduleArguments = std::nullopt);
    std::shared_ptr<QVModule> loadModuleFromURL(const QVModuleLocation& location);
    std::shared_ptr<QVModule> loadModuleFromString(
        std::string_view text,
        const std::optional<QVModule::Arguments>& moduleArguments = std::nullopt);
    void unloadModule(const std::shared_ptr<QVModule>& module);
    void unloadAllModules();
    void enableModule(const std::shared_ptr<QVModule>& module);
    void disableModule(const std::shared_ptr<QVModule>& module);

    void reapplyAllModuleMitMHosts();
    void reapplyAllModuleRules();
    void reapplyAllModuleURLRewrites();
    void reapplyAllModuleHeaderRewrites();
    void reapplyAllModuleMocks();
    void reapplyAllModuleBodyRewrites();
    void reapplyAllModuleScripts();
    void reapplyAllModuleHosts();
    void reapplyAllModuleGeneral();

    std::vector<std::shared_ptr<QVModule>> allModules() const { return modules_; }
    // The first module in load order whose name equals `name` exactly.
    std::shared_ptr<QVModule> moduleWithName(std::string_view name) const;

private:
    QVModuleManager() = default;
    void _addModule(const std::shared_ptr<QVModule>& module);
    std::vector<std::shared_ptr<QVModule>> modules_;
};
