#include "QVHysteria2Wire.h"

#include <gtest/gtest.h>

#include <set>

#include "QVQPACKEncoder.h"
#include "QVQUICVarint.h"

using namespace qv::hysteria2;

namespace {

Bytes headersFrame(const QVQPACKEncoder::HeaderList& fields) {
    QVQPACKEncoder encoder;
    auto section = encoder.encodeHeaders(fields);
    EXPECT_TRUE(section);
    Bytes frame{0x01};
    auto length = qv_quic_varint_encode(section->size());
    frame.insert(frame.end(), length.begin(), length.end());
    frame.insert(frame.end(), section->begin(), section->end());
    return frame;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Reads the request frame back: type 1, a length that covers the rest.
QVQPACKEncoder::HeaderMap decodeRequest(const Bytes& frame) {
    EXPECT_EQ(frame.at(0), 0x01);
    size_t consumed = 0;
    const uint64_t length = qv_quic_varint_decode(frame, 1, consumed);
    EXPECT_EQ(1 + consumed + length, frame.size());
    QVQPACKEncoder decoder;
    auto fields = decoder.decodeHeaders(std::span(frame).subspan(1 + consumed), 0);
    EXPECT_TRUE(fields);
    return fields.value_or(QVQPACKEncoder::HeaderMap{});
}

}  // namespace

TEST(QVHysteria2Wire, UnidirectionalStreamPreambles) {
    EXPECT_EQ(controlStreamBytes(), (Bytes{0x00, 0x04, 0x04, 0x01, 0x00, 0x07, 0x00}));
    EXPECT_EQ(qpackEncoderStreamBytes(), (Bytes{0x02, 0x20}));
    EXPECT_EQ(qpackDecoderStreamBytes(), (Bytes{0x03}));
}

TEST(QVHysteria2Wire, AuthRequestCarriesTheFieldsAndFreshPadding) {
    auto frame = authRequestFrame("pass word", 100);
    ASSERT_TRUE(frame);
    auto fields = decodeRequest(*frame);
    EXPECT_EQ(fields[":authority"], "hysteria");
    EXPECT_EQ(fields[":method"], "POST");
    EXPECT_EQ(fields[":path"], "/auth");
    EXPECT_EQ(fields[":scheme"], "https");
    EXPECT_EQ(fields["content-length"], "0");
    EXPECT_EQ(fields["user-agent"], "QVNetKit-Hysteria2/0.1");
    EXPECT_EQ(fields["hysteria-auth"], "pass word");
    EXPECT_EQ(fields["hysteria-cc-rx"], "12500000");

    auto bare = decodeRequest(*authRequestFrame("", 0));
    ASSERT_TRUE(bare.count("hysteria-auth"));
    EXPECT_EQ(bare["hysteria-auth"], "");
    EXPECT_EQ(bare["hysteria-cc-rx"], "0");

    std::set<std::string> paddings;
    for (int i = 0; i < 20; ++i) {
        auto padding = decodeRequest(*authRequestFrame("x", 1))["hysteria-padding"];
        ASSERT_EQ(padding.size(), 32u);
        EXPECT_EQ(padding.find_first_not_of("0123456789abcdef"), std::string::npos) << padding;
        paddings.insert(padding);
    }
    EXPECT_EQ(paddings.size(), 20u);
    EXPECT_EQ(receiveRateText(UINT64_MAX), std::to_string(UINT64_MAX));
}

TEST(QVHysteria2Wire, AuthResponseOutcomes) {
    const Bytes trueLiteral{0x83, 0x4D, 0x96, 0x97};
    struct Case {
        const char* name;
        Bytes buffer;
        ParseResult expected;
        size_t left;
    };
    Bytes settings{0x04, 0x02, 0x06, 0x00};  // an unknown-to-us frame, skipped
    Bytes ok = headersFrame({{":status", "233"}});
    Bytes okAfterOther = settings;
    okAfterOther.insert(okAfterOther.end(), ok.begin(), ok.end());
    Bytes notFound = headersFrame({{":status", "404"}});
    Bytes twoHundredTrue = headersFrame({{":status", "200"}, {"hysteria-udp", "true"}});
    Bytes undecodableTrue{0x01, 0x06, 0x00, 0x00, 0xFF};  // refers past the static table
    undecodableTrue.insert(undecodableTrue.end(), trueLiteral.begin(), trueLiteral.begin() + 3);
    Bytes undecodable{0x01, 0x03, 0x00, 0x00, 0xFF};
    Bytes huge{0x01, 0x80, 0x01, 0x00, 0x01};           // 65,537
    Bytes atLimit{0x01, 0x80, 0x01, 0x00, 0x00, 0x00};  // 65,536, payload missing
    Bytes half(ok.begin(), ok.end() - 1);
    const Case cases[] = {
        {"233", ok, ParseResult::Success, 0},
        {"233 after another frame", okAfterOther, ParseResult::Success, 0},
        {"404", notFound, ParseResult::Failure, notFound.size()},
        {"200 with true literal", twoHundredTrue, ParseResult::Success, 0},
        {"undecodable", undecodable, ParseResult::Failure, undecodable.size()},
        {"frame of 65,537 bytes", huge, ParseResult::Failure, huge.size()},
        {"frame of 65,536 bytes waits", atLimit, ParseResult::Wait, atLimit.size()},
        {"incomplete frame", half, ParseResult::Wait, half.size()},
        {"only another frame", settings, ParseResult::Wait, 0},
        {"empty", {}, ParseResult::Wait, 0},
        {"cut type", {0x40}, ParseResult::Wait, 1},
    };
    for (const auto& c : cases) {
        Bytes buffer = c.buffer;
        EXPECT_EQ(parseAuthResponse(buffer), c.expected) << c.name;
        if (c.expected != ParseResult::Failure) {
            EXPECT_EQ(buffer.size(), c.left) << c.name;
        }
    }
    // The literal counts only when present; an undecodable frame containing
    // it succeeds.
    Bytes withLiteral{0x01, 0x08, 0x00, 0x00, 0xFF, 0x00, 0x83, 0x4D, 0x96, 0x97};
    EXPECT_EQ(parseAuthResponse(withLiteral), ParseResult::Success);
    // Arriving in pieces: wait, then success.
    Bytes buffer(ok.begin(), ok.begin() + 2);
    EXPECT_EQ(parseAuthResponse(buffer), ParseResult::Wait);
    buffer.insert(buffer.end(), ok.begin() + 2, ok.end());
    EXPECT_EQ(parseAuthResponse(buffer), ParseResult::Success);
}

TEST(QVHysteria2Wire, TCPRequestBytes) {
    Bytes v6{0x44, 0x01, 0x11};
    auto text6 = bytesOf("[2001:db8::1]:443");
    v6.insert(v6.end(), text6.begin(), text6.end());
    v6.push_back(0x00);
    EXPECT_EQ(tcpRequest("2001:db8::1", 443), v6);
    Bytes v4{0x44, 0x01, 0x0C};
    auto text4 = bytesOf("192.0.2.1:80");
    v4.insert(v4.end(), text4.begin(), text4.end());
    v4.push_back(0x00);
    EXPECT_EQ(tcpRequest("192.0.2.1", 80), v4);
}

TEST(QVHysteria2Wire, TCPResponseReading) {
    struct Case {
        const char* name;
        Bytes data;
        ParseResult result;
        uint8_t status;
        size_t consumed;
        TCPResponse::Error error;
        uint64_t length;
    };
    using E = TCPResponse::Error;
    const Case cases[] = {
        {"ok then payload", {0x00, 0x00, 0x00, 'h', 'i'}, ParseResult::Success, 0, 3, E::None, 0},
        {"message and padding",
         {0x00, 0x02, 'o', 'k', 0x01, 'p', 'X'},
         ParseResult::Success,
         0,
         6,
         E::None,
         0},
        {"refused", {0x01, 0x00, 0x00}, ParseResult::Success, 1, 3, E::None, 0},
        {"empty", {}, ParseResult::Wait, 0, 0, E::None, 0},
        {"status only", {0x00}, ParseResult::Wait, 0, 0, E::None, 0},
        {"cut message", {0x00, 0x03, 'a'}, ParseResult::Wait, 0, 0, E::None, 0},
        {"cut padding length", {0x00, 0x00, 0x40}, ParseResult::Wait, 0, 0, E::None, 0},
        {"message of 16 MiB + 1",
         {0x00, 0x81, 0x00, 0x00, 0x01},
         ParseResult::Failure,
         0,
         0,
         E::MessageTooLarge,
         16777217},
        {"padding of 16 MiB + 1",
         {0x00, 0x00, 0x81, 0x00, 0x00, 0x01},
         ParseResult::Failure,
         0,
         0,
         E::PaddingTooLarge,
         16777217},
        {"message of 16 MiB waits",
         {0x00, 0x81, 0x00, 0x00, 0x00},
         ParseResult::Wait,
         0,
         0,
         E::None,
         0},
    };
    for (const auto& c : cases) {
        auto r = parseTCPResponse(c.data);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        if (!c.data.empty()) {
            EXPECT_EQ(r.status, c.status) << c.name;
        }
        if (c.result == ParseResult::Success) {
            EXPECT_EQ(r.consumed, c.consumed) << c.name;
        }
        if (c.error != E::None) {
            EXPECT_EQ(r.length, c.length) << c.name;
        }
    }
}

TEST(QVHysteria2Wire, UDPFragmentationMatchesTheHeaderArithmetic) {
    Bytes payload(1200);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    auto messages = udpMessagesForPayload(payload, 9, 3, "192.0.2.1:53", 1200);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].size(), 1200u);
    EXPECT_EQ((*messages)[1].size(), 42u);
    Bytes joined;
    for (size_t i = 0; i < 2; ++i) {
        auto m = parseUDPMessage((*messages)[i]);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->sessionID, 9u);
        EXPECT_EQ(m->packetID, 3u);
        EXPECT_EQ(m->fragmentID, i);
        EXPECT_EQ(m->fragmentCount, 2);
        EXPECT_EQ(m->address, "192.0.2.1:53");
        joined.insert(joined.end(), m->payload.begin(), m->payload.end());
    }
    EXPECT_EQ((*messages)[0].size() - 21, 1179u);
    EXPECT_EQ(joined, payload);

    // No limit, or the payload fits: one message.
    EXPECT_EQ(udpMessagesForPayload(payload, 1, 1, "192.0.2.1:53", 0)->size(), 1u);
    EXPECT_EQ(udpMessagesForPayload(payload, 1, 1, "192.0.2.1:53", 1221)->size(), 1u);
    // No room beyond the header, or more than 255 fragments: none.
    EXPECT_FALSE(udpMessagesForPayload(payload, 1, 1, "192.0.2.1:53", 21));
    EXPECT_FALSE(udpMessagesForPayload(Bytes(256), 1, 1, "192.0.2.1:53", 22));
    EXPECT_EQ(udpMessagesForPayload(Bytes(255), 1, 1, "192.0.2.1:53", 22)->size(), 255u);
    EXPECT_EQ(udpHeaderLength("192.0.2.1:53"), 21u);
}

TEST(QVHysteria2Wire, UDPMessagesThatAreDropped) {
    auto good = encodeUDPMessage(1, 2, 0, 1, "1.2.3.4:5", bytesOf("x"));
    ASSERT_TRUE(parseUDPMessage(good));
    const Bytes cases[] = {
        Bytes(good.begin(), good.begin() + 7),                    // shorter than 8
        Bytes(good.begin(), good.begin() + 12),                   // address cut
        Bytes(good.begin(), good.end() - 1),                      // no payload
        encodeUDPMessage(1, 2, 0, 0, "1.2.3.4:5", bytesOf("x")),  // count 0
        encodeUDPMessage(1, 2, 2, 2, "1.2.3.4:5", bytesOf("x")),  // id == count
        Bytes{0, 0, 0, 1, 0, 1, 0, 1, 0x40},                      // varint cut
    };
    for (const auto& c : cases) EXPECT_FALSE(parseUDPMessage(c)) << c.size();
}

TEST(QVHysteria2Wire, ReceivedAddresses) {
    struct Case {
        const char* text;
        const char* host;
        int64_t port;
    };
    const Case cases[] = {
        {"[2001:db8::1]:53", "2001:db8::1", 53},
        {"192.0.2.1:5353", "192.0.2.1", 5353},
        {"example.test", "example.test", 0},
        {"host:99999", "host", 0},
        {"host:12ab", "host", 12},
        {":", "", 0},
    };
    for (const auto& c : cases) {
        auto hp = splitAddress(c.text);
        EXPECT_EQ(hp.host, c.host) << c.text;
        EXPECT_EQ(hp.port, c.port) << c.text;
    }
}
