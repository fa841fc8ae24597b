#include "QVControlWebConst.h"

#include <array>
#include <optional>
#include <utility>

// Each file of the console is placed in the read-only data as it is, between
// a begin and an end symbol. The build lists these files as dependencies of
// this object, so an edit of any of them rebuilds it.
// clang-format off
#define QV_CONSOLE_ASSET(symbol, file)                                      \
    ".global qv_console_" symbol "_begin\n"                                \
    ".hidden qv_console_" symbol "_begin\n"                                \
    ".global qv_console_" symbol "_end\n"                                  \
    ".hidden qv_console_" symbol "_end\n"                                  \
    "qv_console_" symbol "_begin:\n"                                       \
    ".incbin \"" QV_CONSOLE_DIR "/" file "\"\n"                           \
    "qv_console_" symbol "_end:\n"
// clang-format on

__asm__(".pushsection .rodata\n"                             //
        QV_CONSOLE_ASSET("html", "index.html")               //
        QV_CONSOLE_ASSET("css", "app.css")                   //
        QV_CONSOLE_ASSET("core", "js/core.js")               //
        QV_CONSOLE_ASSET("live", "js/views-live.js")         //
        QV_CONSOLE_ASSET("tools", "js/views-tools.js")       //
        QV_CONSOLE_ASSET("debug", "js/debug.js")             //
        QV_CONSOLE_ASSET("en", "locales/en.json")            //
        QV_CONSOLE_ASSET("zh_Hans", "locales/zh-Hans.json")  //
        QV_CONSOLE_ASSET("ja", "locales/ja.json")            //
        QV_CONSOLE_ASSET("ko", "locales/ko.json")            //
        QV_CONSOLE_ASSET("ar", "locales/ar.json")            //
        QV_CONSOLE_ASSET("de", "locales/de.json")            //
        QV_CONSOLE_ASSET("th", "locales/th.json")            //
        QV_CONSOLE_ASSET("ru", "locales/ru.json")            //
        QV_CONSOLE_ASSET("fr", "locales/fr.json")            //
        ".popsection\n");

#define QV_CONSOLE_DECLARE(symbol)                                                \
    extern "C" const char qv_console_##symbol##_begin[];                          \
    extern "C" const char qv_console_##symbol##_end[];                            \
    static std::string_view symbol##Text() {                                      \
        return {qv_console_##symbol##_begin,                                      \
                size_t(qv_console_##symbol##_end - qv_console_##symbol##_begin)}; \
    }

QV_CONSOLE_DECLARE(html)
QV_CONSOLE_DECLARE(css)
QV_CONSOLE_DECLARE(core)
QV_CONSOLE_DECLARE(live)
QV_CONSOLE_DECLARE(tools)
QV_CONSOLE_DECLARE(debug)
QV_CONSOLE_DECLARE(en)
QV_CONSOLE_DECLARE(zh_Hans)
QV_CONSOLE_DECLARE(ja)
QV_CONSOLE_DECLARE(ko)
QV_CONSOLE_DECLARE(ar)
QV_CONSOLE_DECLARE(de)
QV_CONSOLE_DECLARE(th)
QV_CONSOLE_DECLARE(ru)
QV_CONSOLE_DECLARE(fr)

#undef QV_CONSOLE_DECLARE
#undef QV_CONSOLE_ASSET

namespace {

// Same order as the identifiers below.
const std::array<std::pair<std::string_view, std::string_view (*)()>, 9> kTables = {{
    {"en", enText},
    {"zh-Hans", zh_HansText},
    {"ja", jaText},
    {"ko", koText},
    {"ar", arText},
    {"de", deText},
    {"th", thText},
    {"ru", ruText},
    {"fr", frText},
}};

std::optional<std::string_view> tableFor(std::string_view identifier) {
    for (const auto& [name, text] : kTables)
        if (name == identifier) return text();
    return std::nullopt;
}

}  // namespace

std::string_view QVControlWebConst::html() { return htmlText(); }

std::string_view QVControlWebConst::css() { return cssText(); }

std::string_view QVControlWebConst::js() {
    // The view files are written apart and run as one script, in this order:
    // the English defaults, the frame, then the views that register with it.
    static const std::string script = [] {
        std::string text = "\"use strict\";\nconst QV_DEFAULTS = ";
        text += enText();
        text += ";\n";
        for (auto part : {coreText(), liveText(), toolsText(), debugText()}) text += part;
        return text;
    }();
    return script;
}

const std::vector<std::string>& QVControlWebConst::supportedLocaleIdentifiers() {
    static const std::vector<std::string> identifiers = [] {
        std::vector<std::string> names;
        for (const auto& table : kTables) names.emplace_back(table.first);
        return names;
    }();
    return identifiers;
}

std::string_view QVControlWebConst::localeJSONForLanguage(std::string_view language) {
    if (auto table = tableFor(language)) return *table;
    if (language.starts_with("zh")) return zh_HansText();
    if (language.size() >= 2)
        if (auto table = tableFor(language.substr(0, 2))) return *table;
    return enText();
}
