// Whole foreign profiles and share-link lists through their converters,
// compared with the text and the warnings a reviewer approved. Each folder of
// testdata holds one format; each input file there is one case: NAME.<ext> is
// converted, NAME.expected.conf holds the converted text exactly and
// NAME.expected-warnings.txt the warnings, one a line.
//
//   mihomo      NAME.yaml  Clash/Mihomo profile
//   singbox     NAME.json  sing-box profile
//   sharelinks  NAME.txt   subscription content; its converted text is the
//                          policy lines, one a line
//
// When a converter changes on purpose, run the suite with VEYRA_APPROVE=1:
// it rewrites the expected files from the current output, and the diff then
// goes through review like any other change.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVLine.h"
#include "QVPolicy.h"
#include "QVShareLinkImporter.h"

namespace {

namespace fs = std::filesystem;

enum class CorpusFormat { mihomo, singBox, shareLinks };

struct CorpusFolder {
    CorpusFormat format;
    const char* folder;
    const char* extension;
    // Fewer cases than this means files went missing: an empty folder would
    // pass without converting anything.
    size_t minimumCases;
};

constexpr CorpusFolder kFolders[] = {
    {CorpusFormat::mihomo, "mihomo", ".yaml", 8},
    {CorpusFormat::singBox, "singbox", ".json", 8},
    {CorpusFormat::shareLinks, "sharelinks", ".txt", 4},
};

struct CorpusCase {
    CorpusFolder folder;
    std::string stem;
};

void PrintTo(const CorpusCase& corpusCase, std::ostream* out) {
    *out << corpusCase.folder.folder << "/" << corpusCase.stem << corpusCase.folder.extension;
}

fs::path folderPath(const CorpusFolder& folder) {
    return fs::path(VEYRA_SOURCE_DIR) / "QVNetKit/import/testdata" / folder.folder;
}

std::vector<std::string> stemsIn(const CorpusFolder& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folderPath(folder), ec)) {
        if (entry.path().extension() != folder.extension) continue;
        // Share-link lists are .txt, like the expected warnings beside them.
        std::string stem = entry.path().stem().string();
        if (!stem.ends_with(".expected-warnings")) names.push_back(std::move(stem));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<CorpusCase> corpusCases() {
    std::vector<CorpusCase> cases;
    for (const auto& folder : kFolders)
        for (auto& stem : stemsIn(folder)) cases.push_back({folder, std::move(stem)});
    return cases;
}

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool approving() {
    const char* value = getenv("VEYRA_APPROVE");
    return value != nullptr && std::string(value) == "1";
}

// Lines split at line feeds; a text ending in one gives no empty last line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// A unified diff (three lines of context) from the expected to the actual text.
std::string unifiedDiff(const std::string& expected, const std::string& actual,
                        const std::string& label) {
    const auto a = splitLines(expected), b = splitLines(actual);
    std::vector<std::vector<uint32_t>> lcs(a.size() + 1, std::vector<uint32_t>(b.size() + 1, 0));
    for (size_t i = a.size(); i-- > 0;)
        for (size_t j = b.size(); j-- > 0;)
            lcs[i][j] =
                a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);

    struct Op {
        char kind;  // ' ', '-' or '+'
        size_t aIndex, bIndex;
    };
    std::vector<Op> ops;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            ops.push_back({' ', i++, j++});
        } else if (j == b.size() || (i < a.size() && lcs[i + 1][j] >= lcs[i][j + 1])) {
            ops.push_back({'-', i++, j});
        } else {
            ops.push_back({'+', i, j++});
        }
    }

    std::ostringstream out;
    out << "--- " << label << " (expected)\n+++ " << label << " (actual)\n";
    constexpr size_t context = 3;
    size_t k = 0;
    while (k < ops.size()) {
        if (ops[k].kind == ' ') {
            ++k;
            continue;
        }
        size_t begin = k >= context ? k - context : 0;
        size_t end = k;
        // Grow the hunk while the next change is within twice the context.
        while (end < ops.size()) {
            size_t next = end;
            while (next < ops.size() && ops[next].kind != ' ') ++next;
            size_t gap = next;
            while (gap < ops.size() && ops[gap].kind == ' ') ++gap;
            end = next;
            if (gap == ops.size() || gap - next > 2 * context) break;
            end = gap;
        }
        size_t stop = std::min(ops.size(), end + context);
        size_t aCount = 0, bCount = 0;
        for (size_t n = begin; n < stop; ++n) {
            if (ops[n].kind != '+') ++aCount;
            if (ops[n].kind != '-') ++bCount;
        }
        out << "@@ -" << ops[begin].aIndex + 1 << "," << aCount << " +" << ops[begin].bIndex + 1
            << "," << bCount << " @@\n";
        for (size_t n = begin; n < stop; ++n) {
            const std::string& line = ops[n].kind == '+' ? b[ops[n].bIndex] : a[ops[n].aIndex];
            out << ops[n].kind << line << "\n";
        }
        k = stop;
    }
    return out.str();
}

bool containsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos ||
           text.find("\xC2\x85") != std::string::npos ||
           text.find("\xE2\x80\xA8") != std::string::npos ||
           text.find("\xE2\x80\xA9") != std::string::npos;
}

std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Every error line of a parse: a hard error fails the case, an advisory one
// must have been reported among the conversion's warnings.
void expectNoUnreportedErrors(const QVConfiguration& configuration,
                              const std::vector<std::string>& warnings, const std::string& what) {
    for (const auto& line : configuration.errorLines) {
        const std::string text = trimmed(line->oriString);
        if (!line->errorIsAdvisory) {
            ADD_FAILURE() << what << ": error line '" << text << "': " << line->error.value_or("");
            continue;
        }
        const std::string suffix = " — '" + text + "'";
        bool reported = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
            return w.rfind("converted: ", 0) == 0 && w.size() >= suffix.size() &&
                   w.compare(w.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
        EXPECT_TRUE(reported) << what << ": advisory error on '" << text << "' ("
                              << line->error.value_or("") << ") is not among the warnings";
    }
}

// A saved profile is written in the normal form, so its lines differ from the
// converted ones; it must not add a problem the conversion did not report.
void expectNoNewErrors(const QVConfiguration& saved, const QVConfiguration& converted,
                       const std::string& what) {
    std::vector<std::string> known;
    for (const auto& line : converted.errorLines) known.push_back(line->error.value_or(""));
    for (const auto& line : saved.errorLines) {
        const std::string message = line->error.value_or("");
        EXPECT_TRUE(line->errorIsAdvisory &&
                    std::find(known.begin(), known.end(), message) != known.end())
            << what << ": new error on '" << trimmed(line->oriString) << "': " << message;
    }
}

// The profile converters' result: usable, its text reads back without a
// rejected line, and saving it is stable.
void expectUsableProfile(const QVConfigImportResult& result, const std::string& name) {
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    ASSERT_NE(result.configuration, nullptr);
    EXPECT_TRUE(result.usable());
    auto reread = QVConfiguration::createWithContent(result.convertedConfigurationText);
    ASSERT_NE(reread, nullptr);
    expectNoUnreportedErrors(*reread, result.warnings, name + " converted text");

    // The written profile, read and written again, is the same bytes.
    const std::string saved = result.configuration->generateConfigurationStringWithExportMode(0);
    auto savedConfiguration = QVConfiguration::createWithContent(saved);
    ASSERT_NE(savedConfiguration, nullptr);
    expectNoNewErrors(*savedConfiguration, *result.configuration, name + " saved text");
    const std::string savedAgain = savedConfiguration->generateConfigurationStringWithExportMode(0);
    EXPECT_TRUE(saved == savedAgain) << unifiedDiff(saved, savedAgain, name + " saved twice");
}

// A list's lines, put where a profile keeps its policies, read back as exactly
// the policies the import reported: a value that broke a line or smuggled in
// an option would show as an error line, an extra policy or a changed name.
void expectUsableShareLinks(const QVShareLinkResult& result, const std::string& text,
                            const std::string& name) {
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    ASSERT_EQ(result.policies.size(), result.policyLines.size());
    for (const auto& line : result.policyLines)
        EXPECT_FALSE(containsLineBreak(line)) << "policy line with a line break: " << line;
    auto reread = QVConfiguration::createWithContent("[Proxy]\n" + text);
    ASSERT_NE(reread, nullptr);
    for (const auto& line : reread->errorLines)
        ADD_FAILURE() << name << ": error line '" << trimmed(line->oriString)
                      << "': " << line->error.value_or("");
    // Written in the normal form, each policy shows every value it holds.
    std::vector<std::string> imported, readBack;
    for (const auto& policy : result.policies) imported.push_back(policy->toString());
    for (const auto& policy : reread->policies) readBack.push_back(policy->toString());
    EXPECT_EQ(imported, readBack) << name;
}

class ImportCorpus : public testing::TestWithParam<CorpusCase> {};

TEST_P(ImportCorpus, ConvertsToTheApprovedTextAndWarnings) {
    const CorpusCase& corpusCase = GetParam();
    const std::string& name = corpusCase.stem;
    const fs::path directory = folderPath(corpusCase.folder);
    const auto input = readFile(directory / (name + corpusCase.folder.extension));
    ASSERT_TRUE(input.has_value()) << name;

    std::string text;
    std::vector<std::string> warnings;
    std::optional<QVConfigImportResult> profile;
    std::optional<QVShareLinkResult> links;
    switch (corpusCase.folder.format) {
        case CorpusFormat::mihomo:
            profile = QVConfigImporter::importClashMihomoYAML(*input);
            EXPECT_EQ(profile->sourceFormat, QVConfigImportFormatClashMihomoYAML);
            break;
        case CorpusFormat::singBox:
            profile = QVConfigImporter::importSingBoxJSON(*input);
            EXPECT_EQ(profile->sourceFormat, QVConfigImportFormatSingBoxJSON);
            break;
        case CorpusFormat::shareLinks:
            links = QVShareLinkImporter::importShareLinkList(*input);
            break;
    }
    if (profile) {
        text = profile->convertedConfigurationText;
        warnings = profile->warnings;
    } else {
        text = joinedLines(links->policyLines);
        warnings = links->warnings;
    }
    // A value of the input must never reach the output as a line of its own,
    // and the warnings file holds one warning a line.
    for (const auto& warning : warnings)
        EXPECT_FALSE(containsLineBreak(warning)) << "warning with a line break: " << warning;
    const std::string warningsText = joinedLines(warnings);

    const fs::path expectedTextPath = directory / (name + ".expected.conf");
    const fs::path expectedWarningsPath = directory / (name + ".expected-warnings.txt");
    if (approving()) {
        writeFile(expectedTextPath, text);
        writeFile(expectedWarningsPath, warningsText);
    }
    const auto expectedText = readFile(expectedTextPath);
    const auto expectedWarnings = readFile(expectedWarningsPath);
    ASSERT_TRUE(expectedText.has_value())
        << expectedTextPath << " is missing; run with VEYRA_APPROVE=1 and review it";
    ASSERT_TRUE(expectedWarnings.has_value())
        << expectedWarningsPath << " is missing; run with VEYRA_APPROVE=1 and review it";
    // Compared whole, but only the diff is printed: the texts run to pages.
    EXPECT_TRUE(*expectedText == text) << unifiedDiff(*expectedText, text, name + ".expected.conf");
    EXPECT_TRUE(*expectedWarnings == warningsText)
        << unifiedDiff(*expectedWarnings, warningsText, name + ".expected-warnings.txt");

    if (profile)
        expectUsableProfile(*profile, name);
    else
        expectUsableShareLinks(*links, text, name);
}

std::string caseName(const testing::TestParamInfo<CorpusCase>& info) {
    std::string name = std::string(info.param.folder.folder) + "_" + info.param.stem;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Files, ImportCorpus, testing::ValuesIn(corpusCases()), caseName);

TEST(ImportCorpusFolders, HoldCases) {
    for (const auto& folder : kFolders)
        EXPECT_GE(stemsIn(folder).size(), folder.minimumCases) << folderPath(folder);
}

}  // namespace
