// Whole Clash/Mihomo profiles through the converter, compared with the text
// and the warnings a reviewer approved. Each profile in testdata/mihomo is one
// case: NAME.yaml is converted, NAME.expected.conf holds the converted text
// exactly and NAME.expected-warnings.txt the warnings, one a line.
//
// When the converter changes on purpose, run the suite with VEYRA_APPROVE=1:
// it rewrites the expected files from the current output, and the diff then
// goes through review like any other change.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QVConfigImporter.h"
#include "QVConfiguration.h"
#include "QVLine.h"

namespace {

namespace fs = std::filesystem;

fs::path corpusDirectory() {
    return fs::path(VEYRA_SOURCE_DIR) / "QVNetKit/import/testdata/mihomo";
}

std::vector<std::string> corpusNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(corpusDirectory(), ec)) {
        if (entry.path().extension() == ".yaml") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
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

class MihomoCorpus : public testing::TestWithParam<std::string> {};

TEST_P(MihomoCorpus, ConvertsToTheApprovedTextAndWarnings) {
    const std::string name = GetParam();
    const fs::path directory = corpusDirectory();
    const auto yaml = readFile(directory / (name + ".yaml"));
    ASSERT_TRUE(yaml.has_value()) << name;

    const QVConfigImportResult result = QVConfigImporter::importClashMihomoYAML(*yaml);
    EXPECT_EQ(result.sourceFormat, QVConfigImportFormatClashMihomoYAML);
    const std::string text = result.convertedConfigurationText;
    // A value of the profile must never reach the output as a line of its own,
    // and the warnings file holds one warning a line.
    for (const auto& warning : result.warnings)
        EXPECT_FALSE(containsLineBreak(warning)) << "warning with a line break: " << warning;
    const std::string warningsText = joinedLines(result.warnings);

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

    // The conversion is usable, and its text reads back without a rejected line.
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    ASSERT_NE(result.configuration, nullptr);
    EXPECT_TRUE(result.usable());
    auto reread = QVConfiguration::createWithContent(text);
    ASSERT_NE(reread, nullptr);
    expectNoUnreportedErrors(*reread, result.warnings, name + " converted text");

    // Saving is stable: the written profile, read and written again, is the
    // same bytes.
    const std::string saved = result.configuration->generateConfigurationStringWithExportMode(0);
    auto savedConfiguration = QVConfiguration::createWithContent(saved);
    ASSERT_NE(savedConfiguration, nullptr);
    expectNoNewErrors(*savedConfiguration, *result.configuration, name + " saved text");
    const std::string savedAgain = savedConfiguration->generateConfigurationStringWithExportMode(0);
    EXPECT_TRUE(saved == savedAgain) << unifiedDiff(saved, savedAgain, name + " saved twice");
}

std::string caseName(const testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Profiles, MihomoCorpus, testing::ValuesIn(corpusNames()), caseName);

TEST(MihomoCorpusFolder, HoldsProfiles) {
    // An empty instantiation would pass without converting anything.
    EXPECT_GE(corpusNames().size(), 8u) << corpusDirectory();
}

}  // namespace
