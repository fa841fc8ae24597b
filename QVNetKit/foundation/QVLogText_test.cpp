#include <gtest/gtest.h>
#include <unicode/regex.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "QVLogManager.h"

using namespace std::chrono_literals;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Warning keys live for the whole process: give each run its own.
std::string runKey(const std::string& name) {
    static const std::string run = std::to_string(std::random_device{}());
    static int counter = 0;
    return "t" + run + "." + std::to_string(++counter) + "." + name;
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(QVLogText, BoundedStringCutsOnWholeCharactersAndNamesTheLength) {
    struct Case {
        std::string text;
        uint64_t limit;
        std::string expected;
    };
    const std::string e = "\u00e9";          // one unit, two bytes
    const std::string smile = "\U0001F600";  // a surrogate pair: two units
    const std::string acute = "e\u0301";     // e and a combining mark: two units
    std::vector<Case> cases = {
        {"", 5, ""},
        {"abcde", 5, "abcde"},
        {"abcdef", 5, "abcde\u2026 (6 chars)"},
        {repeat(e, 5), 5, repeat(e, 5)},
        {repeat(e, 6), 5, repeat(e, 5) + "\u2026 (6 chars)"},
        {"ab" + smile + "cd", 6, "ab" + smile + "cd"},
        {"ab" + smile + "cd", 3, "ab" + smile + "\u2026 (6 chars)"},
        {"ab" + smile + "cd", 4, "ab" + smile + "\u2026 (6 chars)"},
        {"a" + acute + "bc", 2, "a" + acute + "\u2026 (5 chars)"},
        {repeat("a", 256), 0, repeat("a", 256)},
        {repeat("a", 257), 0, repeat("a", 256) + "\u2026 (257 chars)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVLogManager::boundedString(c.text, c.limit), c.expected)
            << c.text << " / " << c.limit;
    // Broken UTF-8 is cut without crashing.
    std::string broken = "\xff\xfe" + repeat("b", 20) + "\xc3";
    EXPECT_FALSE(QVLogManager::boundedString(broken, 4).empty());
    EXPECT_EQ(QVLogManager::boundedString(broken, 100), broken);
}

TEST(QVLogText, RedactionHidesCredentials) {
    struct Case {
        std::string text;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"Authorization: Bearer abc.def\nHost: example.com",
         "Authorization: <redacted>\nHost: example.com"},
        {"proxy-authorization=Basic Zm9v\r\nAccept: */*",
         "proxy-authorization=<redacted>\r\nAccept: */*"},
        {"COOKIE: a=1; b=2", "COOKIE: <redacted>"},
        {"Set-Cookie:sid=9", "Set-Cookie:<redacted>"},
        {"password=hunter2,user=bob", "password=<redacted>,user=bob"},
        {R"({"password": "a\"b, c", "user": "x"})", R"({"password": <redacted>, "user": "x"})"},
        {"{'secret': 'x y'}", "{'secret': <redacted>}"},
        {"token : abc; next", "token : <redacted>; next"},
        {"a=1&api-key=K1&apikey=K2&API_KEY=K3&z=2",
         "a=1&api-key=<redacted>&apikey=<redacted>&API_KEY=<redacted>&z=2"},
        {"auth=1 auth_key=2 auth-key=3 uuid = 4",
         "auth=<redacted> auth_key=<redacted> "
         "auth-key=<redacted> uuid = <redacted>"},
        {"private-key=a preshared_key=b peer-public-key=c client_secret=d passwd=e",
         "private-key=<redacted> preshared_key=<redacted> peer-public-key=<redacted> "
         "client_secret=<redacted> passwd=<redacted>"},
        {"{x:1,secret:abc}", "{x:1,secret:<redacted>}"},
        {"mytoken=abc tokens=def", "mytoken=abc tokens=def"},
        {"see https://user:pw@host.example/path and ftp://a@b",
         "see https://<redacted>@host.example/path and ftp://<redacted>@b"},
        {"no secrets here", "no secrets here"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVLogManager::redactedText(c.text), c.expected) << c.text;
        EXPECT_EQ(QVLogManager::redactedString(c.text, 1000), c.expected) << c.text;
        EXPECT_EQ(QVLogManager::configSummary(c.text, 1000), c.expected) << c.text;
    }
}

TEST(QVLogText, RedactedStringCutsAfterRedacting) {
    std::string text = repeat("a", 300) + " password=supersecretvalue";
    std::string out = QVLogManager::redactedString(text, 0);
    // The length named is that of the redacted text.
    EXPECT_EQ(out, repeat("a", 256) + "\u2026 (320 chars)");

    // A credential around the final cut is hidden before the cut.
    text = repeat("b", 20) + " token=abcdefghijklmnopqrstuvwxyz";
    out = QVLogManager::redactedString(text, 40);
    EXPECT_EQ(out.find("abcdef"), std::string::npos) << out;
    EXPECT_EQ(out, repeat("b", 20) + " token=<redacted>");

    // The generous first cut is 4 x limit, at least 1024 and at most 4096; its
    // own suffix (14 units) counts in the final length.
    text = repeat("c", 5000);
    EXPECT_EQ(QVLogManager::redactedString(text, 2000), repeat("c", 2000) + "\u2026 (4110 chars)");
    EXPECT_EQ(QVLogManager::redactedString(text, 100), repeat("c", 100) + "\u2026 (1038 chars)");
    EXPECT_EQ(QVLogManager::redactedText(text), text);
}

// Key-value values are read by hand for linear time. They must come out as
// the plain backtracking pattern reads them: compare both on many short texts.
TEST(QVLogText, KeyValueRedactionMatchesTheBacktrackingForm) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    auto compile = [&](const char* p) {
        return std::unique_ptr<icu::RegexPattern>(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(p), 0, pe, status));
    };
    auto header = compile(
        R"re((?im)(\b(?:authorization|proxy-authorization|cookie|set-cookie)\s*[=:]\s*)[^\r\n]*)re");
    auto keyValue = compile(
        R"re((?i)([\"']?\b(?:password|passwd|token|secret|api[-_]?key|auth(?:[-_]?key)?|uuid|private[-_]?key|preshared[-_]?key|peer[-_]?public[-_]?key|client[-_]?secret)\b[\"']?\s*[=:]\s*)(?:\"(?:\\.|[^\"])*\"|'(?:\\.|[^'])*'|[^,;&\s}\r\n]+))re");
    auto url = compile(R"re(://[^@/\s]*@)re");
    ASSERT_TRUE(U_SUCCESS(status));
    auto reference = [&](const std::string& text) {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
        for (auto [p, r] :
             {std::pair{header.get(), "$1<redacted>"}, std::pair{keyValue.get(), "$1<redacted>"},
              std::pair{url.get(), "://<redacted>@"}}) {
            UErrorCode s = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> m(p->matcher(u, s));
            u = m->replaceAll(icu::UnicodeString::fromUTF8(r), s);
        }
        std::string out;
        return u.toUTF8String(out);
    };
    const std::vector<std::string> keys = {
        "password=", "\"token\": ", "secret:", "'uuid' = ", "x "};
    const std::vector<std::string> alphabet = {
        "\"", "'", "\\", " ",  "a",  ",",      ";",      "&",      "}",          "\n",   "\r",
        "=",  ":", "\t", "\v", "\f", "\u0085", "\u2028", "\u00a0", "\U0001F600", "\\\"", "\\\\"};
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::string text = keys[rng() % keys.size()];
        size_t len = rng() % 14;
        for (size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
        if (rng() % 3 == 0) text += " " + keys[rng() % keys.size()] + "\"v\\\"";
        ASSERT_EQ(QVLogManager::redactedText(text), reference(text)) << text;
    }
}

TEST(QVLogText, HostileQuotedValuesStayCheap) {
    // Unclosed quotes full of backslashes make a backtracking matcher take
    // exponential time; these must finish at once.
    std::string text = "password=\"" + repeat("\\", 5000);
    EXPECT_EQ(QVLogManager::redactedText(text), "password=<redacted>");
    text = "secret='" + repeat("\\a", 3000) + " tail";
    EXPECT_EQ(QVLogManager::redactedText(text), "secret=<redacted> tail");
    // A very long, well-formed quoted value with many escapes.
    text = "{\"password\":\"" + repeat("\\\"x", 300000) + "\",\"user\":\"u\"}";
    EXPECT_EQ(QVLogManager::redactedText(text), "{\"password\":<redacted>,\"user\":\"u\"}");
    // An unclosed quote runs to the last quote of the text, as the plain form would.
    text = "password=\"abc def\\\" x \\\" y";
    EXPECT_EQ(QVLogManager::redactedText(text), "password=<redacted> y");
}

TEST(QVLogText, URLSummaryDropsUserQueryAndFragment) {
    struct Case {
        std::string url;
        uint64_t limit;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"https://user:pw@example.com:8443/p/a?q=1&token=2#frag", 0,
         "https://example.com:8443/p/a?%3Credacted%3E"},
        {"http://example.com/?", 0, "http://example.com/"},
        {"http://example.com/path#only-fragment", 0, "http://example.com/path"},
        {"https://[::1]:443/x?y", 0, "https://[::1]:443/x?%3Credacted%3E"},
        {"mailto:someone@example.com", 0, "mailto:someone@example.com"},
        {"/relative/path?x=1", 0, "/relative/path?%3Credacted%3E"},
        {"https://example.com/" + repeat("p", 300), 30,
         "https://example.com/pppppppppp\u2026 (320 chars)"},
        {"", 0, ""},
        // Not a URL: the whole text is redacted instead.
        {"bad url://u:p@h/ x?token=1", 0, "bad url://<redacted>@h/ x?token=<redacted>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVLogManager::URLSummary(c.url, c.limit), c.expected) << c.url;
}

TEST(QVLogText, ErrorAndDataSummaries) {
    EXPECT_EQ(QVLogManager::errorSummary(std::nullopt, 0), "");
    QVError error{"QVControlErrorDomain", -1001, "timed out password=abc"};
    EXPECT_EQ(QVLogManager::errorSummary(error, 0),
              "QVControlErrorDomain (-1001): timed out password=<redacted>");
    EXPECT_EQ(QVLogManager::errorSummary(QVError{}, 0), " (0): ");
    EXPECT_EQ(QVLogManager::errorSummary(error, 10), "QVControlE\u2026 (59 chars)");

    std::vector<uint8_t> bytes(1234);
    EXPECT_EQ(QVLogManager::dataSummary(bytes), "<1234 bytes>");
    EXPECT_EQ(QVLogManager::dataSummary(&bytes), "<1234 bytes>");
    EXPECT_EQ(QVLogManager::dataSummary(std::span<const uint8_t>()), "<0 bytes>");
    EXPECT_EQ(QVLogManager::dataSummary(nullptr), "");
}

TEST(QVLogText, HeaderSummaryListsAtMost32SortedNames) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 39; i >= 0; --i) {
        char name[16];
        snprintf(name, sizeof name, "X-H%02d", i);
        fields.emplace_back(name, "v");
    }
    std::string expected = "<40 header(s); names=";
    for (int i = 8; i <= 39; ++i) {
        char name[16];
        snprintf(name, sizeof name, "X-H%02d", i);
        expected += std::string(i == 8 ? "" : ", ") + name;
    }
    expected += ", \u2026>";
    EXPECT_EQ(QVLogManager::headerSummary(fields, 4096), expected);
    // Cut to the limit, 256 for 0.
    std::string cut = QVLogManager::headerSummary(fields, 0);
    EXPECT_EQ(cut, QVLogManager::boundedString(expected, 256));

    EXPECT_EQ(QVLogManager::headerSummary(Fields{{"Host", "a"}, {"Accept", "b"}}, 0),
              "<2 header(s); names=Accept, Host>");
    EXPECT_EQ(QVLogManager::headerSummary(Fields{{"token=abc", "x"}}, 0),
              "<1 header(s); names=token=<redacted>>");
    EXPECT_EQ(QVLogManager::headerSummary(Fields{}, 0), "{}");

    nlohmann::json object = {{"Host", "a"}, {"Cookie", "b"}};
    EXPECT_EQ(QVLogManager::headerSummary(object, 0), "<2 header(s); names=Cookie, Host>");
    EXPECT_EQ(QVLogManager::headerSummary(nlohmann::json::object(), 0), "{}");
    EXPECT_EQ(QVLogManager::headerSummary(nlohmann::json(), 0), "{}");
    EXPECT_EQ(QVLogManager::headerSummary(nlohmann::json::array({1, 2}), 0), "{}");
}

TEST(QVLogText, WarningsAreRateLimitedPerKey) {
    const std::string a = runKey("a"), b = runKey("b"), zero = runKey("zero"),
                      shortKey = runKey("short");
    EXPECT_TRUE(QVLogManager::shouldLogWarningForKey(a, 60));
    EXPECT_FALSE(QVLogManager::shouldLogWarningForKey(a, 60));
    EXPECT_TRUE(QVLogManager::shouldLogWarningForKey(b, 60));  // keys are separate
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(QVLogManager::shouldLogWarningForKey(zero, 0));
        EXPECT_TRUE(QVLogManager::shouldLogWarningForKey("", 60));
    }
    // Once the interval has passed the key is let through again, and that
    // restarts its interval.
    EXPECT_TRUE(QVLogManager::shouldLogWarningForKey(shortKey, 60));
    EXPECT_FALSE(QVLogManager::shouldLogWarningForKey(shortKey, 60));
    std::this_thread::sleep_for(80ms);
    EXPECT_TRUE(QVLogManager::shouldLogWarningForKey(shortKey, 0.05));
    EXPECT_FALSE(QVLogManager::shouldLogWarningForKey(shortKey, 60));
}

TEST(QVLogText, AFullWarningMapIsEmptiedForANewKey) {
    const std::string first = runKey("first"), prefix = runKey("full.");
    EXPECT_TRUE(QVLogManager::shouldLogWarningForKey(first, 60));
    // Enough new keys to fill the map: at some point a new key empties it.
    for (int i = 0; i < 256; ++i)
        EXPECT_TRUE(QVLogManager::shouldLogWarningForKey(prefix + std::to_string(i), 60));
    EXPECT_TRUE(QVLogManager::shouldLogWarningForKey(first, 60));
    // A key stored after the emptying is still held back.
    EXPECT_FALSE(QVLogManager::shouldLogWarningForKey(prefix + "255", 60));
}
