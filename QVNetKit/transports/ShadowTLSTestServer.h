#pragma once
// A small ShadowTLS v3 server for tests, written from the protocol, not
// from the client under test (its HMAC chains are its own).
//
// Per connection, on loopback:
// - It reads the ClientHello and checks the tag in the last 4 session-id
//   bytes: HMAC-SHA-1(password, the ClientHello message with those bytes
//   zeroed). Either way the hello goes on to the cover server (a real TLS
//   1.3 server). With a wrong tag it only relays bytes both ways, as a
//   ShadowTLS server does for anyone who cannot prove the password.
// - With a valid tag it relays the handshake, keeping every record the
//   cover server sent, and marks the cover's encrypted records: their body
//   XORed with SHA-256(password || ServerRandom), led by a tag chained over
//   ServerRandom and the marked bodies.
// - The first client record that carries a valid data tag (chain over
//   ServerRandom and "C") ends the handshake: the cover connection is
//   dropped and the plain payloads go to the backend, whose answers return
//   as records tagged on the chain over ServerRandom and "S". A client tag
//   that does not match ends the connection.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SocketTestPeers.h"
#include "TLS13TestPeers.h"

namespace shadowtlstest {

using Bytes = std::vector<uint8_t>;

// A running HMAC-SHA-1 state keyed with the password.
class Chain {
public:
    explicit Chain(const std::string& key) {
        static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx_ = EVP_MAC_CTX_new(mac);
        char digest[] = "SHA1";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        static const uint8_t none = 0;
        EVP_MAC_init(ctx_, key.empty() ? &none : reinterpret_cast<const uint8_t*>(key.data()),
                     key.size(), params);
    }
    Chain(const Chain& other) : ctx_(EVP_MAC_CTX_dup(other.ctx_)) {}
    Chain& operator=(const Chain&) = delete;
    ~Chain() { EVP_MAC_CTX_free(ctx_); }

    Chain& feed(std::span<const uint8_t> bytes) {
        if (!bytes.empty()) EVP_MAC_update(ctx_, bytes.data(), bytes.size());
        return *this;
    }
    Chain& feed(const std::string& text) {
        return feed(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    // The first 4 bytes of the HMAC over everything fed and `extra`.
    std::array<uint8_t, 4> tag(std::span<const uint8_t> extra = {}) const {
        Chain copy(*this);
        copy.feed(extra);
        uint8_t out[EVP_MAX_MD_SIZE];
        size_t n = 0;
        EVP_MAC_final(copy.ctx_, out, &n, sizeof out);
        return {out[0], out[1], out[2], out[3]};
    }

private:
    EVP_MAC_CTX* ctx_ = nullptr;
};

inline Bytes recordHeader(uint8_t type, size_t length) {
    return {type, 0x03, 0x03, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

inline bool sendAll(int fd, std::span<const uint8_t> bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Takes the complete TLS records off the front of `buffer`.
inline std::vector<Bytes> takeRecords(Bytes& buffer) {
    std::vector<Bytes> records;
    size_t at = 0;
    while (buffer.size() - at >= 5) {
        const size_t length = size_t(buffer[at + 3]) << 8 | buffer[at + 4];
        if (buffer.size() - at < length + 5) break;
        records.emplace_back(buffer.begin() + static_cast<ptrdiff_t>(at),
                             buffer.begin() + static_cast<ptrdiff_t>(at + length + 5));
        at += length + 5;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(at));
    return records;
}

// Reads what is there (up to 256 KiB); false at the end of the stream.
inline bool readSome(int fd, Bytes& into) {
    uint8_t buffer[1 << 18];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.insert(into.end(), buffer, buffer + n);
    return true;
}

class ShadowTLSTestServer {
public:
    ShadowTLSTestServer(std::string password, uint16_t coverPort, uint16_t backendPort)
        : password_(std::move(password)), coverPort_(coverPort), backendPort_(backendPort) {
        server_ = std::make_unique<sockettest::TCPServer>([this](int fd) { serve(fd); });
    }
    ~ShadowTLSTestServer() { server_.reset(); }

    uint16_t port() const { return server_->port(); }
    // Flips a bit of the tag of the server's `index`-th data record (0 is
    // the first).
    void tamperServerRecord(int index) { tamperIndex_ = index; }

    int authenticated() const { return authenticated_; }
    int rejected() const { return rejected_; }
    int clientTagFailures() const { return clientTagFailures_; }
    // The client's data-phase records of type 21 (alerts), as received.
    std::vector<Bytes> clientAlerts() const {
        std::lock_guard lock(mutex_);
        return clientAlerts_;
    }
    // Each ClientHello record seen: its legacy record version and whether
    // its tag was right.
    struct Hello {
        uint16_t recordVersion;
        bool tagValid;
    };
    std::vector<Hello> hellos() const {
        std::lock_guard lock(mutex_);
        return hellos_;
    }
    // The cover server's handshake-phase records, before marking.
    std::vector<Bytes> coverRecords() const {
        std::lock_guard lock(mutex_);
        return coverRecords_;
    }

private:
    // The tag of a ClientHello record: where it sits in the record and
    // whether it is right.
    bool helloTagValid(const Bytes& record) const {
        // record header 5, message header 4, version 2, random 32, id length 1
        if (record.size() < 5 + 4 + 2 + 32 + 1 + 32 || record[0] != 0x16 || record[5] != 1 ||
            record[5 + 38] != 32)
            return false;
        Bytes message(record.begin() + 5, record.end());
        std::array<uint8_t, 4> tag;
        std::memcpy(tag.data(), message.data() + 67, 4);
        std::memset(message.data() + 67, 0, 4);
        uint8_t out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        HMAC(EVP_sha1(), password_.data(), static_cast<int>(password_.size()), message.data(),
             message.size(), out, &n);
        return std::memcmp(out, tag.data(), 4) == 0;
    }

    void noteHello(const Bytes& record) {
        std::lock_guard lock(mutex_);
        hellos_.push_back({uint16_t(record[1] << 8 | record[2]), helloTagValid(record)});
    }

    void relayPlain(int a, int b) {
        for (;;) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Bytes bytes;
                if (!readSome(p[i].fd, bytes) || !sendAll(p[1 - i].fd, bytes)) return;
            }
        }
    }

    void serve(int client) {
        Bytes fromClient;
        std::vector<Bytes> first;
        while (first.empty()) {
            if (!readSome(client, fromClient)) return;
            first = takeRecords(fromClient);
        }
        const int cover = sockettest::connectLoopback(coverPort_);
        if (cover < 0) return;
        const bool valid = helloTagValid(first.front());
        noteHello(first.front());
        for (auto& record : first) sendAll(cover, record);
        sendAll(cover, fromClient);
        fromClient.clear();
        if (!valid) {
            ++rejected_;
            relayPlain(client, cover);
            ::close(cover);
            return;
        }
        ++authenticated_;
        std::optional<std::array<uint8_t, 32>> serverRandom;
        std::optional<Bytes> rest = relayHandshake(client, cover, fromClient, serverRandom);
        ::close(cover);
        if (rest) dataPhase(client, *rest, *serverRandom);
    }

    // Relays the handshake until the client's first data record; answers the
    // client's bytes from that record on, or none when the connection ended.
    std::optional<Bytes> relayHandshake(int client, int cover, Bytes& fromClient,
                                        std::optional<std::array<uint8_t, 32>>& serverRandom) {
        Bytes fromCover;
        std::optional<Chain> auth;
        std::array<uint8_t, 32> key{};
        for (;;) {
            pollfd p[2] = {{client, POLLIN, 0}, {cover, POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0) return std::nullopt;
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!readSome(cover, fromCover)) return std::nullopt;
                for (auto& record : takeRecords(fromCover)) {
                    {
                        std::lock_guard lock(mutex_);
                        coverRecords_.push_back(record);
                    }
                    // The last ServerHello counts: a HelloRetryRequest comes
                    // before the real one.
                    if (record[0] == 0x16 && record.size() >= 5 + 38 && record[5] == 2) {
                        serverRandom.emplace();
                        std::memcpy(serverRandom->data(), record.data() + 11, 32);
                        Bytes keyInput(password_.begin(), password_.end());
                        keyInput.insert(keyInput.end(), serverRandom->begin(), serverRandom->end());
                        unsigned int n = 0;
                        EVP_Digest(keyInput.data(), keyInput.size(), key.data(), &n, EVP_sha256(),
                                   nullptr);
                        auth.emplace(password_);
                        auth->feed(*serverRandom);
                    }
                    if (record[0] == 0x17 && auth) {
                        Bytes body(record.begin() + 5, record.end());
                        for (size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % 32];
                        const auto tag = auth->tag(body);
                        auth->feed(body);
                        Bytes marked = recordHeader(0x17, body.size() + 4);
                        marked.insert(marked.end(), tag.begin(), tag.end());
                        marked.insert(marked.end(), body.begin(), body.end());
                        if (!sendAll(client, marked)) return std::nullopt;
                    } else if (!sendAll(client, record)) {
                        return std::nullopt;
                    }
                }
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!readSome(client, fromClient)) return std::nullopt;
                Bytes pending;
                pending.swap(fromClient);
                size_t at = 0;
                while (pending.size() - at >= 5) {
                    const size_t length = size_t(pending[at + 3]) << 8 | pending[at + 4];
                    if (pending.size() - at < length + 5) break;
                    std::span<const uint8_t> record(pending.data() + at, length + 5);
                    if (record[0] == 0x16 && record.size() > 5 && record[5] == 1)
                        noteHello(Bytes(record.begin(), record.end()));
                    if (serverRandom && record[0] == 0x17 && length >= 4) {
                        Chain c2s(password_);
                        c2s.feed(*serverRandom).feed("C");
                        const auto tag = c2s.tag(record.subspan(9));
                        if (std::memcmp(tag.data(), record.data() + 5, 4) == 0)
                            return Bytes(pending.begin() + static_cast<ptrdiff_t>(at),
                                         pending.end());
                    }
                    if (!sendAll(cover, record)) return std::nullopt;
                    at += length + 5;
                }
                fromClient.assign(pending.begin() + static_cast<ptrdiff_t>(at), pending.end());
            }
        }
    }

    void dataPhase(int client, Bytes fromClient, const std::array<uint8_t, 32>& serverRandom) {
        const int backend = sockettest::connectLoopback(backendPort_);
        if (backend < 0) return;
        Chain c2s(password_), s2c(password_);
        c2s.feed(serverRandom).feed("C");
        s2c.feed(serverRandom).feed("S");
        int sent = 0;
        bool first = true;
        for (;;) {
            if (!first) {
                pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
                if (::poll(p, 2, -1) <= 0) break;
                if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    Bytes answer;
                    if (!readSome(backend, answer)) break;
                    Bytes out;
                    for (size_t at = 0; at < answer.size(); at += 16384) {
                        std::span<const uint8_t> chunk(answer.data() + at,
                                                       std::min<size_t>(16384, answer.size() - at));
                        auto tag = s2c.tag(chunk);
                        s2c.feed(chunk).feed(tag);
                        if (sent++ == tamperIndex_) tag[0] ^= 0x01;
                        auto header = recordHeader(0x17, chunk.size() + 4);
                        out.insert(out.end(), header.begin(), header.end());
                        out.insert(out.end(), tag.begin(), tag.end());
                        out.insert(out.end(), chunk.begin(), chunk.end());
                    }
                    if (!sendAll(client, out)) break;
                }
                if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (!readSome(client, fromClient)) break;
            }
            first = false;
            bool end = false;
            for (auto& record : takeRecords(fromClient)) {
                if (record[0] == 0x15) {
                    std::lock_guard lock(mutex_);
                    clientAlerts_.push_back(record);
                    end = true;
                    break;
                }
                std::span<const uint8_t> whole(record);
                if (record[0] != 0x17 || whole.size() < 9 ||
                    c2s.tag(whole.subspan(9)) !=
                        std::array<uint8_t, 4>{record[5], record[6], record[7], record[8]}) {
                    ++clientTagFailures_;
                    end = true;
                    break;
                }
                c2s.feed(whole.subspan(9)).feed(whole.subspan(5, 4));
                if (!sendAll(backend, whole.subspan(9))) {
                    end = true;
                    break;
                }
            }
            if (end) break;
        }
        ::close(backend);
    }

    const std::string password_;
    const uint16_t coverPort_, backendPort_;
    std::atomic<int> tamperIndex_{-1};
    std::atomic<int> authenticated_{0}, rejected_{0}, clientTagFailures_{0};
    mutable std::mutex mutex_;
    std::vector<Bytes> clientAlerts_;
    std::vector<Bytes> coverRecords_;
    std::vector<Hello> hellos_;
    std::unique_ptr<sockettest::TCPServer> server_;
};

// The cover site: nginx speaking TLS 1.3 only.
using CoverNginx = tls13test::Nginx;

}  // namespace shadowtlstest
