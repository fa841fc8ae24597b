#include "QVHTTP2HeaderConverter.h"

#include <gtest/gtest.h>

#include "QVHTTPHeader.h"

namespace {

using Pseudo = QVHTTP2HeaderConverter::PseudoHeaders;
using Fields = QVHTTP2HeaderConverter::HeaderFields;

Fields h2FieldsOf(const QVHTTPHeader& head, Pseudo* pseudo = nullptr) {
    Pseudo p;
    Fields f;
    QVHTTP2HeaderConverter::convertHTTP1Header(head, &p, &f);
    if (pseudo) *pseudo = p;
    return f;
}

TEST(QVHTTP2HeaderConverter, RequestFieldsBecomeAnHTTP2HeadWithHostAndMergedCookies) {
    const Pseudo pseudo{{":method", "POST"},
                        {":path", "/upload?x=1"},
                        {":scheme", "https"},
                        {":authority", "example.com"}};
    const Fields fields{
        {"cookie", "a=1"}, {"content-type", "text/plain"}, {"x-Mixed", "v"}, {"cookie", "b=2"}};
    auto head = QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(pseudo, fields, false);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->method, "POST");
    EXPECT_EQ(head->path, "/upload?x=1");
    EXPECT_EQ(head->HTTPVersion, "HTTP/2");
    EXPECT_EQ(head->host, "example.com");
    // An https authority without a port is port 443, and the head says TLS.
    EXPECT_EQ(head->port, 443);
    EXPECT_TRUE(head->SSL);
    EXPECT_EQ(head->toString(),
              "POST /upload?x=1 HTTP/2\r\nHost: example.com\r\nContent-Type: text/plain\r\n"
              "X-Mixed: v\r\nCookie: a=1; b=2\r\n\r\n");

    // And back: the same request, names lower-case, one cookie field.
    Pseudo back;
    const Fields backFields = h2FieldsOf(*head, &back);
    EXPECT_EQ(back, pseudo);
    EXPECT_EQ(backFields,
              (Fields{{"content-type", "text/plain"}, {"x-mixed", "v"}, {"cookie", "a=1; b=2"}}));
}

TEST(QVHTTP2HeaderConverter, ResponsesKeepRepeatedFieldsAndTheStatusAsReceived) {
    auto head = QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(
        {{":status", "204"}}, Fields{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"cookie", "c"}},
        true);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->HTTPVersion, "HTTP/2");
    EXPECT_EQ(head->code, 204);
    EXPECT_EQ(head->headersForKey("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(head->headerForKey("Cookie"), "c");
    Pseudo pseudo;
    EXPECT_EQ(h2FieldsOf(*head, &pseudo),
              (Fields{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"cookie", "c"}}));
    EXPECT_EQ(pseudo, (Pseudo{{":status", "204"}}));
}

TEST(QVHTTP2HeaderConverter, HeadsThatCannotBeWrittenAsHTTP1AreRefused) {
    const Pseudo request{{":method", "GET"}, {":path", "/"}, {":authority", "h"}};
    struct Case {
        const char* name;
        Pseudo pseudo;
        Fields fields;
        bool isResponse;
    };
    const Case cases[] = {
        {"request without :path", {{":method", "GET"}, {":authority", "h"}}, {}, false},
        {"request without :method", {{":path", "/"}, {":authority", "h"}}, {}, false},
        {"response without :status", {{":method", "GET"}}, {}, true},
        {"request with neither authority nor host",
         {{":method", "GET"}, {":path", "/"}},
         {},
         false},
        {"line break in a value", request, {{"x-a", "1\r\nInjected: yes"}}, false},
        {"bare LF in a value", request, {{"x-a", "1\nInjected: yes"}}, false},
        {"NUL in a value", request, {{"x-a", std::string("1\0two", 5)}}, false},
        {"colon in a name", request, {{"x:y", "1"}}, false},
        {"blank in a name", request, {{"x y", "1"}}, false},
        {"empty name", request, {{"", "1"}}, false},
        {"blank in the path",
         {{":method", "GET"}, {":path", "/a HTTP/1.1"}, {":authority", "h"}},
         {},
         false},
        {"blank in the method",
         {{":method", "GET /x"}, {":path", "/"}, {":authority", "h"}},
         {},
         false},
        {"line break in the authority",
         {{":method", "GET"}, {":path", "/"}, {":authority", "h\r\nX: y"}},
         {},
         false},
        {"line break in the status", {{":status", "200\r\nX: y"}}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(c.pseudo, c.fields, c.isResponse),
            nullptr);
    }
    // A Host field stands in for a missing :authority.
    auto head = QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(
        {{":method", "GET"}, {":path", "/"}, {":scheme", "http"}}, Fields{{"host", "h:8080"}},
        false);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->host, "h");
    EXPECT_EQ(head->port, 8080);
    EXPECT_FALSE(head->SSL);
    // With both, :authority names the host and the field is not repeated.
    head = QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(
        {{":method", "GET"}, {":path", "/"}, {":authority", "a.example"}},
        Fields{{"host", "b.example"}}, false);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->headersForKey("Host"), std::vector<std::string>{"a.example"});
}

TEST(QVHTTP2HeaderConverter, ConnectionFieldsStayBehindAndTheAuthorityComesFromTheHead) {
    auto head = QVHTTPHeader::initWithHeaderString(
        "GET /x HTTP/1.1\r\nHost: example.com:8443\r\nConnection: keep-alive, Upgrade\r\n"
        "Keep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
        "Upgrade: websocket\r\nTE: gzip\r\nAccept: */*\r\n\r\n",
        false);
    ASSERT_NE(head, nullptr);
    Pseudo pseudo;
    EXPECT_EQ(h2FieldsOf(*head, &pseudo), (Fields{{"accept", "*/*"}}));
    EXPECT_EQ(pseudo, (Pseudo{{":method", "GET"},
                              {":path", "/x"},
                              {":scheme", "http"},
                              {":authority", "example.com:8443"}}));
    // TE stays when it only announces trailers.
    head->addHeader("trailers", "TE");
    EXPECT_EQ(h2FieldsOf(*head), (Fields{{"te", "trailers"}, {"accept", "*/*"}}));

    // Without a Host field the authority is the host, with the port unless
    // it is a default one.
    struct Case {
        int64_t port;
        const char* authority;
    };
    for (const Case& c : {Case{8443, "h.example:8443"}, Case{443, "h.example"},
                          Case{80, "h.example"}, Case{0, "h.example"}}) {
        QVHTTPHeader bare;
        bare.method = "GET";
        bare.path = "/";
        bare.host = "h.example";
        bare.port = c.port;
        bare.SSL = true;
        h2FieldsOf(bare, &pseudo);
        EXPECT_EQ(pseudo[":authority"], c.authority) << c.port;
        EXPECT_EQ(pseudo[":scheme"], "https");
    }
    // No host at all: no authority; method and path fall back.
    QVHTTPHeader empty;
    h2FieldsOf(empty, &pseudo);
    EXPECT_EQ(pseudo, (Pseudo{{":method", "GET"}, {":path", "/"}, {":scheme", "http"}}));

    // A field edited into something no peer takes as one field is left out.
    QVHTTPHeader edited;
    edited.isResponse = true;
    edited.code = 200;
    edited.addHeader("a\r\nb", "X-Bad");
    edited.addHeader("fine", "X-Good");
    EXPECT_EQ(h2FieldsOf(edited), (Fields{{"x-good", "fine"}}));
}

TEST(QVHTTP2HeaderConverter, DictionaryFormsUseTheFirstValueOfARepeatedName) {
    auto head = QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(
        Pseudo{{":status", "200"}}, std::map<std::string, std::string>{{"x-a", "1"}}, true);
    ASSERT_NE(head, nullptr);
    head->addMultiHeader("2", "X-A");
    Pseudo pseudo;
    std::map<std::string, std::string> regular;
    QVHTTP2HeaderConverter::convertHTTP1Header(*head, &pseudo, &regular);
    EXPECT_EQ(regular, (std::map<std::string, std::string>{{"x-a", "1"}}));
}

TEST(QVHTTPHeaderHTTP2, StartLinesOfHTTP2HeadsParse) {
    auto request = QVHTTPHeader::initWithHeaderString("GET /p HTTP/2\r\nHost: h\r\n\r\n", false);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->path, "/p");
    EXPECT_EQ(request->HTTPVersion, "HTTP/2");
    auto response = QVHTTPHeader::initWithHeaderString("HTTP/2 200\r\n\r\n", true);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->HTTPVersion, "HTTP/2");
    EXPECT_EQ(response->code, 200);
}

}  // namespace
