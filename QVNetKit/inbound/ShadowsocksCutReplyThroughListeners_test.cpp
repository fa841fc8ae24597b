// A Shadowsocks server whose stream ends inside an AEAD chunk sent a
// truncated reply: the client of a local listener gets a reset, never an
// end of stream it could take for the whole reply. One that ends on a chunk
// boundary ends cleanly, every byte first. The server is the test's own on
// loopback: it seals a reply with the cipher layer, sends it cut where the
// case says, and ends its stream (a FIN, not a reset, so only the framing
// tells the two apart).

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ListenerPeersFixture.h"
#include "QVPolicyTransferOptions.h"
#include "QVSSRAdapterFactory.h"
#include "ss_aead.h"

namespace {

using listenertest::Listener;

constexpr const char* kMethod = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "cut-reply-secret";
constexpr size_t kChunks = 8;
constexpr size_t kChunk = 16383;

// The whole plain reply and its sealed stream: salt, then kChunks chunks.
const std::string& plainReply() {
    static const std::string plain = listenertest::pattern(kChunks * kChunk, 3);
    return plain;
}

std::string sealedReply() {
    auto cipher = aead_cipher_for_name(kPassword, kMethod);
    aead_ctx seal;
    aead_ctx_init(cipher.get(), &seal, 1);
    std::string wire;
    const std::string& plain = plainReply();
    for (size_t at = 0; at < plain.size(); at += kChunk) {
        const size_t n = std::min(kChunk, plain.size() - at);
        std::vector<uint8_t> sealed(aead_chunk_sealed_size(&seal, n));
        size_t length = 0;
        EXPECT_EQ(aead_chunk_seal(&seal, reinterpret_cast<const uint8_t*>(plain.data() + at), n,
                                  sealed.data(), &length),
                  0);
        wire.append(reinterpret_cast<const char*>(sealed.data()), length);
    }
    aead_ctx_release(&seal);
    return wire;
}

// Takes the client's request, answers the n-th request with the n-th reply, ends its stream and
// reads until the leg closes, so the end it sends stays a FIN.
class CutServer {
public:
    explicit CutServer(std::vector<std::string> replies)
        : replies_(std::move(replies)), server_([this](int fd) { serve(fd); }) {}
    uint16_t port() const { return server_.port(); }

private:
    void serve(int fd) {
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        char request[4096];
        // The policy's reachability probe connects without a request.
        if (::recv(fd, request, sizeof request, 0) <= 0) return;
        const size_t index = next_++;
        if (index >= replies_.size()) return;
        if (!relaytest::sendAll(fd, replies_[index])) return;
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, request, sizeof request, 0) > 0) {
        }
    }

    const std::vector<std::string> replies_;
    std::atomic<size_t> next_{0};
    sockettest::TCPServer server_;
};

struct ReadEnd {
    std::string bytes;
    ssize_t last = 0;  // 0: end of stream; -1: an error, in `error`
    int error = 0;
};

ReadEnd readUntilEnd(int fd) {
    ReadEnd end;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            end.last = n;
            end.error = n < 0 ? errno : 0;
            return end;
        }
        end.bytes.append(chunk, size_t(n));
    }
}

class ShadowsocksCutReplyTest : public listenertest::ListenerTest,
                                public ::testing::WithParamInterface<Listener> {
protected:
    // Starts the listener with its connections going to the Shadowsocks
    // server at `port`.
    void useServer(uint16_t port) {
        startListener(GetParam(), QVSSRAdapterFactory::initHost("127.0.0.1", port, kMethod,
                                                                kPassword, "", "", "", "", {}));
    }
};

TEST_P(ShadowsocksCutReplyTest, AReplyCutInsideAChunkResetsTheClient) {
    const std::string wire = sealedReply();
    // The last chunk: sealed length (18 bytes), payload and its 16-byte tag.
    const size_t lastChunk = 18 + kChunk + 16;
    struct Cut {
        const char* where;
        size_t keep;
    };
    const Cut cuts[] = {
        {"inside the last payload", wire.size() - lastChunk / 2},
        {"inside the last length block", wire.size() - lastChunk + 9},
        {"inside the last tag", wire.size() - 3},
    };
    std::vector<std::string> replies;
    for (const Cut& cut : cuts) replies.push_back(wire.substr(0, cut.keep));
    CutServer peer(replies);
    ASSERT_NO_FATAL_FAILURE(useServer(peer.port()));
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.where);
        // The tunnel names 127.0.0.1:9; the server never dials it.
        const int fd = openThrough(9);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(relaytest::sendAll(fd, "hello"));
        const ReadEnd end = readUntilEnd(fd);
        ::close(fd);
        EXPECT_EQ(end.last, -1) << "the cut reply ended as a clean end of stream after "
                                << end.bytes.size() << " bytes";
        EXPECT_EQ(end.error, ECONNRESET) << std::strerror(end.error);
        EXPECT_LT(end.bytes.size(), plainReply().size());
        EXPECT_TRUE(end.bytes == plainReply().substr(0, end.bytes.size()))
            << "the bytes before the reset are not the reply's";
    }
}

TEST_P(ShadowsocksCutReplyTest, AReplyEndingOnAChunkBoundaryEndsCleanlyAfterEveryByte) {
    CutServer peer({sealedReply()});
    ASSERT_NO_FATAL_FAILURE(useServer(peer.port()));
    const int fd = openThrough(9);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(relaytest::sendAll(fd, "hello"));
    const ReadEnd end = readUntilEnd(fd);
    ::close(fd);
    EXPECT_EQ(end.last, 0) << std::strerror(end.error);
    EXPECT_EQ(end.bytes.size(), plainReply().size());
    EXPECT_TRUE(end.bytes == plainReply());
}

INSTANTIATE_TEST_SUITE_P(Listeners, ShadowsocksCutReplyTest,
                         ::testing::Values(Listener::SOCKS5, Listener::HTTP),
                         [](const ::testing::TestParamInfo<Listener>& info) {
                             return std::string(info.param == Listener::SOCKS5 ? "SOCKS5" : "HTTP");
                         });

}  // namespace
