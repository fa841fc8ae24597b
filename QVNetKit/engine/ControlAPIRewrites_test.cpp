// Run-time edits of the rewrite lists and the interception hosts through the
// control API act on the very next request through the engine's HTTP
// listener, and the next reload puts the profile's own lines back.

#include <gtest/gtest.h>

#include <string>

#include "ControlAPITestSupport.h"
#include "HTTPTestPeers.h"
#include "QVRunManager.h"

namespace {

using nlohmann::json;

class ControlAPIRewritesTest : public controltest::ControlAPIEngineTest {
protected:
    // The profile's own rewrite and interception host touch other names.
    std::string profile() const {
        return "[General]\nloglevel = warning\n"
               "interface = 127.0.0.1\nport = 0\n"
               "dns-server = 127.0.0.1\n" +
               controllerLine() +
               "[Rule]\nFINAL,DIRECT\n"
               "[Host]\norigin.test = 127.0.0.1\n"
               "[URL Rewrite]\n^http://profile\\.test/ http://moved.test/ 302\n"
               "[MITM]\nhostname = profile.test\n";
    }

    // The status and the Location of a GET through the engine's HTTP listener.
    std::pair<int64_t, std::string> get(const std::string& url) {
        const std::string out = home_.file("get.out");
        const std::string proxy =
            "http://127.0.0.1:" + std::to_string(QVRunManager::sharedInstance().httpPort());
        sockettest::runProgram({"curl", "-s", "-o", "/dev/null", "--max-time", "10", "-x", proxy,
                                "-w", "%{http_code} %{redirect_url}", url},
                               out);
        const std::string text = sockettest::readFile(out);
        const auto space = text.find(' ');
        return {std::atoll(text.c_str()),
                space == std::string::npos ? std::string() : text.substr(space + 1)};
    }

    json rules(const std::string& family) {
        json data = apiData("GET", "/api/rewrites/" + family);
        json texts = json::array();
        if (data.is_object())
            for (const auto& entry : data["rules"]) texts.push_back(entry["rule"]);
        return texts;
    }
};

TEST_F(ControlAPIRewritesTest, EditsActOnTheNextRequestAndAReloadRestoresTheProfile) {
    auto origin = httptest::scriptedServer(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ASSERT_TRUE(startEngine(profile()));
    const std::string url = "http://origin.test:" + std::to_string(origin->port()) + "/page";
    ASSERT_EQ(get(url).first, 200);

    const std::string rule = "^http://origin\\.test:" + std::to_string(origin->port()) +
                             "/ http://elsewhere.test/ 302";
    apiData("POST", "/api/rewrites/url-rewrite", json{{"rule", rule}}.dump());
    EXPECT_EQ(get(url), (std::pair<int64_t, std::string>{302, "http://elsewhere.test/page"}));

    // Emptying the family takes the profile's line too; the request passes.
    apiData("DELETE", "/api/rewrites/url-rewrite");
    EXPECT_EQ(rules("url-rewrite"), json::array());
    EXPECT_EQ(get(url).first, 200);

    apiData("POST", "/api/rewrites/url-rewrite", json{{"rule", rule}}.dump());
    apiData("POST", "/api/mitm/hosts", R"({"host":"*.edited.test"})");
    EXPECT_EQ(apiData("GET", "/api/mitm/hosts")["hosts"],
              (json{"profile.test", "*.edited.test"}));

    // A reload of the same profile rebuilds what was edited from its lines.
    QVRunManager::sharedInstance().reloadWithConfiguration(
        QVConfiguration::createWithContent(profile()));
    EXPECT_EQ(rules("url-rewrite"), (json{"^http://profile\\.test/ http://moved.test/ 302"}));
    EXPECT_EQ(apiData("GET", "/api/mitm/hosts")["hosts"], (json{"profile.test"}));
    EXPECT_EQ(get(url).first, 200);
    EXPECT_EQ(get("http://profile.test/"),
              (std::pair<int64_t, std::string>{302, "http://moved.test/"}));
}

}  // namespace
