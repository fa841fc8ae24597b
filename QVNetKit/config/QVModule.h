#pragma once
// Class operations of modules that the profile reader shares: platform
// directives, host-list values and module arguments ("{{{name}}}" variables
// with defaults declared on "#!arguments=" lines).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVModule {
public:
    using Arguments = std::map<std::string, std::string>;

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
};
