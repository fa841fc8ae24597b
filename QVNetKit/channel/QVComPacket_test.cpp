#include "QVComPacket.h"

#include <gtest/gtest.h>

#include <string>

#include "QVLogTestSupport.h"
#include "QVUtils.h"

using json = nlohmann::json;

namespace {

std::vector<uint8_t> frameOfBody(const std::string& body) {
    std::vector<uint8_t> frame(body.begin(), body.end());
    frame.push_back(0xDB);
    frame.push_back(0xBC);
    return frame;
}

std::vector<uint8_t> frameOfJSON(const std::string& text) {
    return frameOfBody(QVUtils::base64Encode(text));
}

}  // namespace

TEST(QVComPacket, ConstructorsAndSetters) {
    QVComPacket plain;
    EXPECT_EQ(plain.dic(), json::parse(R"({"v":1.0,"c":1})"));
    EXPECT_EQ(plain.oriDataLength(), 0);
    QVComPacket answer(0);
    EXPECT_EQ(answer.dic().at("i"), 0);
    EXPECT_EQ(answer.oriDataLength(), -1);

    answer.setMessage(std::nullopt);
    EXPECT_EQ(answer.dic().at("m"), "");
    answer.setData(json{{"a", 1}});
    EXPECT_TRUE(answer.data());
    answer.setData(std::nullopt);
    EXPECT_FALSE(answer.dic().contains("d"));
    const std::vector<uint8_t> bytes{0x00, 0xAB, 0x7F};
    answer.setTUNData(bytes);
    EXPECT_EQ(answer.dic().at("u"), "00AB7F");
    EXPECT_EQ(answer.TUNData(), bytes);
    answer.setTUNData({});
    EXPECT_FALSE(answer.dic().contains("u"));
}

TEST(QVComPacket, RoundTripKeepsEveryField) {
    QVComPacket packet(-42);
    packet.setCode(-9);
    packet.setCmd(112);
    packet.setMessage(std::string("h\u00e9llo"));
    packet.setData(json{{"list", {1, 2, 3}}, {"nested", {{"x", "y"}}}});
    auto frame = packet.toData();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->end()[-2], 0xDB);
    EXPECT_EQ(frame->end()[-1], 0xBC);
    auto back = QVComPacket::initWithData(*frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dic(), packet.dic());
    EXPECT_EQ(back->id_(), -42);
    EXPECT_EQ(back->code(), -9);
    EXPECT_EQ(back->cmd(), 112u);
    EXPECT_FLOAT_EQ(back->version(), 1.0f);
    EXPECT_EQ(back->oriDataLength(), int64_t(frame->size()));
}

TEST(QVComPacket, DecodingRefusalsNameTheirReason) {
    struct Case {
        std::vector<uint8_t> frame;
        const char* log;
    };
    std::vector<uint8_t> noTerminator{'e', '3', '0', '='};
    std::vector<uint8_t> badUTF8{0xC0, 0x80, 0xDB, 0xBC};
    const Case cases[] = {
        {{0xDB}, "Wrong COM MSG length or delimiter"},
        {noTerminator, "Wrong COM MSG length or delimiter"},
        {badUTF8, "Wrong COM MSG"},
        {frameOfBody("eyJj\nIjoxfQ=="), "Communication decode fail"},
        {frameOfBody("eyJjIjoxfQ"), "Communication decode fail"},
        {frameOfBody("eyJj IjoxfQ=="), "Communication decode fail"},
        {frameOfBody(""), "Communication decode failed"},
        {frameOfJSON("[{\"c\":1}]"), "Communication decode failed"},
        {frameOfJSON("{\"c\":1"), "Communication decode failed"},
        {frameOfJSON("\"text\""), "Communication decode failed"},
        {frameOfJSON("{\"d\":null}"), "Communication packet data is not a dictionary"},
        {frameOfJSON("{\"d\":[1]}"), "Communication packet data is not a dictionary"},
        {frameOfJSON("{\"m\":5}"), "invalid string field"},
        {frameOfJSON("{\"u\":true}"), "invalid string field"},
    };
    for (const auto& c : cases) {
        qv::test::LogCapture log;
        EXPECT_FALSE(QVComPacket::initWithData(c.frame)) << c.log;
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
}

TEST(QVComPacket, NumericFieldRules) {
    const char* refused[] = {
        R"({"t":-1})",      R"({"c":1.5})",   R"({"i":true})",
        R"({"v":"1."})",    R"({"v":".5"})",  R"({"v":"5."})",
        R"({"v":"1e"})",    R"({"v":1e-50})", R"({"v":1e39})",
        R"({"v":"1e400"})", R"({"c":"1 "})",  R"({"c":""})",
        R"({"c":null})",    R"({"c":[1]})",   R"({"i":9223372036854775808})",
        R"({"t":"-5"})",    R"({"v":"abc"})", R"({"c":"0x10"})",
    };
    for (const char* text : refused) {
        qv::test::LogCapture log;
        EXPECT_FALSE(QVComPacket::initWithData(frameOfJSON(text))) << text;
        EXPECT_TRUE(log.contains("invalid top-level numeric field")) << text;
    }
    struct Accepted {
        const char* text;
        int64_t code;
        float version;
    };
    const Accepted accepted[] = {
        {R"({"c":"12"})", 12, 0},
        {R"({"c":"+12","v":0})", 12, 0},
        {R"({"c":12.0,"v":"1.0"})", 12, 1},
        {R"({"c":-9223372036854775808,"v":"2E0"})", INT64_MIN, 2},
        {R"({"v":"-0.5e1"})", 0, -5},
        {R"({})", 0, 0},
    };
    for (const auto& a : accepted) {
        auto packet = QVComPacket::initWithData(frameOfJSON(a.text));
        ASSERT_TRUE(packet) << a.text;
        EXPECT_EQ(packet->code(), a.code) << a.text;
        EXPECT_FLOAT_EQ(packet->version(), a.version) << a.text;
    }
    auto big = QVComPacket::initWithData(frameOfJSON(R"({"t":"9223372036854775807","i":"-7"})"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->cmd(), 9223372036854775807u);
    EXPECT_EQ(big->id_(), -7);
}

TEST(QVComPacket, FrameLengthLimitIsExact) {
    // A frame of exactly the limit passes the length check (its body of
    // 4,194,302 characters then fails as base64, being no multiple of 4);
    // one byte more is refused by length.
    auto frameOfSize = [](size_t size) {
        std::vector<uint8_t> frame(size, 'A');
        frame.end()[-2] = 0xDB;
        frame.end()[-1] = 0xBC;
        return frame;
    };
    {
        qv::test::LogCapture log;
        // The capture also sees the second before it: count, not absence.
        const size_t before = log.count("Wrong COM MSG length or delimiter");
        EXPECT_FALSE(QVComPacket::initWithData(frameOfSize(QVComPacket::kMaxFrameLength)));
        EXPECT_EQ(log.count("Wrong COM MSG length or delimiter"), before);
        EXPECT_TRUE(log.contains("Communication decode fail"));
    }
    {
        qv::test::LogCapture log;
        EXPECT_FALSE(QVComPacket::initWithData(frameOfSize(QVComPacket::kMaxFrameLength + 1)));
        EXPECT_TRUE(log.contains("Wrong COM MSG length or delimiter"));
    }
}

TEST(QVComPacket, EncodingLimits) {
    QVComPacket packet;
    // {"c":1,"m":"...","v":1.0} is 25 bytes of JSON around the message.
    const size_t around = json{{"v", 1.0}, {"c", 1}, {"m", ""}}.dump().size();
    packet.setMessage(std::string(QVComPacket::kMaxJSONLength - around, 'x'));
    ASSERT_EQ(packet.dic().dump().size(), QVComPacket::kMaxJSONLength);
    auto frame = packet.toData();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 4194302u);
    EXPECT_TRUE(QVComPacket::initWithData(*frame));

    packet.setMessage(std::string(QVComPacket::kMaxJSONLength - around + 1, 'x'));
    qv::test::LogCapture log;
    EXPECT_FALSE(packet.toData());
    EXPECT_TRUE(log.contains("Communication JSON exceeds the maximum wire size"));
}

TEST(QVComPacket, EncodingRefusesWhatCannotTravel) {
    const json bad[] = {
        json{{"v", 1.0}, {"t", -1}},
        json{{"c", 1.5}},
        json{{"d", {{"x", std::numeric_limits<double>::quiet_NaN()}}}},
        json{{"d", {{"x", std::numeric_limits<double>::infinity()}}}},
    };
    for (const auto& dic : bad) {
        QVComPacket packet;
        packet.dic() = dic;
        qv::test::LogCapture log;
        EXPECT_FALSE(packet.toData()) << dic.dump();
        EXPECT_TRUE(log.contains("Communication packet contains a value that cannot be encoded"));
    }
    QVComPacket invalidText;
    invalidText.setMessage(std::string("\xff\xfe"));
    qv::test::LogCapture log;
    EXPECT_FALSE(invalidText.toData());
    EXPECT_TRUE(log.contains("Communication encode failed"));
}

TEST(QVComPacket, TUNDataThatIsNotHexReadsAsNothing) {
    for (const char* text : {"0G", "ABC", "zz"}) {
        auto packet =
            QVComPacket::initWithData(frameOfJSON(std::string("{\"u\":\"") + text + "\"}"));
        ASSERT_TRUE(packet);
        qv::test::LogCapture log;
        EXPECT_FALSE(packet->TUNData()) << text;
        EXPECT_TRUE(log.contains("TUN data decode fail"));
    }
}

TEST(QVComPacket, DeepNestingIsHandledWithoutRecursion) {
    std::string text =
        "{\"d\":{\"x\":" + std::string(500000, '[') + std::string(500000, ']') + "}}";
    auto packet = QVComPacket::initWithData(frameOfJSON(text));
    EXPECT_TRUE(packet);
}
