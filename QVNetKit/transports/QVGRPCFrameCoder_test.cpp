#include "QVGRPCFrameCoder.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes message(const Bytes& body, uint8_t flag = 0) {
    Bytes out = {flag, uint8_t(body.size() >> 24), uint8_t(body.size() >> 16),
                 uint8_t(body.size() >> 8), uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<Bytes> drain(QVGRPCFrameCoder& coder) {
    std::vector<Bytes> out;
    while (auto c = coder.nextFrame()) out.push_back(*c);
    return out;
}

QVError err(int64_t code, const std::string& text) {
    return QVError{"QVGRPCFrameCoder", code, text};
}

}  // namespace

TEST(QVGRPCFrameCoder, EncodesTheKnownLayout) {
    EXPECT_EQ(QVGRPCFrameCoder::encodeFrame(Bytes{'a', 'b', 'c'}),
              (Bytes{0, 0, 0, 0, 5, 0x0A, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(QVGRPCFrameCoder::encodeFrame(Bytes{}), (Bytes{0, 0, 0, 0, 2, 0x0A, 0}));
    EXPECT_EQ(QVGRPCFrameCoder::encodeMultiFrame({}), (Bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(QVGRPCFrameCoder::encodeMultiFrame({{1}, {2, 3}}),
              (Bytes{0, 0, 0, 0, 7, 0x0A, 1, 1, 0x0A, 2, 2, 3}));
    // A 300-byte chunk takes a two-byte length.
    auto big = QVGRPCFrameCoder::encodeFrame(Bytes(300, 7));
    ASSERT_TRUE(big);
    EXPECT_EQ(Bytes(big->begin(), big->begin() + 8),
              (Bytes{0, 0, 0, 0x01, 0x2F, 0x0A, 0xAC, 0x02}));
}

TEST(QVGRPCFrameCoder, EncodingBounds) {
    auto fits = QVGRPCFrameCoder::encodeFrame(Bytes(16777211, 1));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 16777221u);
    EXPECT_FALSE(QVGRPCFrameCoder::encodeFrame(Bytes(16777212, 1)));
    EXPECT_TRUE(QVGRPCFrameCoder::encodeMultiFrame(std::vector<Bytes>(4096, Bytes{1})));
    EXPECT_FALSE(QVGRPCFrameCoder::encodeMultiFrame(std::vector<Bytes>(4097, Bytes{1})));
    EXPECT_FALSE(QVGRPCFrameCoder::encodeMultiFrame({Bytes(16777211, 1), Bytes{}}));
}

TEST(QVGRPCFrameCoder, DecodesWholeAndByteByByteAlike) {
    Bytes stream;
    for (auto& part : std::vector<Bytes>{{'x'}, {}, Bytes(1000, 9)}) {
        auto m = QVGRPCFrameCoder::encodeFrame(part);
        stream.insert(stream.end(), m->begin(), m->end());
    }
    for (bool multi : {false, true}) {
        QVGRPCFrameCoder whole(multi), bytewise(multi);
        whole.feedBytes(stream);
        for (uint8_t b : stream) bytewise.feedBytes(Bytes{b});
        auto a = drain(whole), b = drain(bytewise);
        EXPECT_EQ(a, (std::vector<Bytes>{{'x'}, {}, Bytes(1000, 9)}));
        EXPECT_EQ(a, b);
        EXPECT_FALSE(whole.hasBufferedData());
    }
    QVGRPCFrameCoder partial;
    partial.feedBytes(Bytes{0, 0, 0});
    EXPECT_TRUE(partial.hasBufferedData());
    EXPECT_FALSE(partial.nextFrame());
}

TEST(QVGRPCFrameCoder, FieldsBySingleAndMultiMode) {
    struct Case {
        const char* name;
        Bytes body;
        std::vector<Bytes> single, multi;
    };
    const std::vector<Case> cases = {
        {"varint then field 1", {0x10, 0x96, 0x01, 0x0A, 2, 'h', 'i'}, {{'h', 'i'}}, {{'h', 'i'}}},
        {"only field 2", {0x10, 5}, {}, {}},
        {"field 1 twice", {0x0A, 1, 'a', 0x0A, 1, 'b'}, {{'b'}}, {{'a'}, {'b'}}},
        {"empty field 1", {0x0A, 0}, {{}}, {{}}},
        {"empty body", {}, {}, {}},
        {"fixed64, fixed32, group, bytes skipped",
         {0x11, 1,    2,    3, 4,    5, 6,    7,    8, 0x15, 1,    2, 3,
          4,    0x1B, 0x08, 1, 0x0A, 0, 0x1C, 0x22, 1, 9,    0x0A, 1, 'z'},
         {{'z'}},
         {{'z'}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVGRPCFrameCoder single(false), multi(true);
        single.feedBytes(message(c.body));
        multi.feedBytes(message(c.body));
        EXPECT_FALSE(single.decoderError());
        EXPECT_FALSE(multi.decoderError());
        EXPECT_EQ(drain(single), c.single);
        EXPECT_EQ(drain(multi), c.multi);
    }
}

TEST(QVGRPCFrameCoder, MalformedInputFailsOnceAndIsIgnoredUntilReset) {
    Bytes tooManyFields;
    for (int i = 0; i < 4097; ++i) tooManyFields.insert(tooManyFields.end(), {0x10, 0});
    Bytes deepGroup;
    for (int i = 0; i < 66; ++i) deepGroup.push_back(0x1B);
    struct Case {
        const char* name;
        Bytes input;
        QVError error;
    };
    const std::vector<Case> cases = {
        {"flag 1", message({0x0A, 0}, 1), err(1, "unsupported gRPC compression flag")},
        {"length", {0, 0x01, 0, 0, 1}, err(2, "gRPC message exceeded its limit")},
        {"key runs out", message({0x80}), err(1, "invalid protobuf key in gRPC payload")},
        {"key of eleven bytes",
         message({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
         err(1, "invalid protobuf key in gRPC payload")},
        {"field 0", message({0x02, 0}), err(1, "invalid protobuf field number in gRPC payload")},
        {"field 2^29", message({0x80, 0x80, 0x80, 0x80, 0x10}),
         err(1, "invalid protobuf field number in gRPC payload")},
        {"fields", message(tooManyFields), err(3, "too many protobuf fields in gRPC payload")},
        {"wire type 4", message({0x0C}), err(1, "invalid unknown protobuf field in gRPC payload")},
        {"wire type 7", message({0x0F}), err(1, "invalid unknown protobuf field in gRPC payload")},
        {"group end of another field", message({0x1B, 0x24}),
         err(1, "invalid unknown protobuf field in gRPC payload")},
        {"groups too deep", message(deepGroup),
         err(1, "invalid unknown protobuf field in gRPC payload")},
        {"fixed64 cut", message({0x11, 1, 2}),
         err(1, "invalid unknown protobuf field in gRPC payload")},
        {"length runs out", message({0x0A, 0x80}),
         err(1, "invalid protobuf length in gRPC payload")},
        {"bytes cut", message({0x0A, 5, 1}), err(1, "truncated protobuf bytes field")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool multi : {false, true}) {
            QVGRPCFrameCoder coder(multi);
            coder.feedBytes(*QVGRPCFrameCoder::encodeFrame(Bytes{'o', 'k'}));
            coder.feedBytes(c.input);
            ASSERT_TRUE(coder.decoderError());
            EXPECT_EQ(*coder.decoderError(), c.error);
            // What was decoded before goes with the failure, and later input
            // is ignored.
            EXPECT_FALSE(coder.nextFrame());
            coder.feedBytes(*QVGRPCFrameCoder::encodeFrame(Bytes{'x'}));
            EXPECT_FALSE(coder.nextFrame());
            EXPECT_EQ(*coder.decoderError(), c.error);
            coder.reset();
            EXPECT_FALSE(coder.decoderError());
            coder.feedBytes(*QVGRPCFrameCoder::encodeFrame(Bytes{'x'}));
            EXPECT_EQ(coder.nextFrame(), Bytes{'x'});
        }
    }
}

TEST(QVGRPCFrameCoder, WaitingChunksAreBounded) {
    // 4096 waiting chunks: the next one is refused, in either mode.
    for (bool multi : {false, true}) {
        QVGRPCFrameCoder coder(multi);
        auto one = *QVGRPCFrameCoder::encodeFrame(Bytes{1});
        for (int i = 0; i < 4096; ++i) coder.feedBytes(one);
        EXPECT_FALSE(coder.decoderError());
        coder.feedBytes(one);
        ASSERT_TRUE(coder.decoderError());
        EXPECT_EQ(*coder.decoderError(), err(3, "too many pending gRPC frames"));
    }
    // 16 MiB waiting: one more byte is refused; draining makes room again.
    for (bool multi : {false, true}) {
        QVGRPCFrameCoder coder(multi);
        coder.feedBytes(*QVGRPCFrameCoder::encodeFrame(Bytes(16777211, 1)));
        coder.feedBytes(*QVGRPCFrameCoder::encodeFrame(Bytes(5, 2)));
        EXPECT_FALSE(coder.decoderError());
        coder.feedBytes(*QVGRPCFrameCoder::encodeFrame(Bytes(1, 3)));
        ASSERT_TRUE(coder.decoderError());
        EXPECT_EQ(*coder.decoderError(), err(2, "pending gRPC payload exceeded its limit"));
    }
    QVGRPCFrameCoder coder(true);
    coder.feedBytes(*QVGRPCFrameCoder::encodeFrame(Bytes(16777211, 1)));
    EXPECT_EQ(coder.nextFrame()->size(), 16777211u);
    coder.feedBytes(*QVGRPCFrameCoder::encodeFrame(Bytes(16777211, 1)));
    EXPECT_FALSE(coder.decoderError());
    // Draining across the compaction point keeps order.
    QVGRPCFrameCoder many(true);
    std::vector<Bytes> chunks;
    for (int i = 0; i < 4000; ++i) chunks.push_back(Bytes{uint8_t(i), uint8_t(i >> 8)});
    many.feedBytes(*QVGRPCFrameCoder::encodeMultiFrame(chunks));
    for (int i = 0; i < 300; ++i) EXPECT_EQ(many.nextFrame(), chunks[size_t(i)]);
    many.feedBytes(*QVGRPCFrameCoder::encodeMultiFrame({Bytes{7}}));
    auto rest = drain(many);
    ASSERT_EQ(rest.size(), 3701u);
    EXPECT_EQ(rest.front(), chunks[300]);
    EXPECT_EQ(rest.back(), Bytes{7});
}
