// The web console's fixed texts: the page, its style sheet, its script and
// one text table per language. They are written as plain files in console/
// and built into the program, so a console always matches its engine and
// nothing is read from disk while serving it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class QVControlWebConst {
public:
    static std::string_view html();
    static std::string_view css();
    // The script carries the English table as its built-in defaults, so a
    // missing or partial translation still shows every text.
    static std::string_view js();
    static const std::vector<std::string>& supportedLocaleIdentifiers();
    // The table for `language`: the exact identifier, else Simplified Chinese
    // for any "zh", else the first two characters, else English.
    static std::string_view localeJSONForLanguage(std::string_view language);
};
