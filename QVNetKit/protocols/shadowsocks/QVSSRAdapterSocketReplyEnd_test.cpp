// How the classic Shadowsocks leg ends when its server's stream ends: on a
// chunk boundary (also before any byte, or right after the salt) it is an
// orderly end; anywhere inside the AEAD framing (in the salt, the sealed
// length, the payload or its tag) the reply was truncated and the leg fails
// with an error, so the tunnel resets its client instead of passing on a FIN.
// A server of the test's own on loopback sends a sealed reply cut where the
// case says, then ends its stream, over a real transport, with and without
// half-close.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVSSRAdapterSocket.h"
#include "ss_aead.h"
#include "ss_reply_end_test_support.h"

namespace {

using replyendtest::Bytes;
using replyendtest::pattern;

constexpr const char* kMethod = "aes-256-gcm";
constexpr const char* kPassword = "reply-end-secret";
constexpr size_t kSalt = 32;
constexpr size_t kLengthBlock = 2 + 16;
constexpr size_t kFirst = 1000, kSecond = 500;

// The server's reply: salt, a chunk of kFirst bytes, a chunk of kSecond.
Bytes sealedReply() {
    auto cipher = aead_cipher_for_name(kPassword, kMethod);
    aead_ctx seal;
    aead_ctx_init(cipher.get(), &seal, 1);
    Bytes wire;
    for (const Bytes& plain : {pattern(kFirst, 1), pattern(kSecond, 2)}) {
        const size_t at = wire.size();
        wire.resize(at + aead_chunk_sealed_size(&seal, plain.size()));
        size_t n = 0;
        EXPECT_EQ(aead_chunk_seal(&seal, plain.data(), plain.size(), wire.data() + at, &n), 0);
        wire.resize(at + n);
    }
    aead_ctx_release(&seal);
    return wire;
}

// Reads the request, sends the first `keep` bytes of `reply`, ends its
// stream, then waits for the leg to close.
void serve(int fd, const Bytes& reply, size_t keep = SIZE_MAX) {
    replyendtest::serveCutReply(fd, 0, [&reply](const Bytes&) { return reply; }, keep);
}

struct Case {
    const char* name;
    size_t keep;       // bytes of the reply the server sends
    bool cut;          // whether that stops inside the framing
    size_t delivered;  // payload bytes the leg hands up before it ends
};

}  // namespace

TEST(SSAdapterReplyEnd, AStreamCutInsideAChunkFailsTheLegAndOneOnABoundaryEndsIt) {
    const Bytes reply = sealedReply();
    const size_t firstChunk = kSalt + kLengthBlock + kFirst + 16;
    ASSERT_EQ(reply.size(), firstChunk + kLengthBlock + kSecond + 16);
    const Case cases[] = {
        {"nothing", 0, false, 0},
        {"inside the salt", 10, true, 0},
        {"the salt alone", kSalt, false, 0},
        {"inside the first length block", kSalt + 7, true, 0},
        {"length read, payload cut", kSalt + kLengthBlock + 300, true, 0},
        {"the first chunk", firstChunk, false, kFirst},
        {"inside the second length block", firstChunk + 17, true, kFirst},
        {"second payload cut", firstChunk + kLengthBlock + 100, true, kFirst},
        {"inside the second tag", reply.size() - 5, true, kFirst},
        {"both chunks", reply.size(), false, kFirst + kSecond},
    };
    for (bool halfClose : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (halfClose ? ", half-close" : ", no half-close"));
            sockettest::TCPServer server([&](int fd) { serve(fd, reply, c.keep); });
            auto adapter = QVSSRAdapterSocket::initHost("127.0.0.1", server.port(), kMethod,
                                                        kPassword, "", "", "", "", false, nullptr);
            if (halfClose) adapter->enableHalfClose();
            replyendtest::expectLegEnd(adapter, {c.cut, c.delivered, halfClose,
                                                 QVSSRAdapterSocketErrorDomain,
                                                 QVSSRAdapterSocketReplyCutError});
        }
    }
}

// A chunk that does not open ends the leg with an error too, not as an
// orderly close, even though the leg closes its transport gracefully.
TEST(SSAdapterReplyEnd, AChunkThatDoesNotOpenFailsTheLeg) {
    Bytes reply = sealedReply();
    reply[kSalt + kLengthBlock + 10] ^= 1;
    sockettest::TCPServer server([&reply](int fd) { serve(fd, reply); });
    auto adapter = QVSSRAdapterSocket::initHost("127.0.0.1", server.port(), kMethod, kPassword, "",
                                                "", "", "", false, nullptr);
    adapter->enableHalfClose();
    auto owner = std::make_shared<replyendtest::Owner>();
    owner->open(adapter, adaptertest::sessionTo("127.0.0.1", 80));
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->received().size(), 0u);
    EXPECT_EQ(owner->ends, 0);
    ASSERT_TRUE(owner->error());
    EXPECT_EQ(owner->error()->domain, QVSSRAdapterSocketErrorDomain);
    EXPECT_EQ(owner->error()->code, QVSSRAdapterSocketReplyUnreadableError);
}
