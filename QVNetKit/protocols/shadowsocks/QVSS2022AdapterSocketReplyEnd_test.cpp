// How the Shadowsocks 2022 leg ends when its server's stream ends: on a chunk
// boundary (also before any byte, or right after a response header that
// announces no first payload) it is an orderly end; anywhere inside the
// framing (in the salt, the sealed response header, a sealed length, a
// payload or its tag, or before the first payload the header announced) the
// reply was truncated and the leg fails with an error, so the tunnel resets
// its client instead of passing on a FIN. A server of the test's own on
// loopback reads the request's salt, seals a reply that answers it, sends it
// cut where the case says and ends its stream; the leg runs over a real
// transport, with half-close asked for and without.

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "QVSS2022AdapterSocket.h"
#include "QVUtils.h"
#include "ss_reply_end_test_support.h"

namespace {

using replyendtest::Bytes;
using replyendtest::pattern;

constexpr const char* kMethod = "2022-blake3-aes-256-gcm";
constexpr size_t kSalt = 32;
constexpr size_t kTag = 16;
constexpr size_t kHeader = 1 + 8 + kSalt + 2 + kTag;
constexpr size_t kLengthBlock = 2 + kTag;
constexpr size_t kFirst = 1000, kSecond = 500;

std::string password() {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x51 + i * 5);
    return QVUtils::base64EncodeData(key);
}

// The server's reply to a request with `requestSalt`: salt, sealed response
// header, then either a first payload of kFirst bytes announced by the header
// and a chunk of kSecond (withFirst), or a header announcing no first payload
// and one chunk of kSecond; with one bit flipped at `broken` if given.
Bytes sealedReply(const Bytes& requestSalt, bool withFirst,
                  std::optional<size_t> broken = std::nullopt) {
    auto method = QVSS2022Method::methodWithName(kMethod);
    auto keys = QVSS2022KeySet::keySetWithPassword(password(), method);
    const Bytes salt = pattern(kSalt, 9);
    ss2022test::Direction out(*method, method, keys->userKey(), salt, true);
    Bytes header(1 + 8 + kSalt + 2);
    header[0] = 1;
    ss2022test::putU64(&header[1], uint64_t(::time(nullptr)));
    std::copy(requestSalt.begin(), requestSalt.end(), header.begin() + 9);
    const size_t first = withFirst ? kFirst : 0;
    header[9 + kSalt] = uint8_t(first >> 8);
    header[10 + kSalt] = uint8_t(first);
    Bytes wire = salt;
    auto append = [&wire](const Bytes& b) { wire.insert(wire.end(), b.begin(), b.end()); };
    append(out.seal(header));
    if (withFirst) append(out.seal(pattern(kFirst, 1)));
    append(out.seal(Bytes{uint8_t(kSecond >> 8), uint8_t(kSecond)}));
    append(out.seal(pattern(kSecond, 2)));
    if (broken && *broken < wire.size()) wire[*broken] ^= 1;
    return wire;
}

// Reads the request's salt, sends the first `keep` bytes of the reply that
// answers it, ends its stream, then waits for the leg to close.
void serve(int fd, bool withFirst, size_t keep, std::optional<size_t> broken = std::nullopt) {
    replyendtest::serveCutReply(
        fd, kSalt,
        [&](const Bytes& requestSalt) { return sealedReply(requestSalt, withFirst, broken); },
        keep);
}

struct Case {
    const char* name;
    bool withFirst;    // which reply (see sealedReply)
    size_t keep;       // bytes of it the server sends
    bool cut;          // whether that stops inside the framing
    size_t delivered;  // payload bytes the leg hands up before it ends
};

}  // namespace

TEST(SS2022AdapterReplyEnd, AStreamCutInsideTheFramingFailsTheLegAndOneOnABoundaryEndsIt) {
    const size_t headed = kSalt + kHeader;
    const size_t firstChunk = headed + kFirst + kTag;
    const size_t whole = firstChunk + kLengthBlock + kSecond + kTag;
    const size_t wholeWithout = headed + kLengthBlock + kSecond + kTag;
    ASSERT_EQ(sealedReply(Bytes(kSalt), true).size(), whole);
    ASSERT_EQ(sealedReply(Bytes(kSalt), false).size(), wholeWithout);
    const Case cases[] = {
        {"nothing", true, 0, false, 0},
        {"inside the salt", true, 10, true, 0},
        {"the salt alone", true, kSalt, true, 0},
        {"inside the response header", true, kSalt + 20, true, 0},
        {"inside the response header's tag", true, headed - 3, true, 0},
        {"the header alone, a first payload announced", true, headed, true, 0},
        {"inside the first payload", true, headed + 300, true, 0},
        {"inside the first payload's tag", true, firstChunk - 1, true, 0},
        {"header and first payload", true, firstChunk, false, kFirst},
        {"inside the next length", true, firstChunk + 7, true, kFirst},
        {"inside the next length's tag", true, firstChunk + kLengthBlock - 1, true, kFirst},
        {"length read, payload cut", true, firstChunk + kLengthBlock + 100, true, kFirst},
        {"inside the last tag", true, whole - 5, true, kFirst},
        {"the whole reply", true, whole, false, kFirst + kSecond},
        {"the header alone, no first payload", false, headed, false, 0},
        {"inside the length after a bare header", false, headed + 1, true, 0},
        {"the whole reply after a bare header", false, wholeWithout, false, kSecond},
    };
    for (bool halfClose : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (halfClose ? ", half-close" : ", no half-close"));
            sockettest::TCPServer server([&c](int fd) { serve(fd, c.withFirst, c.keep); });
            auto adapter = QVSS2022AdapterSocket::initHost("127.0.0.1", server.port(), kMethod,
                                                           password(), false, nullptr);
            if (halfClose) adapter->enableHalfClose();
            replyendtest::expectLegEnd(adapter, {c.cut, c.delivered, std::nullopt,
                                                 QVSS2022AdapterSocketErrorDomain,
                                                 QVSS2022AdapterSocketReplyCutError});
        }
    }
}

// A sealed unit that does not open ends the leg with an error too, not as an
// orderly close, even though the leg closes its transport itself.
TEST(SS2022AdapterReplyEnd, AUnitThatDoesNotOpenFailsTheLeg) {
    const size_t headed = kSalt + kHeader;
    const size_t firstChunk = headed + kFirst + kTag;
    struct Broken {
        const char* name;
        size_t at;
        size_t delivered;
    } cases[] = {
        {"the response header", kSalt + 4, 0},
        {"the first payload's tag", firstChunk - 2, 0},
        {"the next length", firstChunk + 1, kFirst},
        {"the last payload", firstChunk + kLengthBlock + 10, kFirst},
    };
    for (const Broken& b : cases) {
        SCOPED_TRACE(b.name);
        sockettest::TCPServer server([&b](int fd) { serve(fd, true, SIZE_MAX, b.at); });
        auto adapter = QVSS2022AdapterSocket::initHost("127.0.0.1", server.port(), kMethod,
                                                       password(), false, nullptr);
        adapter->enableHalfClose();
        auto owner = std::make_shared<replyendtest::Owner>();
        owner->open(adapter, adaptertest::sessionTo("127.0.0.1", 80));
        ASSERT_TRUE(owner->waitClosed());
        EXPECT_EQ(owner->ends, 0);
        // Nothing of the unit that did not open is handed up.
        EXPECT_LE(owner->received().size(), b.delivered);
        ASSERT_TRUE(owner->error());
        EXPECT_EQ(owner->error()->domain, QVSS2022AdapterSocketErrorDomain);
        EXPECT_EQ(owner->error()->code, QVSS2022AdapterSocketReplyUnreadableError);
        adapter->forceDisconnect();
    }
}

// A response header that does not answer this request (another request's
// salt) ends the leg with an error as well.
TEST(SS2022AdapterReplyEnd, AHeaderAnsweringAnotherRequestFailsTheLeg) {
    sockettest::TCPServer server([](int fd) {
        replyendtest::serveCutReply(fd, kSalt,
                                    [](const Bytes&) { return sealedReply(pattern(kSalt, 77), true); });
    });
    auto adapter = QVSS2022AdapterSocket::initHost("127.0.0.1", server.port(), kMethod, password(),
                                                   false, nullptr);
    auto owner = std::make_shared<replyendtest::Owner>();
    owner->open(adapter, adaptertest::sessionTo("127.0.0.1", 80));
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->received().size(), 0u);
    ASSERT_TRUE(owner->error());
    EXPECT_EQ(owner->error()->domain, QVSS2022AdapterSocketErrorDomain);
    EXPECT_EQ(owner->error()->code, QVSS2022AdapterSocketReplyUnreadableError);
}
