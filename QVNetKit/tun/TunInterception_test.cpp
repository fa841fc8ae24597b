// HTTPS interception of flows the TUN device captured: curl in the client
// namespace fetches from nginx by name (pinned with --resolve, so no
// resolver is asked), the stack sniffs the server name, and a listed name is
// decrypted by the flow's glue (curl trusts only the interception CA, sees a
// leaf it issued, and a response header rewrite applies) while a name not
// listed passes untouched with nginx's own certificate.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "InterceptionAuthorityTestSupport.h"
#include "QVHeaderRewrite.h"
#include "QVLogTestSupport.h"
#include "QVRewriteManagers.h"
#include "TunEndToEndFixture.h"

namespace {

using tunfixture::tun;
using tuntopo::kServerIPv4;
using tuntopo::kServerName;

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The common name of the certificate in the PEM file `path`.
std::string commonNameOf(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return {};
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate) return {};
    char name[256] = {};
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                            name, sizeof name);
    X509_free(certificate);
    return n > 0 ? std::string(name, size_t(n)) : std::string();
}

// The issuer line of curl's verbose account of the server certificate.
std::string issuerLine(const std::string& verbose) {
    const size_t at = verbose.find("issuer: ");
    if (at == std::string::npos) return {};
    return verbose.substr(at, verbose.find('\n', at) - at);
}

struct Row {
    const char* name;
    const char* httpVersion;  // curl's option, and the version it must report
    const char* reported;
    bool listed;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class TunInterceptionTest : public tunfixture::TunE2ETest {
protected:
    void SetUp() override {
        tunfixture::TunE2ETest::SetUp();
        if (outside() || IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(authority_.ok());
        // The name the glue intercepts comes from the ClientHello.
        tun().setSniffingEnabled(true);
        tun().setSniffingTimeout(5);
        authority_.trustOriginsOf(topology_.caCert());
        auto line = QVLine::createWithString<QVHeaderRewrite>(
            R"(http-response e2e\.veyra\.test/index\.html header-add X-TUN-Intercepted yes)");
        ASSERT_TRUE(line);
        QVHeaderRewriteManager::sharedInstance().addHeaderRewrite(line);
    }
    void TearDown() override {
        if (!outside()) {
            authority_.uninstall();
            QVHeaderRewriteManager::sharedInstance().cleanAll();
            tun().setSniffingEnabled(false);
        }
        tunfixture::TunE2ETest::TearDown();
    }

    interceptiontest::InterceptionAuthority authority_;
};

class TunInterceptionRowTest : public TunInterceptionTest,
                               public ::testing::WithParamInterface<Row> {};

TEST_P(TunInterceptionRowTest, AListedNameIsDecryptedAndRewrittenAndOthersPassUntouched) {
    E2E_INSIDE_ONLY();
    const Row& row = GetParam();
    const std::string ourCA = commonNameOf(authority_.caFile());
    const std::string nginxCA = commonNameOf(topology_.caCert());
    ASSERT_FALSE(ourCA.empty());
    ASSERT_EQ(nginxCA, "E2E Test CA");
    authority_.install({std::string(row.listed ? kServerName : "other.veyra.test") + ":443"});

    qv::test::LogCapture log;
    const std::string body = topology_.file("fetched.body"), head = topology_.file("fetched.head"),
                      verbose = topology_.file("fetched.verbose"),
                      out = topology_.file("fetched.out");
    const int status =
        curl({row.httpVersion, "-v", "--stderr", verbose, "--cacert",
              row.listed ? authority_.caFile() : topology_.caCert(), "--resolve",
              std::string(kServerName) + ":443:" + kServerIPv4, "-D", head, "-o", body, "-w",
              "%{http_version}", "https://" + std::string(kServerName) + "/index.html"},
             out);
    ASSERT_EQ(status, 0) << sockettest::readFile(verbose);
    EXPECT_EQ(sockettest::readFile(body), "e2e\n");
    EXPECT_EQ(sockettest::readFile(out), row.reported);

    const std::string issuer = issuerLine(sockettest::readFile(verbose));
    const std::string headers = lowered(sockettest::readFile(head));
    const bool intercepted = log.contains(std::string("TUN MITM intercepting destination=") +
                                          kServerName + ":443 sni=" + kServerName);
    if (row.listed) {
        EXPECT_NE(issuer.find("CN=" + ourCA), std::string::npos) << issuer;
        EXPECT_NE(headers.find("x-tun-intercepted: yes"), std::string::npos) << headers;
        EXPECT_TRUE(intercepted);
    } else {
        EXPECT_NE(issuer.find("CN=" + nginxCA), std::string::npos) << issuer;
        EXPECT_EQ(headers.find("x-tun-intercepted"), std::string::npos) << headers;
        EXPECT_FALSE(intercepted);
    }
    // nginx served the request over its own TLS, for the name.
    EXPECT_NE(topology_.nginxAccessLog().find("|/index.html|" + std::string(kServerName) + "|" +
                                              kServerName),
              std::string::npos)
        << topology_.nginxAccessLog();
}

INSTANTIATE_TEST_SUITE_P(Rows, TunInterceptionRowTest,
                         ::testing::Values(Row{"HTTP1_listed", "--http1.1", "1.1", true},
                                           Row{"HTTP2_listed", "--http2", "2", true},
                                           Row{"HTTP1_not_listed", "--http1.1", "1.1", false},
                                           Row{"HTTP2_not_listed", "--http2", "2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A download far past the glue's windows and the flow socket's own bound
// arrives whole and in order through the decrypted flow: the origin's end of
// stream, which the relay passes on as soon as the glue has taken the last
// bytes, waits until the client has them. The flow then closes cleanly (the
// fixture checks that no stream socket is left).
TEST_F(TunInterceptionTest, ALargeDownloadPassesWholeThroughTheWindows) {
    E2E_INSIDE_ONLY();
    authority_.install({std::string(kServerName) + ":443"});
    constexpr size_t kSize = size_t(24) << 20;
    std::string content(kSize, '\0');
    sockettest::ByteStream(24).fill(reinterpret_cast<uint8_t*>(content.data()), content.size());
    {
        std::ofstream file(topology_.www() + "/large.bin", std::ios::binary);
        file.write(content.data(), std::streamsize(content.size()));
    }
    const std::string got = topology_.file("large.got"), out = topology_.file("large.out");
    const int status = curl({"--http1.1", "-f", "--cacert", authority_.caFile(), "--resolve",
                             std::string(kServerName) + ":443:" + kServerIPv4, "-o", got,
                             "https://" + std::string(kServerName) + "/large.bin"},
                            out);
    ASSERT_EQ(status, 0) << sockettest::readFile(out);
    const std::string received = sockettest::readFile(got);
    EXPECT_EQ(received.size(), kSize);
    EXPECT_TRUE(received == content);
}

}  // namespace
