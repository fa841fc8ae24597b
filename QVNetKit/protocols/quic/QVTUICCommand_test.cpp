#include "QVTUICCommand.h"

#include <gtest/gtest.h>

using namespace qv::tuic;
using Bytes = std::vector<uint8_t>;

TEST(TUICCommand, UUIDTextInRFC4122ByteOrderOrNothing) {
    auto uuid = parseUUID("00112233-4455-6677-8899-AaBbCcDdEeFf");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(*uuid, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                            0xcc, 0xdd, 0xee, 0xff}));
    for (const char* bad :
         {"", "00112233445566778899aabbccddeeff", "00112233-4455-6677-8899-aabbccddeef",
          "0011223-34455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeefg",
          "not a uuid"})
        EXPECT_FALSE(parseUUID(bad)) << bad;
}

TEST(TUICCommand, AuthenticateIsFiftyBytes) {
    const Bytes uuid(16, 0xab), token(32, 0xcd);
    auto command = authenticateCommand(uuid, token);
    ASSERT_TRUE(command);
    ASSERT_EQ(command->size(), 50u);
    EXPECT_EQ((*command)[0], 0x05);
    EXPECT_EQ((*command)[1], 0x00);
    EXPECT_EQ(Bytes(command->begin() + 2, command->begin() + 18), uuid);
    EXPECT_EQ(Bytes(command->begin() + 18, command->end()), token);
    EXPECT_FALSE(authenticateCommand(uuid, Bytes(31, 0)));
}

TEST(TUICCommand, ConnectAddressForms) {
    struct Case {
        std::string host;
        int64_t port;
        Bytes expected;
    };
    const Case cases[] = {
        {"10.1.2.3", 443, {0x05, 0x01, 0x01, 10, 1, 2, 3, 0x01, 0xbb}},
        {"::1", 80, {0x05, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
        {"[2001:db8::2]", 65535, {0x05, 0x01, 0x02, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,   0,
                                  0,    0,    0,    0,    0,    0,    0,    2, 0xff, 0xff}},
        {"ab.c", 1, {0x05, 0x01, 0x00, 4, 'a', 'b', '.', 'c', 0, 1}},
        // Not a strict dotted quad: a name.
        {"1.2.3", 7, {0x05, 0x01, 0x00, 5, '1', '.', '2', '.', '3', 0, 7}},
    };
    for (const auto& c : cases) EXPECT_EQ(connectCommand(c.host, c.port), c.expected) << c.host;
    EXPECT_EQ(addressData("x", 1, false), Bytes{0xff});
    EXPECT_TRUE(connectCommand(std::string(255, 'a'), 1));
    EXPECT_FALSE(connectCommand(std::string(256, 'a'), 1));  // the length byte cannot carry it
    EXPECT_FALSE(connectCommand("a", 65536));
}

TEST(TUICCommand, PacketOfOneHundredBytesToIPv4) {
    const Bytes payload(100, 0x5a);
    auto command = packetCommand(0x1234, 7, "192.0.2.9", 53, payload);
    ASSERT_TRUE(command);
    ASSERT_EQ(command->size(), 117u);
    const Bytes head{0x05, 0x02, 0x12, 0x34, 0x00, 0x07, 0x01, 0x00, 0x00,
                     0x64, 0x01, 192,  0,    2,    9,    0x00, 53};
    EXPECT_EQ(Bytes(command->begin(), command->begin() + 17), head);
    EXPECT_EQ(Bytes(command->begin() + 17, command->end()), payload);
    EXPECT_FALSE(packetCommand(1, 0, "192.0.2.9", 53, Bytes(65536, 0)));
    EXPECT_EQ(dissociateCommand(0xbeef), (Bytes{0x05, 0x03, 0xbe, 0xef}));
}

TEST(TUICCommand, ServerPacketsAcrossDeliveries) {
    Bytes stream;
    for (int i = 0; i < 3; ++i) {
        auto p = packetCommand(static_cast<uint16_t>(i + 1), 0, i == 1 ? "::1" : "name.test",
                               5000 + i, Bytes(static_cast<size_t>(300 * i), uint8_t(i)));
        stream.insert(stream.end(), p->begin(), p->end());
    }
    // Two whole packets and part of a third in one delivery, the rest later.
    PacketStreamReader reader;
    const size_t cut = stream.size() - 5;
    auto first = reader.append(std::span<const uint8_t>(stream).first(cut));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].associationID, 1);
    EXPECT_EQ(first[0].host, "name.test");
    EXPECT_EQ(first[0].port, 5000);
    EXPECT_TRUE(first[0].payload.empty());
    EXPECT_EQ(first[1].host, "::1");
    EXPECT_EQ(first[1].payload, Bytes(300, 1));
    EXPECT_GT(reader.buffered(), 0u);
    auto rest = reader.append(std::span<const uint8_t>(stream).subspan(cut));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].payload, Bytes(600, 2));
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(TUICCommand, MalformedServerDataEndsTheStream) {
    auto good = *packetCommand(9, 0, "127.0.0.1", 1, Bytes{1, 2, 3});
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes fragmented = good;
    fragmented[6] = 2;
    Bytes badAddress = good;
    badAddress[10] = 0xff;
    Bytes emptyName{0x05, 0x02, 0, 1, 0, 0, 1, 0, 0, 0, 0x00, 0x00, 0, 1};
    const Case cases[] = {{"version", {0x04, 0x02}},
                          {"command", {0x05, 0x03, 0, 1}},
                          {"fragment total 2", fragmented},
                          {"address 0xFF", badAddress},
                          {"empty name", emptyName}};
    for (const auto& c : cases) {
        PacketStreamReader reader;
        Bytes input = good;
        input.insert(input.end(), c.bytes.begin(), c.bytes.end());
        input.insert(input.end(), good.begin(), good.end());
        auto packets = reader.append(input);
        EXPECT_EQ(packets.size(), 1u) << c.what;  // the one before; nothing after
        EXPECT_TRUE(reader.failed()) << c.what;
        EXPECT_TRUE(reader.append(good).empty()) << c.what;
    }
}
