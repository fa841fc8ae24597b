#include "QVAnyTLSFrame.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

TEST(AnyTLSFrame, HeadersAreBigEndianAndRoundTrip) {
    std::vector<uint8_t> payload{'a', 'b', 'c'};
    auto frame = QVAnyTLSFrame::build(QVAnyTLSCommandPSH, 0x01020304, payload);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (std::vector<uint8_t>{2, 1, 2, 3, 4, 0, 3, 'a', 'b', 'c'}));
    auto header = QVAnyTLSFrame::parseHeader(std::span(*frame).first(7));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->command, 2u);
    EXPECT_EQ(header->streamId, 0x01020304);
    EXPECT_EQ(header->length, 3u);
}

TEST(AnyTLSFrame, PayloadLengthsAtTheLimit) {
    struct Case {
        size_t length;
        bool builds;
    };
    for (auto c : {Case{0, true}, Case{65535, true}, Case{65536, false}, Case{70000, false}}) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> payload(c.length, 0x5a);
        auto frame = QVAnyTLSFrame::build(QVAnyTLSCommandPSH, 7, payload);
        ASSERT_EQ(frame.has_value(), c.builds);
        if (!frame) continue;
        ASSERT_EQ(frame->size(), c.length + 7);
        auto header = QVAnyTLSFrame::parseHeader(std::span(*frame).first(7));
        EXPECT_EQ(header->length, c.length);
    }
}

TEST(AnyTLSFrame, TheHighestStreamIdsSurviveTheWire) {
    auto frame = QVAnyTLSFrame::build(QVAnyTLSCommandFIN, 0xFFFFFFFF, {});
    EXPECT_EQ(QVAnyTLSFrame::parseHeader(*frame)->streamId, 0xFFFFFFFFll);
}

TEST(AnyTLSFrame, HeadersOfAnyOtherSizeAreRefused) {
    std::vector<uint8_t> six(6), eight(8);
    EXPECT_FALSE(QVAnyTLSFrame::parseHeader(six));
    EXPECT_FALSE(QVAnyTLSFrame::parseHeader(eight));
}

TEST(AnyTLSFrame, WasteFramesCarryRandomPayloadOnStreamZero) {
    struct Case {
        int64_t asked;
        size_t payload;
    };
    for (auto c : {Case{-5, 0}, Case{0, 0}, Case{1, 1}, Case{500, 500}, Case{16384, 16384},
                   Case{20000, 16384}}) {
        SCOPED_TRACE(c.asked);
        auto frame = QVAnyTLSFrame::waste(c.asked);
        ASSERT_EQ(frame.size(), 7 + c.payload);
        auto header = QVAnyTLSFrame::parseHeader(std::span(frame).first(7));
        EXPECT_EQ(header->command, 0u);
        EXPECT_EQ(header->streamId, 0);
        EXPECT_EQ(header->length, c.payload);
    }
}

TEST(AnyTLSFrame, TheAuthenticationPacketHashesThePassword) {
    const std::string password = "correct horse";
    uint8_t digest[32];
    SHA256(reinterpret_cast<const uint8_t*>(password.data()), password.size(), digest);
    for (int64_t padding : {0, 30, 16384}) {
        SCOPED_TRACE(padding);
        auto packet = QVAnyTLSFrame::authenticationPacket(password, padding);
        ASSERT_EQ(packet.size(), size_t(34 + padding));
        EXPECT_TRUE(std::equal(digest, digest + 32, packet.begin()));
        EXPECT_EQ((packet[32] << 8) | packet[33], padding);
    }
    EXPECT_EQ(QVAnyTLSFrame::authenticationPacket(password, -3).size(), 34u);
}
