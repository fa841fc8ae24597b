#include "QVHTTP3FrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A QUIC variable-length integer in its shortest form, written here by hand
// so the reader is checked against an encoder of its own.
Bytes varint(uint64_t v) {
    if (v <= 63) return {static_cast<uint8_t>(v)};
    if (v <= 16383) return {static_cast<uint8_t>(0x40 | (v >> 8)), static_cast<uint8_t>(v)};
    Bytes out;
    const int n = v <= 1073741823 ? 4 : 8;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out[0] |= n == 4 ? 0x80 : 0xC0;
    return out;
}

Bytes frameHeader(uint64_t type, uint64_t length) {
    Bytes out = varint(type);
    const Bytes l = varint(length);
    out.insert(out.end(), l.begin(), l.end());
    return out;
}

Bytes frame(uint64_t type, const Bytes& payload) {
    Bytes out = frameHeader(type, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Seen {
    uint64_t type;
    Bytes payload;
    bool operator==(const Seen&) const = default;
};

struct Outcome {
    std::vector<Seen> frames;
    std::optional<QVError> error;
};

// Feeds `input` in pieces of `piece` bytes (0: all at once), parsing after
// each, and a final pass at the end.
Outcome feed(QVHTTP3FrameReader& reader, const Bytes& input, size_t piece = 0) {
    Outcome run;
    auto handler = [&](uint64_t type, std::span<const uint8_t> payload) -> std::optional<QVError> {
        run.frames.push_back({type, Bytes(payload.begin(), payload.end())});
        return std::nullopt;
    };
    size_t at = 0;
    while (at < input.size()) {
        const size_t n = piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
        if ((run.error = reader.checkRoomFor(n))) return run;
        reader.append(std::span(input).subspan(at, n));
        at += n;
        if ((run.error = reader.parse(handler))) return run;
    }
    run.error = reader.parse(handler, true);
    return run;
}

TEST(QVHTTP3FrameReaderTest, DecodesVarintsOfEveryLength) {
    struct Case {
        Bytes bytes;
        uint64_t value;
        uint64_t consumed;
    };
    // RFC 9000 appendix A.1's examples, and the edges of each length.
    const std::vector<Case> cases = {
        {{0x25}, 37, 1},
        {{0x40, 0x25}, 37, 2},
        {{0x7b, 0xbd}, 15293, 2},
        {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333, 4},
        {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull, 8},
        {{0x3f}, 63, 1},
        {{0x7f, 0xff}, 16383, 2},
        {{0xbf, 0xff, 0xff, 0xff}, 1073741823, 4},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, (uint64_t{1} << 62) - 1, 8},
        // cut off by the end of the bytes
        {{0x40}, 0, 0},
        {{0x9d, 0x7f, 0x3e}, 0, 0},
        {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        uint64_t consumed = 99;
        EXPECT_EQ(QVHTTP3FrameReader::decodeVarint(c.bytes, 0, &consumed), c.value);
        EXPECT_EQ(consumed, c.consumed);
    }
    const Bytes two = {0x01, 0x7b, 0xbd};
    uint64_t consumed = 0;
    EXPECT_EQ(QVHTTP3FrameReader::decodeVarint(two, 1, &consumed), 15293u);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(QVHTTP3FrameReader::decodeVarint(two, 3, &consumed), 0u);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(QVHTTP3FrameReader::decodeVarint(two, ~uint64_t{0}, &consumed), 0u);
    EXPECT_EQ(consumed, 0u);
}

TEST(QVHTTP3FrameReaderTest, HandsOutDataAndHeadersAndSkipsOtherTypes) {
    const Bytes input = concat({
        frame(0x01, {0x00, 0x00, 0xd9}),
        frame(0x21, Bytes(300, 0xAA)),  // a reserved type: skipped
        frame(0x00, {'a', 'b'}),
        frame(0x04, {0x01, 0x00}),  // SETTINGS has no place here: skipped as well
        frame(0x00, {}),
        frame(0x07, {0x00}),  // GOAWAY
        frame(0x1f * 5 + 0x21, Bytes(70000, 1)),
        frame(0x00, {'c'}),
    });
    const std::vector<Seen> expected = {
        {0x01, {0x00, 0x00, 0xd9}}, {0x00, {'a', 'b'}}, {0x00, {}}, {0x00, {'c'}}};
    for (const bool streaming : {false, true}) {
        for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << "streaming " << streaming << " piece " << piece);
            QVHTTP3FrameReader reader(streaming, 1048576);
            const Outcome run = feed(reader, input, piece);
            EXPECT_FALSE(run.error);
            EXPECT_EQ(run.frames, expected);
            EXPECT_TRUE(reader.buffer().empty());
            EXPECT_EQ(reader.deliveredBodyBytes(), 3u);
        }
    }
}

TEST(QVHTTP3FrameReaderTest, RefusesAFrameByItsLengthBeforeItsPayloadArrives) {
    struct Case {
        const char* name;
        bool streaming;
        uint64_t bodyLimit;
        Bytes input;  // only frame headers (or a prefix) of the frame that fails
        int64_t code;
        std::string message;
        size_t framesBefore;
    };
    const std::string headers = "HTTP/3 response headers exceeded their limit";
    const std::string body = "HTTP/3 response body exceeded its limit";
    const std::string dataFrame = "HTTP/3 DATA frame exceeded the supported size limit";
    const std::string other = "HTTP/3 frame exceeded the supported size limit";
    const uint64_t huge = (uint64_t{1} << 62) - 1;
    const std::vector<Case> cases = {
        {"headers 65537", false, 1048576, frameHeader(0x01, 65537), -10, headers, 0},
        {"headers 65537 streaming", true, 0, frameHeader(0x01, 65537), -10, headers, 0},
        {"headers huge", true, 0, frameHeader(0x01, huge), -10, headers, 0},
        {"buffered data 513 of 512", false, 512, frameHeader(0x00, 513), -11, body, 0},
        {"buffered data past what is left", false, 512,
         concat({frame(0x00, Bytes(256, 1)), frameHeader(0x00, 257)}), -11, body, 1},
        {"buffered data huge", false, 1048576, frameHeader(0x00, huge), -11, body, 0},
        {"streaming data 1114145", true, 0, frameHeader(0x00, 1114145), -11, dataFrame, 0},
        {"streaming data huge", true, 0, frameHeader(0x00, huge), -11, dataFrame, 0},
        {"unknown 1114145", false, 1048576, frameHeader(0x21, 1114145), -12, other, 0},
        {"settings 1114145", true, 0, frameHeader(0x04, 1114145), -12, other, 0},
        {"unknown huge type and length", true, 0, frameHeader(huge, huge), -12, other, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVHTTP3FrameReader reader(c.streaming, c.bodyLimit);
        const Outcome run = feed(reader, c.input);
        ASSERT_TRUE(run.error);
        EXPECT_EQ(run.error->domain, "QVHTTP3Client");
        EXPECT_EQ(run.error->code, c.code);
        EXPECT_EQ(run.error->message, c.message);
        EXPECT_EQ(run.frames.size(), c.framesBefore);
    }
}

TEST(QVHTTP3FrameReaderTest, AcceptsFramesAtTheirBounds) {
    struct Case {
        const char* name;
        bool streaming;
        uint64_t bodyLimit;
        Bytes header;  // the payload's announced length reaches the bound exactly
    };
    const std::vector<Case> cases = {
        {"headers 65536", false, 1048576, frameHeader(0x01, 65536)},
        {"buffered data to the limit", false, 512, frameHeader(0x00, 512)},
        {"streaming data 1114144", true, 0, frameHeader(0x00, 1114144)},
        {"unknown 1114144", false, 1048576, frameHeader(0x21, 1114144)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVHTTP3FrameReader reader(c.streaming, c.bodyLimit);
        reader.append(c.header);
        int calls = 0;
        EXPECT_FALSE(reader.parse([&](uint64_t, std::span<const uint8_t>) {
            ++calls;
            return std::optional<QVError>();
        }));
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(reader.buffer().size(), c.header.size()) << "the frame waits for its payload";
    }
    // Two DATA frames of 256 bytes fill a 512-byte body limit exactly.
    QVHTTP3FrameReader reader(false, 512);
    const Outcome run =
        feed(reader, concat({frame(0x00, Bytes(256, 1)), frame(0x00, Bytes(256, 2))}), 100);
    EXPECT_FALSE(run.error);
    EXPECT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(reader.deliveredBodyBytes(), 512u);
}

TEST(QVHTTP3FrameReaderTest, BoundsTheUnparsedBytes) {
    QVHTTP3FrameReader reader(true, 0);
    EXPECT_FALSE(reader.checkRoomFor(1114144));
    const auto refused = reader.checkRoomFor(1114145);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, -8);
    EXPECT_EQ(refused->message, "HTTP/3 response frame buffer exceeded its limit");
    EXPECT_TRUE(reader.checkRoomFor(~uint64_t{0}));

    reader.append(frameHeader(0x00, 1114144));  // 5 bytes, waiting for the payload
    EXPECT_FALSE(reader.checkRoomFor(1114144 - 5));
    EXPECT_TRUE(reader.checkRoomFor(1114144 - 4));
    // A DATA frame at the size bound can therefore never complete: it fails
    // on the buffer bound instead of growing without one.
    const Outcome run = feed(reader, Bytes(1114144, 0), 65536);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->code, -8);
}

TEST(QVHTTP3FrameReaderTest, AnUnfinishedFrameAtTheEndFails) {
    const std::vector<Bytes> cut = {
        {0x40},                                // half a type
        {0x00},                                // a type without a length
        {0x00, 0x80, 0x00},                    // half a length
        {0x00, 0x05, 'a', 'b'},                // a short payload
        concat({frame(0x00, {'x'}), {0x21}}),  // a complete frame and the start of another
    };
    for (const auto& input : cut) {
        QVHTTP3FrameReader reader(true, 0);
        const Outcome run = feed(reader, input);
        ASSERT_TRUE(run.error);
        EXPECT_EQ(run.error->code, -14);
        EXPECT_EQ(run.error->message, "HTTP/3 response ended with an incomplete frame");
    }
    QVHTTP3FrameReader empty(false, 10);
    EXPECT_FALSE(feed(empty, {}).error);
}

TEST(QVHTTP3FrameReaderTest, AHandlerErrorStopsThePass) {
    QVHTTP3FrameReader reader(true, 0);
    reader.append(concat({frame(0x01, {1}), frame(0x00, {2}), frame(0x00, {3})}));
    int calls = 0;
    const auto failure = reader.parse([&](uint64_t, std::span<const uint8_t>) {
        ++calls;
        return calls == 2 ? std::optional(QVHTTP3FrameReader::error(-13, "x"))
                          : std::optional<QVError>();
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, -13);
    EXPECT_EQ(calls, 2);
}

TEST(QVHTTP3FrameReaderTest, ClearingFromTheHandlerEndsThePass) {
    QVHTTP3FrameReader reader(true, 0);
    reader.append(concat({frame(0x00, Bytes(5000, 1)), frame(0x00, Bytes(5000, 2))}));
    int calls = 0;
    EXPECT_FALSE(reader.parse([&](uint64_t, std::span<const uint8_t>) {
        ++calls;
        reader.clear();
        return std::optional<QVError>();
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(reader.buffer().empty());
}

}  // namespace
