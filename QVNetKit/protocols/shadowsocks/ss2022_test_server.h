#pragma once
// A small Shadowsocks 2022 server of the tests' own, written from the wire
// format with the family's sealing primitives (themselves checked against
// published vectors): no Debian package has one. Over TCP it opens the
// request header, checks its type and time, and echoes the stream back in
// chunks behind a response header that can be made to lie (clock skew, a
// replayed earlier response); over UDP it echoes every datagram's payload
// from the address the client named. Single-key policies only: identity
// headers are checked byte for byte elsewhere.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "QVSS2022Crypto.h"
#include "SocketTestPeers.h"
#include "ss_address.h"

namespace ss2022test {

using Bytes = std::vector<uint8_t>;

inline void putU64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

inline Bytes random(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(std::rand());
    return b;
}

// One sealing or opening direction with its counter nonce.
class Direction {
public:
    Direction(const QVSS2022Method& method, std::shared_ptr<const QVSS2022Method> m,
              const Bytes& userKey, const Bytes& salt, bool seal) {
        auto k = QVSS2022Crypto::sessionSubkeyWithKey(userKey, salt);
        k->resize(method.keyLength());
        ctx_ = std::make_unique<QVSS2022AEADContext>(*k, std::move(m), seal);
    }
    Bytes seal(const Bytes& plain) {
        auto out = ctx_->sealPlaintext(plain, nonce_);
        QVSS2022Crypto::incrementNonce(nonce_);
        return *out;
    }
    std::optional<Bytes> open(const Bytes& sealed) {
        auto out = ctx_->openCiphertext(sealed, nonce_);
        if (out) QVSS2022Crypto::incrementNonce(nonce_);
        return out;
    }

private:
    std::unique_ptr<QVSS2022AEADContext> ctx_;
    Bytes nonce_ = Bytes(12, 0);
};

inline bool receiveExactly(int fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}
inline std::optional<Bytes> receive(int fd, size_t n) {
    Bytes b(n);
    if (!receiveExactly(fd, b.data(), n)) return std::nullopt;
    return b;
}
inline bool sendAll(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += size_t(w);
    }
    return true;
}

class Server {
public:
    // What the response header says.
    std::atomic<int64_t> clockSkew{0};
    std::atomic<bool> replayFirstResponse{false};
    std::atomic<int> requests{0};

    Server(const std::string& methodName, const std::string& password)
        : method_(QVSS2022Method::methodWithName(methodName)),
          keys_(QVSS2022KeySet::keySetWithPassword(password, method_)),
          tcp_([this](int fd) { serve(fd); }) {
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(tcp_.port());
        udpReady_ = ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        udpThread_ = std::thread([this] { serveUDP(); });
    }
    ~Server() {
        stop_ = true;
        udpThread_.join();
        ::close(udp_);
    }
    uint16_t port() const { return tcp_.port(); }
    bool ready() const { return method_ && keys_ && udpReady_; }
    const QVSS2022KeySet& keys() const { return *keys_; }
    const std::shared_ptr<const QVSS2022Method>& method() const { return method_; }

    // ---- The pieces, for tests that play the server by hand ----------------
    // The response header's plain text.
    Bytes responseHeader(const Bytes& requestSalt, uint16_t firstLength) const {
        Bytes h(1 + 8 + requestSalt.size() + 2);
        h[0] = 1;
        putU64(&h[1], uint64_t(::time(nullptr) + clockSkew.load()));
        std::memcpy(&h[9], requestSalt.data(), requestSalt.size());
        h[9 + requestSalt.size()] = uint8_t(firstLength >> 8);
        h[10 + requestSalt.size()] = uint8_t(firstLength);
        return h;
    }
    // A reply datagram from the server session `serverID`.
    Bytes udpReply(const Bytes& serverID, uint64_t packetID, const Bytes& clientID,
                   const Bytes& address, const Bytes& payload, int64_t skew = 0) const {
        Bytes body(1 + 8 + 8 + 2);
        body[0] = 1;
        putU64(&body[1], uint64_t(::time(nullptr) + skew));
        std::memcpy(&body[9], clientID.data(), 8);
        body.insert(body.end(), address.begin(), address.end());
        body.insert(body.end(), payload.begin(), payload.end());
        if (method_->isChacha20Poly1305()) {
            Bytes plain = serverID;
            plain.resize(16);
            putU64(&plain[8], packetID);
            plain.insert(plain.end(), body.begin(), body.end());
            Bytes nonce = random(24);
            auto sealed = QVSS2022Crypto::xchachaEncryptPlaintext(plain, keys_->userKey(), nonce);
            nonce.insert(nonce.end(), sealed->begin(), sealed->end());
            return nonce;
        }
        Bytes header = serverID;
        header.resize(16);
        putU64(&header[8], packetID);
        auto subkey = QVSS2022Crypto::sessionSubkeyWithKey(keys_->userKey(), serverID);
        subkey->resize(method_->keyLength());
        auto sealed = QVSS2022Crypto::aeadEncryptPlaintext(
            body, *subkey, std::span(header).subspan(4, 12), *method_);
        Bytes out = *QVSS2022Crypto::encryptSeparateHeader(header, *keys_);
        out.insert(out.end(), sealed->begin(), sealed->end());
        return out;
    }
    // The client's datagram opened: its session id, packet id and body.
    struct Request {
        Bytes clientID;
        uint64_t packetID = 0;
        Bytes body;
    };
    std::optional<Request> openRequest(const Bytes& packet) const {
        Request r;
        if (method_->isChacha20Poly1305()) {
            if (packet.size() < 24 + 16) return std::nullopt;
            auto plain = QVSS2022Crypto::xchachaDecryptCiphertext(
                std::span(packet).subspan(24), keys_->userKey(), std::span(packet).subspan(0, 24));
            if (!plain || plain->size() < 16) return std::nullopt;
            r.clientID.assign(plain->begin(), plain->begin() + 8);
            r.packetID = QVSS2022Crypto::readUInt64BE(&(*plain)[8]);
            r.body.assign(plain->begin() + 16, plain->end());
            return r;
        }
        if (packet.size() < 32) return std::nullopt;
        auto header =
            QVSS2022Crypto::decryptSeparateHeader(std::span(packet).subspan(0, 16), *keys_);
        if (!header) return std::nullopt;
        r.clientID.assign(header->begin(), header->begin() + 8);
        r.packetID = QVSS2022Crypto::readUInt64BE(header->data() + 8);
        auto subkey = QVSS2022Crypto::sessionSubkeyWithKey(keys_->userKey(), r.clientID);
        subkey->resize(method_->keyLength());
        auto body = QVSS2022Crypto::aeadDecryptCiphertext(
            std::span(packet).subspan(16), *subkey, std::span(*header).subspan(4, 12), *method_);
        if (!body) return std::nullopt;
        r.body = std::move(*body);
        return r;
    }

private:
    void serve(int fd) {
        const size_t saltLength = method_->saltLength();
        auto salt = receive(fd, saltLength);
        if (!salt) return;
        Direction in(*method_, method_, keys_->userKey(), *salt, false);
        auto fixedSealed = receive(fd, 11 + 16);
        if (!fixedSealed) return;
        auto fixed = in.open(*fixedSealed);
        if (!fixed || (*fixed)[0] != 0) return;
        const uint64_t ts = QVSS2022Crypto::readUInt64BE(&(*fixed)[1]);
        if (ts + 30 < uint64_t(::time(nullptr)) || ts > uint64_t(::time(nullptr)) + 30) return;
        const size_t variableLength = QVSS2022Crypto::readUInt16BE(&(*fixed)[9]);
        auto variableSealed = receive(fd, variableLength + 16);
        if (!variableSealed) return;
        auto variable = in.open(*variableSealed);
        if (!variable) return;
        size_t offset = 0;
        std::string host;
        int64_t port = 0;
        if (ss_read_address(*variable, offset, host, port) != SSAddressRead::Ok) return;
        const size_t padding = QVSS2022Crypto::readUInt16BE(&(*variable)[offset]);
        const Bytes first(variable->begin() + ptrdiff_t(offset + 2 + padding), variable->end());
        ++requests;

        Bytes response;
        const bool replay = replayFirstResponse.load();
        {
            std::lock_guard lock(mutex_);
            if (replay && !firstResponse_.empty()) response = firstResponse_;
        }
        Bytes serverSalt = random(saltLength);
        Direction out(*method_, method_, keys_->userKey(), serverSalt, true);
        if (response.empty()) {
            response = serverSalt;
            Bytes header = out.seal(responseHeader(*salt, uint16_t(first.size())));
            response.insert(response.end(), header.begin(), header.end());
            if (!first.empty()) {
                Bytes sealed = out.seal(first);
                response.insert(response.end(), sealed.begin(), sealed.end());
            }
            std::lock_guard lock(mutex_);
            if (firstResponse_.empty()) firstResponse_ = response;
        }
        if (!sendAll(fd, response) || replay) return;
        for (;;) {
            auto lengthSealed = receive(fd, 2 + 16);
            if (!lengthSealed) return;
            auto length = in.open(*lengthSealed);
            if (!length) return;
            const size_t m = QVSS2022Crypto::readUInt16BE(length->data());
            auto dataSealed = receive(fd, m + 16);
            if (!dataSealed) return;
            auto data = in.open(*dataSealed);
            if (!data) return;
            Bytes chunk = out.seal(Bytes{uint8_t(m >> 8), uint8_t(m)});
            Bytes sealed = out.seal(*data);
            chunk.insert(chunk.end(), sealed.begin(), sealed.end());
            if (!sendAll(fd, chunk)) return;
        }
    }

    void serveUDP() {
        Bytes buffer(65536);
        const Bytes serverID = random(8);
        uint64_t packetID = 0;
        while (!stop_) {
            pollfd p{udp_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = ::recvfrom(udp_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) continue;
            auto request = openRequest(Bytes(buffer.begin(), buffer.begin() + n));
            if (!request || request->body.size() < 11 || request->body[0] != 0) continue;
            const size_t padding = QVSS2022Crypto::readUInt16BE(&request->body[9]);
            size_t offset = 11 + padding, start = offset;
            std::string host;
            int64_t port = 0;
            if (ss_read_address(request->body, offset, host, port) != SSAddressRead::Ok) continue;
            const Bytes address(request->body.begin() + ptrdiff_t(start),
                                request->body.begin() + ptrdiff_t(offset));
            const Bytes payload(request->body.begin() + ptrdiff_t(offset), request->body.end());
            Bytes reply = udpReply(serverID, packetID++, request->clientID, address, payload);
            ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     fromLength);
        }
    }

    std::shared_ptr<const QVSS2022Method> method_;
    std::shared_ptr<const QVSS2022KeySet> keys_;
    sockettest::TCPServer tcp_;
    int udp_ = -1;
    bool udpReady_ = false;
    std::atomic<bool> stop_{false};
    std::thread udpThread_;
    std::mutex mutex_;
    Bytes firstResponse_;
};

}  // namespace ss2022test
