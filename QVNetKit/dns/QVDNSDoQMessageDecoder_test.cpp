// The reply reader of DNS over QUIC: one length-prefixed message per
// stream, however the bytes are split, and every malformed stream refused
// with the first failure kept.

#include "QVDNSDoQMessageDecoder.h"

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> frame(size_t length, uint8_t fill = 0xab) {
    std::vector<uint8_t> out{uint8_t(length >> 8), uint8_t(length)};
    out.resize(length + 2, fill);
    return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> reads;
    int64_t code;  // 0: one message comes out
    const char* message;
};

}  // namespace

TEST(QVDNSDoQMessageDecoder, StreamsOfOneMessageAndTheirFaults) {
    const auto reply = frame(12, 0x11);
    const std::vector<Case> cases = {
        {"whole", {reply}, 0, ""},
        {"byte by byte",
         [&] {
             std::vector<std::vector<uint8_t>> reads;
             for (uint8_t b : reply) reads.push_back({b});
             return reads;
         }(),
         0, ""},
        {"largest message", {frame(65535)}, 0, ""},
        {"length 11 before its bytes",
         {{0x00, 0x0b}},
         1,
         "DoQ response frame length 11 is smaller than a DNS header"},
        {"length 0",
         {{0x00, 0x00, 0x01}},
         1,
         "DoQ response frame length 0 is smaller than a DNS header"},
        {"one byte after it",
         {concat(reply, {0x00})},
         3,
         "DoQ response stream contained trailing bytes after its DNS message"},
        {"a partial second frame after it",
         {concat(reply, {0x00, 0x20, 0x01})},
         3,
         "DoQ response stream contained trailing bytes after its DNS message"},
        {"two messages in one read",
         {concat(reply, frame(13))},
         3,
         "DoQ response stream contained more than one DNS message"},
        {"a second read after the message",
         {reply, {0x00}},
         3,
         "DoQ response stream contained data after its single DNS message"},
        {"more than one frame held",
         {frame(65535), {0x00}},
         3,
         "DoQ response stream contained data after its single DNS message"},
        {"over the limit at once",
         {concat(frame(65535), {0x00})},
         2,
         "DoQ response stream exceeded its retained-byte limit"},
        {"over the limit in pieces",
         {std::vector<uint8_t>(60000, 0xff), std::vector<uint8_t>(6000, 1)},
         2,
         "DoQ response stream exceeded its retained-byte limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVDNSDoQMessageDecoder decoder;
        std::vector<std::vector<uint8_t>> out;
        for (const auto& read : c.reads) {
            auto messages = decoder.appendData(read);
            out.insert(out.end(), messages.begin(), messages.end());
        }
        if (c.code == 0) {
            EXPECT_FALSE(decoder.protocolError());
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(decoder.isComplete());
            EXPECT_EQ(decoder.retainedByteCount(), 0u);
            const auto& whole = c.reads.size() == 1 ? c.reads[0] : reply;
            EXPECT_EQ(out[0], std::vector<uint8_t>(whole.begin() + 2, whole.end()));
        } else {
            ASSERT_TRUE(decoder.protocolError());
            EXPECT_EQ(decoder.protocolError()->domain, "QVDNSDoQMessageDecoderErrorDomain");
            EXPECT_EQ(decoder.protocolError()->code, c.code);
            EXPECT_EQ(decoder.protocolError()->message, c.message);
            EXPECT_EQ(decoder.retainedByteCount(), 0u);
            // Nothing more comes out, whatever follows.
            EXPECT_TRUE(decoder.appendData(reply).empty());
            EXPECT_EQ(decoder.retainedByteCount(), 0u);
        }
    }
}

TEST(QVDNSDoQMessageDecoder, HoldsAPartialFrameAndCountsItsBytes) {
    QVDNSDoQMessageDecoder decoder;
    const auto reply = frame(40);
    EXPECT_TRUE(decoder.appendData(std::span(reply).first(1)).empty());
    EXPECT_EQ(decoder.retainedByteCount(), 1u);
    EXPECT_TRUE(decoder.appendData(std::span(reply).subspan(1, 20)).empty());
    EXPECT_EQ(decoder.retainedByteCount(), 21u);
    EXPECT_FALSE(decoder.isComplete());
    EXPECT_EQ(decoder.appendData(std::span(reply).subspan(21)).size(), 1u);
    EXPECT_EQ(decoder.retainedByteCount(), 0u);
    // Empty reads after the message are no fault.
    EXPECT_TRUE(decoder.appendData({}).empty());
    EXPECT_FALSE(decoder.protocolError());
}

TEST(QVDNSDoQMessageDecoder, KeepsTheFirstFailure) {
    QVDNSDoQMessageDecoder decoder;
    decoder.appendData(frame(30));
    decoder.appendData(std::vector<uint8_t>{1});
    decoder._failRetainedByteBudget();
    ASSERT_TRUE(decoder.protocolError());
    EXPECT_EQ(decoder.protocolError()->message,
              "DoQ response stream contained data after its single DNS message");

    QVDNSDoQMessageDecoder budget;
    budget.appendData(std::vector<uint8_t>{0x00, 0x40, 1, 2});
    budget._failRetainedByteBudget();
    ASSERT_TRUE(budget.protocolError());
    EXPECT_EQ(budget.protocolError()->code, 2);
    EXPECT_EQ(budget.protocolError()->message,
              "Global DoQ decoder retained-byte budget was exhausted");
    EXPECT_EQ(budget.retainedByteCount(), 0u);

    QVDNSDoQMessageDecoder unnamed;
    unnamed._failWithCode(3, "");
    EXPECT_EQ(unnamed.protocolError()->message, "Invalid DoQ response stream");
}
