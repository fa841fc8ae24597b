// A Clash/Mihomo YAML profile whose proxies and rules come only from
// providers, run by the built program: nginx on loopback serves a proxy
// list naming a SOCKS5 peer, a domain rule set and two proxy lists that
// cannot be used; a request for a name of the set must reach nginx through
// the peer, and each unusable list must be reported by its name without
// taking the rest down.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "HTTPTestPeers.h"

using namespace std::chrono_literals;
using sockettest::TempDir;

namespace {

const char* kPage = "served through the provider's proxy\n";

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The log lines holding `part`, each without its time stamp.
std::vector<std::string> linesHolding(const std::string& log, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) == std::string::npos) continue;
        static const std::regex stamp(R"(^\[[0-9.]+\])");
        lines.push_back(std::regex_replace(line, stamp, ""));
    }
    return lines;
}

// `text` with each token replaced by its value wherever it stands.
std::string filledIn(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [token, value] : values) {
        for (size_t at = text.find(token); at != std::string::npos;
             at = text.find(token, at + value.size()))
            text.replace(at, token.size(), value);
    }
    return text;
}

// microsocks on loopback in a mount namespace of its own whose /etc/hosts
// names the test's hosts and whose /etc/resolv.conf points at loopback: the
// program hands the peer host names, not addresses, and the peer must find
// them without asking the machine's resolver.
class NamedHostsSocksPeer {
public:
    NamedHostsSocksPeer(const TempDir& dir, const std::vector<std::string>& names)
        : port_(sockettest::freePort()), log_(dir.file("microsocks.log")) {
        std::string hosts = "127.0.0.1 localhost\n";
        for (const auto& name : names) hosts += "127.0.0.1 " + name + "\n";
        std::ofstream(dir.file("hosts")) << hosts;
        std::ofstream(dir.file("resolv.conf")) << "nameserver 127.0.0.1\n";
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     "mount --bind " + dir.file("hosts") +
                                         " /etc/hosts && mount --bind " + dir.file("resolv.conf") +
                                         " /etc/resolv.conf && exec microsocks -i 127.0.0.1 -p " +
                                         std::to_string(port_)},
            log_);
        ready_ = process_->started() &&
                 sockettest::waitUntil([this] { return sockettest::canConnect(port_); }, 15000ms);
    }
    static bool available() {
        return sockettest::programAvailable("microsocks") &&
               sockettest::programAvailable("unshare");
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    // One line per connection: "client[fd] address: connected to host:port".
    std::string log() const { return readAll(log_); }

private:
    uint16_t port_;
    std::string log_;
    std::unique_ptr<sockettest::Process> process_;
    bool ready_ = false;
};

// The program on a YAML profile with its run folders inside the test's
// folder; killed by PID when the test ends without stopping it.
class RunningVeyra {
public:
    RunningVeyra(const TempDir& dir, const std::string& profile) : output_(dir.file("veyra.log")) {
        std::ofstream(dir.file("profile.yaml")) << profile;
        pid_ = sockettest::spawnProgram(
            {"env", "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.file("config"), VEYRA_PROGRAM,
             "--profile", dir.file("profile.yaml")},
            output_);
    }
    ~RunningVeyra() {
        if (pid_ <= 0 || stopped_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RunningVeyra(const RunningVeyra&) = delete;
    RunningVeyra& operator=(const RunningVeyra&) = delete;

    std::string output() const { return readAll(output_); }

    // Waits up to 30 s for a line holding `part`.
    bool waitFor(const std::string& part) const {
        return pid_ > 0 && sockettest::waitUntil(
                               [&] { return output().find(part) != std::string::npos; }, 30000ms);
    }

    // SIGTERM, then its exit within 30 s (killed past that).
    bool terminate(int* status) {
        stopped_ = true;
        ::kill(pid_, SIGTERM);
        if (sockettest::waitUntil([&] { return ::waitpid(pid_, status, WNOHANG) == pid_; },
                                  30000ms))
            return true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, status, 0);
        return false;
    }

private:
    std::string output_;
    pid_t pid_ = -1;
    bool stopped_ = false;
};

struct Fetch {
    std::string body;
    std::string code;
};

// A GET of `url` through the program's HTTP listener; the body and, after
// it, curl's status code.
Fetch fetch(const TempDir& dir, int httpPort, const std::string& url) {
    const std::string out = dir.file("curl.out");
    sockettest::runProgram({"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}", "-x",
                            "http://127.0.0.1:" + std::to_string(httpPort), url},
                           out);
    std::string text = readAll(out);
    const size_t cut = text.rfind('\n');
    if (cut == std::string::npos) return {"", text};
    return {text.substr(0, cut), text.substr(cut + 1)};
}

}  // namespace

TEST(VeyraYAMLProviders, ProxyAndRuleProvidersAreDownloadedConvertedAndUsed) {
    if (!httptest::Nginx::available() || !sockettest::opensslAvailable() ||
        !NamedHostsSocksPeer::available())
        GTEST_SKIP() << "nginx, openssl, microsocks or unshare is missing";
    TempDir dir;
    // Every name the test uses is answered by the profile's hosts (and the
    // peer's own /etc/hosts); the profile's DNS server is loopback, where
    // nothing answers.
    const std::string viaSet = "ruleset.providers.test";
    // Matched by the set's "+." entry, which takes the name and every name under it.
    const std::string underWildcard = "deep.wild.providers.test";
    const std::string direct = "direct.providers.test";
    const std::string unmatched = "elsewhere.providers.test";
    httptest::Nginx nginx(sockettest::sharedPKI());
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    NamedHostsSocksPeer peer(dir, {viaSet, underWildcard});
    ASSERT_TRUE(peer.ready()) << peer.log();

    const std::string origin = "http://127.0.0.1:" + std::to_string(nginx.port());
    nginx.put("page.txt", kPage);
    nginx.put("good.yaml",
              "proxies:\n"
              "  - name: provided-socks\n"
              "    type: socks5\n"
              "    server: 127.0.0.1\n"
              "    port: " +
                  std::to_string(peer.port()) + "\n");
    nginx.put("unparsable.yaml", "proxies: [ {name: x, type: socks5\n");
    nginx.put("unconvertible.yaml",
              "proxies:\n  - {name: odd, type: no-such-kind, server: 127.0.0.1, port: 1}\n");
    nginx.put("set.yaml", "payload:\n  - " + viaSet + "\n  - '+.wild.providers.test'\n");

    const int httpPort = sockettest::freePort();
    int socksPort = sockettest::freePort();
    while (socksPort == httpPort) socksPort = sockettest::freePort();
    const std::string profile = filledIn(R"(port: @HTTP@
socks-port: @SOCKS@
bind-address: 127.0.0.1
allow-lan: false
log-level: info
hosts:
  @VIASET@: 127.0.0.1
  @WILD@: 127.0.0.1
  @DIRECT@: 127.0.0.1
  @UNMATCHED@: 127.0.0.1
dns:
  enable: true
  nameserver: [127.0.0.1]
proxy-providers:
  good: {type: http, url: "@ORIGIN@/good.yaml", interval: 3600}
  unparsable: {type: http, url: "@ORIGIN@/unparsable.yaml", interval: 3600}
  unconvertible: {type: http, url: "@ORIGIN@/unconvertible.yaml", interval: 3600}
proxy-groups:
  - {name: Provided, type: select, use: [good]}
rule-providers:
  listed: {type: http, behavior: domain, format: yaml, url: "@ORIGIN@/set.yaml", interval: 3600}
rules:
  - RULE-SET,listed,Provided
  - DOMAIN,@DIRECT@,DIRECT
  - MATCH,REJECT
)",
                                         {{"@HTTP@", std::to_string(httpPort)},
                                          {"@SOCKS@", std::to_string(socksPort)},
                                          {"@VIASET@", viaSet},
                                          {"@WILD@", underWildcard},
                                          {"@DIRECT@", direct},
                                          {"@UNMATCHED@", unmatched},
                                          {"@ORIGIN@", origin}});

    RunningVeyra veyra(dir, profile);
    ASSERT_TRUE(veyra.waitFor("Listening: HTTP proxy on 127.0.0.1:" + std::to_string(httpPort)))
        << veyra.output();
    // The group has no member until the list is downloaded; the program
    // registers its policies again once it is.
    ASSERT_TRUE(veyra.waitFor("Proxy providers refreshed; policies registered again"))
        << veyra.output();

    // The rule set arrives on its own time; until then the name falls to
    // MATCH and is refused.
    Fetch viaProvider;
    sockettest::waitUntil(
        [&] {
            viaProvider =
                fetch(dir, httpPort,
                      "http://" + viaSet + ":" + std::to_string(nginx.port()) + "/page.txt");
            return viaProvider.code == "200";
        },
        30000ms);
    EXPECT_EQ(viaProvider.code, "200") << veyra.output();
    EXPECT_EQ(viaProvider.body, kPage);
    // The peer carried it, given the name.
    EXPECT_EQ(
        occurrences(peer.log(), "connected to " + viaSet + ":" + std::to_string(nginx.port())), 1u)
        << peer.log();
    EXPECT_NE(nginx.accessLog().find("/page.txt|" + viaSet + "|"), std::string::npos)
        << nginx.accessLog();
    const Fetch wildcard =
        fetch(dir, httpPort,
              "http://" + underWildcard + ":" + std::to_string(nginx.port()) + "/page.txt");
    EXPECT_EQ(wildcard.code, "200") << veyra.output();
    EXPECT_EQ(wildcard.body, kPage);
    EXPECT_EQ(occurrences(peer.log(),
                          "connected to " + underWildcard + ":" + std::to_string(nginx.port())),
              1u)
        << peer.log();

    // A name outside the set is refused, one for DIRECT goes straight to
    // nginx, and neither passes the peer.
    EXPECT_EQ(fetch(dir, httpPort,
                    "http://" + unmatched + ":" + std::to_string(nginx.port()) + "/page.txt")
                  .code,
              "503");
    const Fetch straight =
        fetch(dir, httpPort, "http://" + direct + ":" + std::to_string(nginx.port()) + "/page.txt");
    EXPECT_EQ(straight.code, "200");
    EXPECT_EQ(straight.body, kPage);
    EXPECT_EQ(peer.log().find(unmatched), std::string::npos) << peer.log();
    EXPECT_EQ(peer.log().find(direct), std::string::npos) << peer.log();
    EXPECT_EQ(nginx.accessLog().find(unmatched), std::string::npos) << nginx.accessLog();

    // Each unusable list is reported under its own name, with why, every
    // time it is tried, and gives the program no policy.
    const std::string log = veyra.output();
    const struct {
        const char* name;
        const char* error;
    } unusable[] = {
        {"unparsable",
         "[WRN][Policy] Proxy provider unparsable conversion fail: proxy-provider unparsable YAML "
         "parse failed: "},
        {"unconvertible",
         "[WRN][Policy] Proxy provider unconvertible conversion fail: proxy provider conversion "
         "produced no policies ("},
    };
    for (const auto& provider : unusable) {
        const auto lines = linesHolding(log, std::string("Proxy provider ") + provider.name + " ");
        ASSERT_FALSE(lines.empty()) << provider.name << "\n" << log;
        for (const auto& line : lines) {
            EXPECT_EQ(line.rfind(provider.error, 0), 0u) << line;
            EXPECT_EQ(line, lines.front());
        }
        EXPECT_EQ(linesHolding(log, std::string("Proxy provider ") + provider.name + " refreshed"),
                  std::vector<std::string>{});
    }
    // The list that converts to nothing says why.
    EXPECT_NE(log.find("unsupported proxy type no-such-kind)"), std::string::npos) << log;
    // Their payloads were fetched; nothing the program printed converting
    // the profile itself stood in the way.
    EXPECT_NE(nginx.accessLog().find("/unparsable.yaml|"), std::string::npos);
    EXPECT_NE(nginx.accessLog().find("/unconvertible.yaml|"), std::string::npos);
    EXPECT_EQ(log.find("Converting "), std::string::npos) << log;
    // Every connection the program made for the request through the group
    // went to the provided policy.
    EXPECT_NE(log.find("host=" + viaSet + ":" + std::to_string(nginx.port()) + " rule=DOMAIN " +
                       viaSet + " policy=provided-socks"),
              std::string::npos)
        << log;

    int status = -1;
    ASSERT_TRUE(veyra.terminate(&status)) << veyra.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << veyra.output();
}
