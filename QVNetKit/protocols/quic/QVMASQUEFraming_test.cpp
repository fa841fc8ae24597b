#include "QVMASQUEFraming.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "QVQUICSocket.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes headersFrame(const QVQPACKEncoder::HeaderList& headers) {
    auto frame = qv_masque_headers_frame(headers);
    EXPECT_TRUE(frame.has_value());
    return frame.value_or(Bytes{});
}

// A frame of any type, written out by hand.
Bytes rawFrame(uint64_t type, const Bytes& payload) {
    return concat(
        {qv_masque_varint_encode(type), qv_masque_varint_encode(payload.size()), payload});
}

QVQPACKEncoder::HeaderMap decodeFrame(const Bytes& frame) {
    size_t c1 = 0, c2 = 0;
    const uint64_t type = qv_masque_varint_decode(frame, 0, c1);
    const uint64_t length = qv_masque_varint_decode(frame, c1, c2);
    EXPECT_EQ(type, kQVMASQUEFrameHeaders);
    EXPECT_EQ(c1 + c2 + length, frame.size());
    const QVQPACKEncoder decoder;
    auto map = decoder.decodeHeaders(std::span<const uint8_t>(frame).subspan(c1 + c2), 0);
    EXPECT_TRUE(map.has_value());
    return map.value_or(QVQPACKEncoder::HeaderMap{});
}

std::vector<std::string> names(const QVQPACKEncoder::HeaderList& list) {
    std::vector<std::string> out;
    for (const auto& [name, value] : list) out.push_back(name);
    return out;
}

std::string valueOf(const QVQPACKEncoder::HeaderList& list, const std::string& name) {
    for (const auto& [n, v] : list)
        if (n == name) return v;
    return "<absent>";
}

TEST(QVMASQUEFraming, VarintEncodeTakesTheShortestForm) {
    const std::vector<std::pair<uint64_t, Bytes>> cases = {
        {0, {0x00}},
        {63, {0x3F}},
        {64, {0x40, 0x40}},
        {16383, {0x7F, 0xFF}},
        {16384, {0x80, 0x00, 0x40, 0x00}},
        {1073741823, {0xBF, 0xFF, 0xFF, 0xFF}},
        {1073741824, {0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
    };
    for (const auto& [value, bytes] : cases) {
        EXPECT_EQ(qv_masque_varint_encode(value), bytes) << value;
        size_t consumed = 0;
        EXPECT_EQ(qv_masque_varint_decode(bytes, 0, consumed), value);
        EXPECT_EQ(consumed, bytes.size());
    }
}

TEST(QVMASQUEFraming, VarintDecodeOfCutOffOrMissingBytesConsumesNothing) {
    size_t consumed = 7;
    EXPECT_EQ(qv_masque_varint_decode(Bytes{0x40}, 0, consumed), 0u);
    EXPECT_EQ(consumed, 0u);
    const Bytes two = {0x25, 0x80, 0x00, 0x01};
    consumed = 7;
    EXPECT_EQ(qv_masque_varint_decode(two, two.size(), consumed), 0u);
    EXPECT_EQ(consumed, 0u);
    consumed = 7;
    EXPECT_EQ(qv_masque_varint_decode(two, two.size() + 5, consumed), 0u);
    EXPECT_EQ(consumed, 0u);
    consumed = 7;  // 4-byte form with 3 bytes left
    EXPECT_EQ(qv_masque_varint_decode(two, 1, consumed), 0u);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(qv_masque_varint_decode(two, 0, consumed), 0x25u);
    EXPECT_EQ(consumed, 1u);
}

TEST(QVMASQUEFraming, PreambleStreamsCarryTheSettingsAndQPACKTypes) {
    EXPECT_EQ(
        Bytes(qv_masque_control_stream_bytes().begin(), qv_masque_control_stream_bytes().end()),
        (Bytes{0x00, 0x04, 0x06, 0x01, 0x00, 0x07, 0x00, 0x33, 0x01}));
    EXPECT_EQ(Bytes(qv_masque_qpack_encoder_stream_bytes().begin(),
                    qv_masque_qpack_encoder_stream_bytes().end()),
              (Bytes{0x02, 0x20}));
    EXPECT_EQ(Bytes(qv_masque_qpack_decoder_stream_bytes().begin(),
                    qv_masque_qpack_decoder_stream_bytes().end()),
              (Bytes{0x03}));
}

TEST(QVMASQUEFraming, PreambleWithoutAConnectionOpensNothing) {
    auto socket = QVQUICSocket::create();
    const QVMASQUEPreambleStreams streams = qv_masque_send_client_preamble(*socket);
    EXPECT_EQ(streams.controlStreamID, -1);
    EXPECT_EQ(streams.qpackEncStreamID, -1);
    EXPECT_EQ(streams.qpackDecStreamID, -1);
}

TEST(QVMASQUEFraming, FramesCarryTypeLengthAndPayload) {
    EXPECT_EQ(qv_masque_data_frame(Bytes{}), (Bytes{0x00, 0x00}));
    EXPECT_EQ(qv_masque_data_frame(Bytes{'h', 'i'}), (Bytes{0x00, 0x02, 'h', 'i'}));
    const Bytes big(70000, 0xAB);
    const Bytes frame = qv_masque_data_frame(big);
    ASSERT_EQ(frame.size(), 1 + 4 + big.size());
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x00, 0x80, 0x01, 0x11, 0x70}));

    const QVQPACKEncoder::HeaderList list = qv_masque_connect_headers("example.com", 443, "t");
    const Bytes headers = headersFrame(list);
    EXPECT_EQ(headers.front(), 0x01);
    const auto map = decodeFrame(headers);
    EXPECT_EQ(map.at(":method"), "CONNECT");
    EXPECT_EQ(map.at(":authority"), "example.com:443");
    EXPECT_EQ(map.at("authorization"), "Bearer t");
}

TEST(QVMASQUEFraming, ConnectHeaderListInOrderWithIPv6AuthorityAndOptionalToken) {
    const auto withToken = qv_masque_connect_headers("2001:DB8::1", 443, "s3cret");
    EXPECT_EQ(names(withToken),
              (std::vector<std::string>{":method", ":authority", "capsule-protocol",
                                        "authorization", "user-agent"}));
    EXPECT_EQ(valueOf(withToken, ":method"), "CONNECT");
    EXPECT_EQ(valueOf(withToken, ":authority"), "[2001:db8::1]:443");
    EXPECT_EQ(valueOf(withToken, "capsule-protocol"), "?1");
    EXPECT_EQ(valueOf(withToken, "authorization"), "Bearer s3cret");
    EXPECT_EQ(valueOf(withToken, "user-agent"), "QVNetKit-MASQUE/0.1");

    const auto noToken = qv_masque_connect_headers("10.0.0.1", 8080, "");
    EXPECT_EQ(names(noToken), (std::vector<std::string>{":method", ":authority", "capsule-protocol",
                                                        "user-agent"}));
    EXPECT_EQ(valueOf(noToken, ":authority"), "10.0.0.1:8080");
}

TEST(QVMASQUEFraming, ConnectUDPHeaderListInOrder) {
    const auto list = qv_masque_connect_udp_headers("proxy.test", 4433, "2001:db8::1", 53, "tok");
    EXPECT_EQ(names(list),
              (std::vector<std::string>{":method", ":protocol", ":scheme", ":authority", ":path",
                                        "capsule-protocol", "authorization", "user-agent"}));
    EXPECT_EQ(valueOf(list, ":method"), "CONNECT");
    EXPECT_EQ(valueOf(list, ":protocol"), "connect-udp");
    EXPECT_EQ(valueOf(list, ":scheme"), "https");
    EXPECT_EQ(valueOf(list, ":authority"), "proxy.test:4433");
    EXPECT_EQ(valueOf(list, ":path"), "/.well-known/masque/udp/2001%3Adb8%3A%3A1/53/");
    EXPECT_EQ(valueOf(list, "authorization"), "Bearer tok");

    const auto noServer = qv_masque_connect_udp_headers("", 4433, "FE80::2", 123, "");
    EXPECT_EQ(valueOf(noServer, ":authority"), "[fe80::2]:4433");
    EXPECT_EQ(valueOf(noServer, "authorization"), "<absent>");
    EXPECT_EQ(names(noServer).size(), 7u);
}

TEST(QVMASQUEFraming, UDPPathSegmentKeepsTheTargetInOneSegment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.0.2.7", "192.0.2.7"},
        {"dns.example-1.test", "dns.example-1.test"},
        {"2001:db8::1", "2001%3Adb8%3A%3A1"},
        {"[2001:db8::1]", "2001%3Adb8%3A%3A1"},
        {"fe80::1%eth0", "fe80%3A%3A1%25eth0"},
        // A name from a client's request cannot leave its path segment.
        {"a/../b?x#y", "a%2F..%2Fb%3Fx%23y"},
        {"sp ace", "sp%20ace"},
    };
    for (const auto& [host, segment] : cases) EXPECT_EQ(qv_masque_udp_path_segment(host), segment);
}

struct HeadCase {
    const char* name;
    Bytes buffer;
    QVMASQUEHeadResult result;
    int64_t status;
    size_t removed;
};

TEST(QVMASQUEFraming, ResponseHeadParse) {
    const auto status = [](const char* s) {
        return headersFrame({{":status", s}, {"server", "t"}});
    };
    const Bytes ok = status("200");
    const Bytes unknown = {0x21, 0x02, 0xAA, 0xBB};
    const Bytes after = {0x00, 0x03, 'a', 'b', 'c'};
    const Bytes noStatus = headersFrame({{"server", "t"}});
    Bytes cut = rawFrame(0x01, Bytes(10, 0x00));
    cut.pop_back();
    const Bytes undecodable = rawFrame(0x01, {0x00, 0x00, 0xFF});

    const std::vector<HeadCase> cases = {
        {"empty", {}, QVMASQUEHeadResult::Incomplete, -1, 0},
        {"lone type byte", {0x01}, QVMASQUEHeadResult::Incomplete, -1, 0},
        {"cut-off length", {0x01, 0x40}, QVMASQUEHeadResult::Incomplete, -1, 0},
        {"9 of 10 payload bytes", cut, QVMASQUEHeadResult::Incomplete, -1, 0},
        {"unknown frame then 200", concat({unknown, ok}), QVMASQUEHeadResult::Accepted, 200,
         unknown.size() + ok.size()},
        {"unknown frame alone", unknown, QVMASQUEHeadResult::Incomplete, -1, unknown.size()},
        {"settings frame then 200", concat({rawFrame(0x04, {0x01, 0x00}), ok}),
         QVMASQUEHeadResult::Accepted, 200, 4 + ok.size()},
        {"199", status("199"), QVMASQUEHeadResult::Rejected, 199, status("199").size()},
        {"200", ok, QVMASQUEHeadResult::Accepted, 200, ok.size()},
        {"299", status("299"), QVMASQUEHeadResult::Accepted, 299, status("299").size()},
        {"300", status("300"), QVMASQUEHeadResult::Rejected, 300, status("300").size()},
        {"403", status("403"), QVMASQUEHeadResult::Rejected, 403, status("403").size()},
        {"407", status("407"), QVMASQUEHeadResult::Rejected, 407, status("407").size()},
        {"502", status("502"), QVMASQUEHeadResult::Rejected, 502, status("502").size()},
        {"no status", noStatus, QVMASQUEHeadResult::Rejected, -1, noStatus.size()},
        {"status with junk", status("2x0"), QVMASQUEHeadResult::Rejected, -1, status("2x0").size()},
        {"status too long", status("2000"), QVMASQUEHeadResult::Rejected, -1,
         status("2000").size()},
        {"undecodable block", concat({unknown, undecodable}), QVMASQUEHeadResult::Rejected, -1, 0},
        {"head then data", concat({ok, after}), QVMASQUEHeadResult::Accepted, 200, ok.size()},
        {"200 with a connection field", headersFrame({{":status", "200"}, {"connection", "close"}}),
         QVMASQUEHeadResult::Rejected, 200,
         headersFrame({{":status", "200"}, {"connection", "close"}}).size()},
        {"200 with transfer-encoding",
         headersFrame({{":status", "200"}, {"transfer-encoding", "chunked"}}),
         QVMASQUEHeadResult::Rejected, 200,
         headersFrame({{":status", "200"}, {"transfer-encoding", "chunked"}}).size()},
        {"200 with an upper-case name", headersFrame({{":status", "200"}, {"Server", "x"}}),
         QVMASQUEHeadResult::Rejected, 200,
         headersFrame({{":status", "200"}, {"Server", "x"}}).size()},
        {"200 with a request pseudo-header", headersFrame({{":status", "200"}, {":path", "/"}}),
         QVMASQUEHeadResult::Rejected, 200,
         headersFrame({{":status", "200"}, {":path", "/"}}).size()},
        {"200 with te: trailers", headersFrame({{":status", "200"}, {"te", "trailers"}}),
         QVMASQUEHeadResult::Accepted, 200,
         headersFrame({{":status", "200"}, {"te", "trailers"}}).size()},
        {"malformed QPACK integer",
         rawFrame(0x01, {0x00, 0x00, 0x5F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0x7F}),
         QVMASQUEHeadResult::Rejected, -1, 0},
        {"huge announced length",
         {0x21, 0xBF, 0xFF, 0xFF, 0xFF, 0x00},
         QVMASQUEHeadResult::Incomplete,
         -1,
         0},
    };
    for (const HeadCase& c : cases) {
        Bytes buffer = c.buffer;
        const QVMASQUEResponseHead head = qv_masque_parse_response_head(buffer, 0);
        EXPECT_EQ(head.result, c.result) << c.name;
        EXPECT_EQ(head.status, c.status) << c.name;
        EXPECT_EQ(head.removed, c.removed) << c.name;
        if (c.result != QVMASQUEHeadResult::Rejected || c.removed > 0) {
            EXPECT_EQ(buffer, Bytes(c.buffer.begin() + static_cast<std::ptrdiff_t>(c.removed),
                                    c.buffer.end()))
                << c.name;
        } else {
            EXPECT_EQ(buffer, c.buffer) << c.name;
        }
    }
}

TEST(QVMASQUEFraming, ResponseHeadArrivingByteByByte) {
    const Bytes whole = concat({rawFrame(0x21, {1, 2, 3}), headersFrame({{":status", "200"}}),
                                qv_masque_data_frame(Bytes{'x'})});
    Bytes buffer;
    QVMASQUEResponseHead head;
    size_t removed = 0;
    size_t fed = 0;
    while (fed < whole.size()) {
        buffer.push_back(whole[fed++]);
        head = qv_masque_parse_response_head(buffer, 4);
        removed += head.removed;
        if (head.result != QVMASQUEHeadResult::Incomplete) break;
    }
    EXPECT_EQ(head.result, QVMASQUEHeadResult::Accepted);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(removed, fed);
    EXPECT_EQ(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(fed), whole.end()),
              qv_masque_data_frame(Bytes{'x'}));
}

TEST(QVMASQUEFraming, DataExtractionAcrossArrivals) {
    uint64_t remaining = 0;
    bool isData = false;
    Bytes buffer = {0x00, 0x05, 0x68, 0x65};
    EXPECT_EQ(qv_masque_extract_data(buffer, remaining, isData), (Bytes{0x68, 0x65}));
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(remaining, 3u);
    EXPECT_TRUE(isData);
    buffer.insert(buffer.end(), {0x6C, 0x6C, 0x6F, 0x00, 0x01, 0x21});
    EXPECT_EQ(qv_masque_extract_data(buffer, remaining, isData), (Bytes{0x6C, 0x6C, 0x6F, 0x21}));
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(remaining, 0u);

    // A cut-off frame header waits in the buffer.
    buffer = {0x00, 0x40};
    EXPECT_TRUE(qv_masque_extract_data(buffer, remaining, isData).empty());
    EXPECT_EQ(buffer, (Bytes{0x00, 0x40}));
    buffer.push_back(0x01);
    buffer.push_back('z');
    EXPECT_EQ(qv_masque_extract_data(buffer, remaining, isData), (Bytes{'z'}));
}

TEST(QVMASQUEFraming, DataExtractionSkipsOtherFramesInAnySplit) {
    std::mt19937 rng(57);
    Bytes stream;
    Bytes expected;
    for (int i = 0; i < 300; ++i) {
        Bytes payload(rng() % 300);
        for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
        const uint32_t kind = rng() % 4;
        if (kind < 2) {
            Bytes frame = qv_masque_data_frame(payload);
            stream.insert(stream.end(), frame.begin(), frame.end());
            expected.insert(expected.end(), payload.begin(), payload.end());
        } else {
            // Trailers, SETTINGS, a reserved type and an unknown one.
            static const uint64_t kTypes[] = {0x01, 0x04, 0x1F * 7 + 0x21, 0x3FFF};
            Bytes frame = rawFrame(kTypes[rng() % 4], payload);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
    }
    for (const size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{1000}, stream.size()}) {
        uint64_t remaining = 0;
        bool isData = false;
        Bytes buffer;
        Bytes out;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + n));
            const Bytes got = qv_masque_extract_data(buffer, remaining, isData);
            out.insert(out.end(), got.begin(), got.end());
            EXPECT_LT(buffer.size(), 16u) << chunk;  // only a partial frame header waits
        }
        EXPECT_EQ(out, expected) << chunk;
        EXPECT_TRUE(buffer.empty()) << chunk;
        EXPECT_EQ(remaining, 0u) << chunk;
    }
}

}  // namespace
