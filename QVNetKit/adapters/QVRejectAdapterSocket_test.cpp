#include "QVRejectAdapterSocket.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "QVDataExtensions.h"
#include "QVEngineState.h"
#include "QVHTTPHeader.h"
#include "QVNetworkUtils.h"
#include "QVRejectAdapterFactory.h"

namespace {

using adaptertest::LegOwner;
using adaptertest::sessionTo;

std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string synthetic(int64_t mode) {
    auto response = QVRejectAdapterFactory::syntheticHTTPResponseForMode(mode);
    return response ? text(*response) : std::string("<none>");
}

// Opens a socket of the REJECT-family policy `name` for host:80.
std::shared_ptr<QVAdapterSocket> openReject(const std::string& name,
                                            const std::shared_ptr<LegOwner>& owner,
                                            const std::string& host = "ads.example",
                                            bool fromHTTP = false) {
    auto socket = QVRejectAdapterFactory::rejectFactoryForPolicyName(name)->getAdapterSocket();
    auto session = sessionTo(host, 80);
    session->HTTPheader = QVHTTPHeader::initWithHeaderString(
        "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n", false);
    owner->open(socket, session, fromHTTP);
    return socket;
}

TEST(RejectAdapterSocketTest, SyntheticResponsesAreExact) {
    const std::string tail = "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(synthetic(6), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + tail);
    EXPECT_EQ(synthetic(4),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 2\r\n" +
                  tail + "{}");
    EXPECT_EQ(synthetic(5),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 2\r\n" +
                  tail + "[]");
    const std::string gif = text(*dataWithHexString(
        "47494638396101000100800000ffffff00000021f90400000000002c00000000010001000002024401003b"));
    EXPECT_EQ(synthetic(3),
              "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 43\r\n" + tail + gif);
    const std::string video = synthetic(7);
    const std::string videoHead = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: ";
    ASSERT_EQ(video.rfind(videoHead, 0), 0u);
    const size_t bodyStart = video.find("\r\n\r\n") + 4;
    EXPECT_EQ(
        std::to_string(video.size() - bodyStart),
        video.substr(videoHead.size(), video.find("\r\n", videoHead.size()) - videoHead.size()));
    EXPECT_EQ(video.substr(bodyStart + 4, 8), "ftypisom");
    for (int64_t mode : {-1, 0, 1, 2, 8}) EXPECT_EQ(synthetic(mode), "<none>") << mode;
}

TEST(RejectAdapterSocketTest, EachSyntheticModeAnswersTheFirstRequestThenCloses) {
    struct Case {
        const char* policy;
        int64_t mode;
        const char* method;
    } cases[] = {
        {"REJECT-TINYGIF", 3, "GET"},  {"REJECT-IMG", 3, "GET"},    {"REJECT-DICT", 4, "POST"},
        {"REJECT-ARRAY", 5, "GET"},    {"REJECT-200", 6, "GET"},    {"REJECT-VIDEO", 7, "GET"},
        {"REJECT-TINYGIF", 3, "HEAD"}, {"REJECT-VIDEO", 7, "HEAD"},
    };
    QVRejectAdapterFactory::resetEscalations();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " " + c.method);
        auto owner = std::make_shared<LegOwner>();
        auto socket = openReject(c.policy, owner);
        EXPECT_EQ(owner->connects(), 1);
        ASSERT_TRUE(owner->waitReady());
        const std::string request =
            std::string(c.method) + " /pixel.gif HTTP/1.1\r\nHost: x\r\n\r\n";
        socket->write(std::vector<uint8_t>(request.begin(), request.end()));
        ASSERT_TRUE(owner->waitClosed());
        std::string expected = synthetic(c.mode);
        // A HEAD request gets the header block only.
        if (std::string(c.method) == "HEAD")
            expected = expected.substr(0, expected.find("\r\n\r\n") + 4);
        EXPECT_EQ(owner->received(), expected);
        EXPECT_EQ(socket->status(), uint64_t(QVAdapterSocketStatusDisconnected));
        socket->disconnect();
        EXPECT_EQ(owner->disconnects(), 1);
    }
}

TEST(RejectAdapterSocketTest, OnlyRealHTTP1RequestsAreAnswered) {
    const std::string far(600, 'a');
    struct Case {
        const char* name;
        std::string payload;
        bool answered;
    } cases[] = {
        {"plain GET", "GET / HTTP/1.1\r\n\r\n", true},
        {"ten-letter method", "PROPFINDXX / HTTP/1.0\r\n\r\n", true},
        {"two-letter method", "GE /index.html HTTP/1.1\r\n\r\n", false},
        {"eleven-letter method", "PROPFINDXXY / HTTP/1.1\r\n\r\n", false},
        {"lower-case method", "get /index.html HTTP/1.1\r\n\r\n", false},
        {"shorter than 16 bytes", "GET / HTTP/1.1\r", false},
        {"version after 512 bytes", "GET /" + far + " HTTP/1.1\r\n\r\n", false},
        {"TLS ClientHello",
         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, '\x01'),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = std::make_shared<LegOwner>();
        auto socket = openReject("REJECT-200", owner);
        ASSERT_TRUE(owner->waitReady());
        socket->write(std::vector<uint8_t>(c.payload.begin(), c.payload.end()));
        ASSERT_TRUE(owner->waitClosed());
        EXPECT_EQ(owner->received().empty(), !c.answered);
    }
}

TEST(RejectAdapterSocketTest, HTTPProxyClientsGetA503WhenTheRejectionCloses) {
    auto& run = QVEngineState::shared();
    struct Case {
        const char* name;
        const char* policy;
        bool errorPage;
        std::string payload;  // written once ready ("" writes nothing)
    } cases[] = {
        {"REJECT after its delay", "REJECT", false, ""},
        {"REJECT-NO-DROP after its delay", "REJECT-NO-DROP", false, ""},
        {"synthetic mode given no request", "REJECT-DICT", false, "\x16\x03\x01 not http at all"},
        {"error page", "REJECT", true, ""},
    };
    QVRejectAdapterFactory::resetEscalations();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run.setShowErrorPageForReject(c.errorPage);
        auto owner = std::make_shared<LegOwner>();
        auto socket = openReject(c.policy, owner, "<b>evil</b>.example", /*fromHTTP=*/true);
        if (!c.payload.empty()) {
            ASSERT_TRUE(owner->waitReady());
            socket->write(std::vector<uint8_t>(c.payload.begin(), c.payload.end()));
        }
        ASSERT_TRUE(owner->waitClosed());
        const std::string reply = owner->received();
        if (c.errorPage) {
            EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\nContent-Length:", 0), 0u);
            EXPECT_NE(reply.find("The request was rejected by rule"), std::string::npos);
            // The host is shown, never interpreted as markup.
            EXPECT_NE(reply.find("&lt;b&gt;evil&lt;/b&gt;.example"), std::string::npos);
            EXPECT_EQ(reply.find("<b>evil"), std::string::npos);
        } else {
            EXPECT_EQ(reply, text(QVNetworkUtils::HTTPHeaderConnectForbidden()));
        }
        EXPECT_EQ(owner->disconnects(), 1);
    }
    run.setShowErrorPageForReject(false);
}

TEST(RejectAdapterSocketTest, OtherClientsAreClosedWithoutAnAnswer) {
    auto owner = std::make_shared<LegOwner>();
    openReject("REJECT", owner, "quiet.example");
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);
    EXPECT_EQ(owner->received(), "");
}

TEST(RejectAdapterSocketTest, DropHoldsTheConnectionSilentlyUntilTheOwnerCloses) {
    auto owner = std::make_shared<LegOwner>();
    auto socket = openReject("REJECT-DROP", owner, "held.example", /*fromHTTP=*/true);
    EXPECT_TRUE(socket->choosed());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(owner->readies(), 0);
    EXPECT_EQ(owner->disconnects(), 0);
    socket->disconnect();
    socket->disconnect();
    EXPECT_EQ(owner->disconnects(), 1);
    EXPECT_EQ(owner->received(), "");
}

TEST(RejectAdapterSocketTest, EscalationDropsAHostRejectedTooOften) {
    QVRejectAdapterFactory::resetEscalations();
    auto record = [](const char* host, double now) {
        return QVRejectAdapterFactory::recordRejectionAndCheckEscalationForHost(host, now);
    };
    const double t = 1000;
    for (int i = 0; i < 50; ++i)
        ASSERT_FALSE(record(i % 2 ? "Busy.Example" : "busy.example", t + i * 0.1)) << i;
    EXPECT_TRUE(record("BUSY.example", t + 5));      // the 51st
    EXPECT_TRUE(record("busy.example", t + 34.9));   // still escalated, not counted
    EXPECT_FALSE(record("busy.example", t + 35.1));  // escalation over: a fresh window
    EXPECT_FALSE(record("", t));
    // Rejections 31 s apart never escalate.
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(record("slow.example", t + i * 31.0)) << i;

    // An escalated host is held silently even by plain REJECT.
    for (int i = 0; i < 51; ++i)
        QVRejectAdapterFactory::recordRejectionAndCheckEscalationForHost("hot.example");
    auto owner = std::make_shared<LegOwner>();
    auto socket = std::static_pointer_cast<QVRejectAdapterSocket>(
        openReject("REJECT", owner, "hot.example", /*fromHTTP=*/true));
    EXPECT_TRUE(socket->escalatedToDrop());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(owner->disconnects(), 0);
    socket->forceDisconnect();
    EXPECT_EQ(owner->disconnects(), 1);
    EXPECT_EQ(owner->received(), "");
    // REJECT-NO-DROP never counts towards escalation.
    auto noDrop = std::make_shared<LegOwner>();
    auto other = std::static_pointer_cast<QVRejectAdapterSocket>(
        openReject("REJECT-NO-DROP", noDrop, "hot.example"));
    EXPECT_FALSE(other->escalatedToDrop());
    QVRejectAdapterFactory::resetEscalations();
}

TEST(RejectAdapterSocketTest, TheEscalationTableStaysBounded) {
    QVRejectAdapterFactory::resetEscalations();
    for (int i = 0; i < 2000; ++i)
        QVRejectAdapterFactory::recordRejectionAndCheckEscalationForHost(
            "h" + std::to_string(i) + ".example", 5000);
    // The table was emptied when full, so an old host starts counting anew.
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(
            QVRejectAdapterFactory::recordRejectionAndCheckEscalationForHost("h0.example", 5000));
    QVRejectAdapterFactory::resetEscalations();
}

}  // namespace
