// The console's built-in texts: they are the files of console/ byte for
// byte, the nine text tables agree with each other and with the script, and
// the listener's entry serves each under its address and type.
#include "QVControlWebConst.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "QVControlHTTPServer.h"

namespace {

using json = nlohmann::json;

const std::string kConsole = std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/control/console/";

std::string sourceFile(const std::string& name) {
    std::ifstream in(kConsole + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t characters(std::string_view utf8) {
    size_t count = 0;
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
    return count;
}

std::set<std::string> placeholders(const std::string& text) {
    static const std::regex name(R"(\{([A-Za-z0-9_]+)\})");
    std::set<std::string> names;
    for (std::sregex_iterator i(text.begin(), text.end(), name), end; i != end; ++i)
        names.insert((*i)[1]);
    return names;
}

TEST(QVControlWebConst, BuiltInTextsAreTheConsoleFiles) {
    EXPECT_EQ(QVControlWebConst::html(), sourceFile("index.html"));
    EXPECT_EQ(QVControlWebConst::css(), sourceFile("app.css"));
    const std::string script =
        "\"use strict\";\nconst QV_DEFAULTS = " + sourceFile("locales/en.json") + ";\n" +
        sourceFile("js/core.js") + sourceFile("js/views-live.js") +
        sourceFile("js/views-tools.js") + sourceFile("js/debug.js");
    EXPECT_EQ(QVControlWebConst::js(), script);
    for (const auto& language : QVControlWebConst::supportedLocaleIdentifiers())
        EXPECT_EQ(QVControlWebConst::localeJSONForLanguage(language),
                  sourceFile("locales/" + language + ".json"))
            << language;
    // The sizes the console is held to.
    EXPECT_LE(characters(QVControlWebConst::css()), 28083u);
    EXPECT_LE(characters(QVControlWebConst::js()), 109269u);
}

TEST(QVControlWebConst, LanguageFallbacks) {
    EXPECT_EQ(
        QVControlWebConst::supportedLocaleIdentifiers(),
        (std::vector<std::string>{"en", "zh-Hans", "ja", "ko", "ar", "de", "th", "ru", "fr"}));
    auto table = [](std::string_view language) {
        return QVControlWebConst::localeJSONForLanguage(language);
    };
    const std::map<std::string, std::string> cases = {
        {"zh-Hans", "zh-Hans"}, {"zh-Hant", "zh-Hans"}, {"zh_CN", "zh-Hans"},
        {"zh", "zh-Hans"},      {"de-AT", "de"},        {"de-CH", "de"},
        {"ar", "ar"},           {"ja-JP", "ja"},        {"x", "en"},
        {"pt", "en"},           {"xx", "en"},           {"", "en"},
        {"pt-BR", "en"},        {"ru", "ru"},           {"fr", "fr"},
        {"th", "th"},
    };
    for (const auto& [language, expected] : cases)
        EXPECT_EQ(table(language), table(expected)) << language;
    EXPECT_NE(table("de"), table("en"));
}

// Every table holds the English keys with the same placeholders, within the
// size a table may have; every key the page and the script name exists.
TEST(QVControlWebConst, TextTablesAgree) {
    const json english = json::parse(QVControlWebConst::localeJSONForLanguage("en"));
    ASSERT_TRUE(english.is_object());
    EXPECT_EQ(english.size(), 294u);
    for (const auto& language : QVControlWebConst::supportedLocaleIdentifiers()) {
        SCOPED_TRACE(language);
        const auto text = QVControlWebConst::localeJSONForLanguage(language);
        EXPECT_GE(characters(text), 8986u);
        EXPECT_LE(characters(text), 12610u);
        const json table = json::parse(text, nullptr, false);
        ASSERT_TRUE(table.is_object());
        EXPECT_EQ(table.size(), english.size());
        for (const auto& [key, value] : english.items()) {
            ASSERT_TRUE(table.contains(key)) << key;
            ASSERT_TRUE(table[key].is_string()) << key;
            EXPECT_FALSE(table[key].get<std::string>().empty()) << key;
            EXPECT_EQ(placeholders(table[key]), placeholders(value)) << key;
        }
    }

    // Every quoted text of the page and the script that reads as a key (a
    // table's group, a dot, a name) must be one: calls name them, and so do
    // the views' maps from engine values to texts.
    std::set<std::string> groups;
    for (const auto& [key, value] : english.items()) groups.insert(key.substr(0, key.find('.')));
    std::string alternatives;
    for (const auto& group : groups) alternatives += (alternatives.empty() ? "" : "|") + group;
    const std::regex quotedKey("[\"'`]((?:" + alternatives +
                               R"()\.[A-Za-z0-9_.]*[A-Za-z0-9_])["'`])");
    // Past the built-in English table, which names every key.
    const std::string script(QVControlWebConst::js()), page(QVControlWebConst::html());
    const std::string_view englishText = QVControlWebConst::localeJSONForLanguage("en");
    const size_t code = script.find(englishText) + englishText.size();
    std::set<std::string> named;
    for (const auto& text : {script.substr(code), page})
        for (std::sregex_iterator i(text.begin(), text.end(), quotedKey), end; i != end; ++i) {
            const std::string name = (*i)[1];
            // The download fallbacks are file names, not keys.
            if (!name.ends_with(".har") && !name.ends_with(".zip")) named.insert(name);
        }
    for (const auto& key : named) EXPECT_TRUE(english.contains(key)) << "unknown key " << key;
    EXPECT_GT(named.size(), 200u);
}

QVHTTPSessionResponse::Ptr get(QVControlHTTPServer& server, const std::string& target) {
    std::promise<QVHTTPSessionResponse::Ptr> done;
    server.HTTPServer(nullptr, "GET", target, {}, {},
                      [&](QVHTTPSessionResponse::Ptr r) { done.set_value(r); });
    return done.get_future().get();
}

TEST(QVControlWebConst, ServedUnderTheirAddresses) {
    auto server = QVControlHTTPServer::create();
    server->setWebUIEnabled(true);
    struct Case {
        std::string target, type;
        std::string_view body;
    };
    const std::vector<Case> cases = {
        {"/", "text/html; charset=utf-8", QVControlWebConst::html()},
        {"/index.html", "text/html; charset=utf-8", QVControlWebConst::html()},
        {"/debug?token=abc", "text/html; charset=utf-8", QVControlWebConst::html()},
        {"/assets/app.css", "text/css; charset=utf-8", QVControlWebConst::css()},
        {"/assets/app.js", "application/javascript; charset=utf-8", QVControlWebConst::js()},
        {"/assets/locales/de-CH.json", "application/json; charset=utf-8",
         QVControlWebConst::localeJSONForLanguage("de")},
        {"/assets/locales/xx.json", "application/json; charset=utf-8",
         QVControlWebConst::localeJSONForLanguage("en")},
        {"/assets/locales/zh-Hans.json", "application/json; charset=utf-8",
         QVControlWebConst::localeJSONForLanguage("zh-Hans")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto response = get(*server, c.target);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode(), 200);
        auto bytes = response->getData();
        const std::string data(bytes.begin(), bytes.end());
        const size_t head = data.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_NE(data.substr(0, head).find("Content-Type: " + c.type), std::string::npos);
        EXPECT_EQ(data.substr(0, head).find("Access-Control-Allow-Origin"), std::string::npos);
        EXPECT_EQ(data.substr(head + 4), c.body);
    }
    for (const std::string target : {"/assets/other.js", "/favicon.ico", "/assets/locales/en.txt"})
        EXPECT_EQ(get(*server, target)->statusCode(), 404) << target;

    server->setWebUIEnabled(false);
    auto off = get(*server, "/");
    EXPECT_EQ(off->statusCode(), 404);
    ASSERT_TRUE(off->jsonObject());
    EXPECT_EQ((*off->jsonObject())["error"]["message"], "Web Console disabled");
}

}  // namespace
