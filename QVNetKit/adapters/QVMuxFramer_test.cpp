#include "QVMuxFramer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using Bytes = std::vector<uint8_t>;

struct Framing {
    const char* name;
    std::function<std::unique_ptr<QVMuxFramer>()> make;
    size_t header;
    size_t maxPayload;
    uint64_t maxStreamID;
};

const Framing kFramings[] = {
    {"smux", [] { return std::make_unique<QVSMUXFramer>(); }, 5, 65535, 65535},
    {"engine", [] { return std::make_unique<QVVeyraMuxFramer>(); }, 5, 65532, 65535},
    {"xtls", [] { return std::make_unique<QVXTLSMuxFramer>(); }, 4, 65533, 255},
};

Bytes encode(const QVMuxFramer& framer, uint8_t type, uint16_t id, std::optional<Bytes> payload) {
    auto wire = framer.encodeFrame(framer.makeFrame(type, id, std::move(payload)));
    EXPECT_TRUE(wire.has_value());
    return wire.value_or(Bytes{});
}

TEST(MuxFramer, DataRoundTripsAndIsConsumedWhole) {
    for (const auto& f : kFramings) {
        SCOPED_TRACE(f.name);
        auto framer = f.make();
        EXPECT_EQ(framer->maxStreamID(), f.maxStreamID);
        Bytes payload{'a', 'b', 'c'};
        Bytes wire = encode(*framer, QVMuxFrameTypeData, 7, payload);
        ASSERT_EQ(wire.size(), f.header + 3);
        wire.push_back(0xEE);  // the start of the next frame
        QVMuxFrame frame;
        size_t consumed = 99;
        ASSERT_TRUE(framer->decodeFrameFromBuffer(wire, frame, consumed));
        EXPECT_EQ(consumed, f.header + 3);
        EXPECT_EQ(frame.type, QVMuxFrameTypeData);
        EXPECT_EQ(frame.streamID, 7);
        EXPECT_EQ(frame.payload, payload);
        // Every proper prefix is incomplete.
        for (size_t n = 0; n < f.header + 3; ++n) {
            consumed = 99;
            EXPECT_FALSE(framer->decodeFrameFromBuffer(std::span(wire).first(n), frame, consumed));
            EXPECT_EQ(consumed, 0u);
        }
    }
}

TEST(MuxFramer, LargestPayloadFitsAndOneMoreByteDoesNot) {
    for (const auto& f : kFramings) {
        SCOPED_TRACE(f.name);
        auto framer = f.make();
        Bytes payload(f.maxPayload, 0x5A);
        auto wire = framer->encodeFrame(framer->makeFrame(QVMuxFrameTypeData, 1, payload));
        ASSERT_TRUE(wire);
        QVMuxFrame frame;
        size_t consumed = 0;
        ASSERT_TRUE(framer->decodeFrameFromBuffer(*wire, frame, consumed));
        EXPECT_EQ(consumed, wire->size());
        EXPECT_EQ(frame.payload, payload);
        payload.push_back(0);
        EXPECT_FALSE(framer->encodeFrame(framer->makeFrame(QVMuxFrameTypeData, 1, payload)));
        // Connections cut data into pieces of 65532 bytes: every framing takes them.
        EXPECT_TRUE(framer->encodeFrame(framer->makeFrame(QVMuxFrameTypeData, 1, Bytes(65532))));
    }
}

// What each abstract kind looks like on each wire, and what it reads back as.
TEST(MuxFramer, KindsOnTheWire) {
    struct Case {
        uint8_t kind;
        uint8_t smux, smuxBack;
        uint8_t xtls, xtlsBack;
    };
    const Case cases[] = {
        {QVMuxFrameTypeOpen, 1, QVMuxFrameTypeOpen, 3, QVMuxFrameTypeOpen},
        {QVMuxFrameTypeData, 2, QVMuxFrameTypeData, 2, QVMuxFrameTypeData},
        {QVMuxFrameTypeClose, 3, QVMuxFrameTypeClose, 5, QVMuxFrameTypeClose},
        {QVMuxFrameTypeReset, 3, QVMuxFrameTypeClose, 5, QVMuxFrameTypeClose},
        {QVMuxFrameTypeKeepAlive, 4, QVMuxFrameTypeKeepAlive, 4, QVMuxFrameTypeKeepAlive},
        {0, 2, QVMuxFrameTypeData, 2, QVMuxFrameTypeData},
        {9, 2, QVMuxFrameTypeData, 2, QVMuxFrameTypeData},
    };
    QVSMUXFramer smux;
    QVXTLSMuxFramer xtls;
    QVVeyraMuxFramer own;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        QVMuxFrame frame;
        size_t consumed = 0;
        Bytes wire = encode(smux, c.kind, 3, std::nullopt);
        EXPECT_EQ(wire[0], c.smux);
        ASSERT_TRUE(smux.decodeFrameFromBuffer(wire, frame, consumed));
        EXPECT_EQ(frame.type, c.smuxBack);
        wire = encode(xtls, c.kind, 3, std::nullopt);
        EXPECT_EQ(wire[3], c.xtls);
        ASSERT_TRUE(xtls.decodeFrameFromBuffer(wire, frame, consumed));
        EXPECT_EQ(frame.type, c.xtlsBack);
        // The engine's framing carries the kind itself, unknown ones too.
        wire = encode(own, c.kind, 3, std::nullopt);
        EXPECT_EQ(wire, (Bytes{0, 3, c.kind, 0, 3}));
        ASSERT_TRUE(own.decodeFrameFromBuffer(wire, frame, consumed));
        EXPECT_EQ(frame.type, c.kind);
        EXPECT_FALSE(frame.payload);
    }
}

TEST(MuxFramer, SmuxUnknownCommandsCarryDataAndControlFramesNoBody) {
    QVSMUXFramer smux;
    for (uint8_t command : {0, 2, 5, 7, 255}) {
        Bytes wire{command, 0x01, 0x02, 0, 2, 'h', 'i'};
        QVMuxFrame frame;
        size_t consumed = 0;
        ASSERT_TRUE(smux.decodeFrameFromBuffer(wire, frame, consumed));
        EXPECT_EQ(frame.type, QVMuxFrameTypeData) << int(command);
        EXPECT_EQ(frame.streamID, 0x0102);
        EXPECT_EQ(frame.payload, (Bytes{'h', 'i'}));
    }
    for (uint8_t kind : {QVMuxFrameTypeClose, QVMuxFrameTypeReset, QVMuxFrameTypeKeepAlive}) {
        Bytes wire = encode(smux, kind, 0x0304, Bytes(70000, 1));
        EXPECT_EQ(wire.size(), 5u);
        EXPECT_EQ(wire[3], 0);
        EXPECT_EQ(wire[4], 0);
    }
    // An open frame keeps its body.
    EXPECT_EQ(encode(smux, QVMuxFrameTypeOpen, 1, Bytes{9}), (Bytes{1, 0, 1, 0, 1, 9}));
}

TEST(MuxFramer, XTLSRefusesStreamsAboveItsIdRangeAndKeepsBodies) {
    QVXTLSMuxFramer xtls;
    EXPECT_TRUE(xtls.encodeFrame(xtls.makeFrame(QVMuxFrameTypeData, 255, Bytes{1})));
    EXPECT_FALSE(xtls.encodeFrame(xtls.makeFrame(QVMuxFrameTypeData, 256, Bytes{1})));
    EXPECT_FALSE(xtls.encodeFrame(xtls.makeFrame(QVMuxFrameTypeOpen, 65535, std::nullopt)));
    EXPECT_EQ(encode(xtls, QVMuxFrameTypeClose, 4, Bytes{7, 8}), (Bytes{0, 4, 4, 5, 7, 8}));
    QVMuxFrame frame;
    size_t consumed = 0;
    for (uint8_t command : {0, 1, 2, 6, 200}) {
        Bytes wire{0, 3, 9, command, 'x'};
        ASSERT_TRUE(xtls.decodeFrameFromBuffer(wire, frame, consumed));
        EXPECT_EQ(frame.type, QVMuxFrameTypeData) << int(command);
        EXPECT_EQ(frame.streamID, 9);
    }
}

// Length fields shorter than the header part they count can never decode,
// however many bytes follow: the connection must see "incomplete", never a
// frame of negative size.
TEST(MuxFramer, ImpossibleLengthFieldsNeverDecode) {
    QVVeyraMuxFramer own;
    QVXTLSMuxFramer xtls;
    Bytes tail(100, 0);
    for (uint8_t length : {0, 1, 2}) {
        Bytes wire{0, length, 2, 0, 1};
        wire.insert(wire.end(), tail.begin(), tail.end());
        QVMuxFrame frame;
        size_t consumed = 7;
        EXPECT_FALSE(own.decodeFrameFromBuffer(wire, frame, consumed)) << int(length);
        EXPECT_EQ(consumed, 0u);
        if (length < 2) {
            consumed = 7;
            EXPECT_FALSE(xtls.decodeFrameFromBuffer(wire, frame, consumed)) << int(length);
            EXPECT_EQ(consumed, 0u);
        }
    }
    // The shortest valid ones carry no payload.
    QVMuxFrame frame;
    size_t consumed = 0;
    ASSERT_TRUE(own.decodeFrameFromBuffer(Bytes{0, 3, 2, 0, 1}, frame, consumed));
    EXPECT_EQ(consumed, 5u);
    EXPECT_FALSE(frame.payload);
    ASSERT_TRUE(xtls.decodeFrameFromBuffer(Bytes{0, 2, 1, 2}, frame, consumed));
    EXPECT_EQ(consumed, 4u);
    EXPECT_FALSE(frame.payload);
}

}  // namespace
