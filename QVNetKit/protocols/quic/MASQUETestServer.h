#pragma once
// A small MASQUE proxy of our own on loopback, for tests: no packaged server
// speaks CONNECT or connect-udp over HTTP/3. It runs ngtcp2's server API with
// GnuTLS and writes its HTTP/3 frames by hand (QPACK without a dynamic table
// through QVQPACKEncoder):
// - its control stream carries SETTINGS with ENABLE_CONNECT_PROTOCOL and
//   H3_DATAGRAM;
// - a CONNECT (RFC 9114, section 4.4) opens a TCP connection to the
//   authority's port on the loopback address and relays DATA frames both
//   ways, a FIN each way;
// - an extended CONNECT with ":protocol" connect-udp (RFC 9298) opens a UDP
//   socket to the path's target port on the loopback address and relays
//   HTTP datagrams (quarter stream ID, context ID 0) both ways.
// Switches answer with another status, add a forbidden field, send a head
// whose QPACK integer overflows, or close the control stream. It counts
// connections and request streams, keeps the first bytes of the client's
// unidirectional streams and the prefixes of received datagrams.
//
// Header only: it belongs in test binaries. One thread polls every socket;
// the test's thread flips switches and reads counts and captures.

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QUICTestPeers.h"
#include "QVQPACKEncoder.h"
#include "SocketTestPeers.h"

namespace masquetest {

using quictest::bindLoopbackUDP;
using quictest::boundPort;
using quictest::loopbackAddress;

class MASQUETestServer {
public:
    enum class Head { normal, forbiddenField, malformedVarint };

    // HTTP/3 error codes.
    static constexpr uint64_t kH3NoError = 0x100;
    static constexpr uint64_t kH3ClosedCriticalStream = 0x104;
    static constexpr uint64_t kH3RequestCancelled = 0x10c;
    static constexpr uint64_t kH3ConnectError = 0x10f;

    explicit MASQUETestServer(const sockettest::TestPKI& pki) {
        fd_ = bindLoopbackUDP(false);
        if (fd_ < 0) return;
        port_ = boundPort(fd_);
        localLength_ = sizeof local_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &localLength_);
        if (gnutls_certificate_allocate_credentials(&credentials_) != 0 ||
            gnutls_certificate_set_x509_key_file(credentials_, pki.serverChain.c_str(),
                                                 pki.serverKey.c_str(), GNUTLS_X509_FMT_PEM) != 0)
            return;
        ready_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~MASQUETestServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        connections_.clear();
        if (credentials_) gnutls_certificate_free_credentials(credentials_);
        if (fd_ >= 0) ::close(fd_);
    }
    MASQUETestServer(const MASQUETestServer&) = delete;
    MASQUETestServer& operator=(const MASQUETestServer&) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }

    // The status of every following response head (200 by default).
    void setStatus(int status) { status_ = status; }
    void setHead(Head head) { head_ = head; }
    // Instead of a response head, `bytes` in all of a frame of an unknown
    // type that announces 1 MiB and never ends (0: off).
    void setEndlessPrelude(size_t bytes) { prelude_ = bytes; }
    // A DATA frame with this text right behind every accepted head.
    void setGreeting(std::string text) {
        std::lock_guard lock(mutex_);
        greeting_ = std::move(text);
    }
    // The next connection's control stream is ended after its SETTINGS, and
    // the connection is then closed with H3_CLOSED_CRITICAL_STREAM.
    void closeControlStream(bool close) { closeControl_ = close; }
    // Every live connection is closed with this HTTP/3 error code, once.
    void closeConnections(uint64_t code) {
        closeCode_ = code;
        closeAll_ = true;
    }
    // Connections the server still keeps (closed ones go when swept).
    int liveConnections() const { return live_.load(); }

    int connections() const { return handshakes_.load(); }
    int requestStreams() const { return requestStreams_.load(); }
    int udpSessionsOpened() const { return udpOpened_.load(); }
    int udpSessionsClosed() const { return udpClosed_.load(); }
    int tcpTunnelsClosed() const { return tcpClosed_.load(); }
    // The first bytes (at most 64) of every client unidirectional stream.
    std::vector<std::vector<uint8_t>> clientUniStreams() const {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [key, bytes] : uni_) out.push_back(bytes);
        return out;
    }
    // The decoded request heads, in arrival order (at most 1024 kept).
    std::vector<QVQPACKEncoder::HeaderMap> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Of every received datagram: (quarter stream ID, context ID), or
    // (-1, -1) for one that did not parse (at most 100,000 kept).
    std::vector<std::pair<int64_t, int64_t>> datagramPrefixes() const {
        std::lock_guard lock(mutex_);
        return prefixes_;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kCIDLength = 16;
    static constexpr uint64_t kStreamWindow = 256 * 1024;
    static constexpr size_t kMaxConnections = 256;
    static constexpr size_t kMaxQueuedDatagrams = 4096;
    static constexpr size_t kMaxHead = 65536;
    static constexpr uint64_t kMaxUnacked = 1024 * 1024;

    enum class Kind { pending, tcp, udp, refused };

    struct Stream {
        std::deque<std::vector<uint8_t>> chunks;  // kept until acknowledged
        uint64_t base = 0, queued = 0, sent = 0;
        bool finQueued = false, finSent = false, blocked = false;
        bool closed = false, reset = false;
        // Request side.
        Kind kind = Kind::pending;
        std::vector<uint8_t> in;  // received bytes not yet read
        uint64_t frameRemaining = 0;
        bool frameIsData = false;
        bool headRead = false, clientFin = false, tcpWriteShut = false, tcpEOF = false;
        int fd = -1;
        std::vector<uint8_t> toTCP;

        void queue(std::vector<uint8_t> bytes, bool fin) {
            queued += bytes.size();
            if (!bytes.empty()) chunks.push_back(std::move(bytes));
            finQueued = finQueued || fin;
        }
        uint64_t unacked() const { return queued - base; }
    };

    struct Connection {
        MASQUETestServer* server = nullptr;
        ngtcp2_conn* conn = nullptr;
        gnutls_session_t tls = nullptr;
        ngtcp2_crypto_conn_ref ref{};
        std::map<int64_t, Stream> streams;
        std::deque<std::vector<uint8_t>> datagrams;
        std::vector<std::pair<int64_t, uint64_t>> toReset;
        bool controlOpened = false, closeControl = false, closeNow = false, dead = false;
        uint64_t closeCode = kH3NoError;
        ~Connection() {
            for (auto& [id, s] : streams)
                if (s.fd >= 0) ::close(s.fd);
            if (conn) ngtcp2_conn_del(conn);
            if (tls) gnutls_deinit(tls);
        }
    };

    static ngtcp2_tstamp now() {
        return static_cast<ngtcp2_tstamp>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count());
    }
    static bool clientBidi(int64_t id) { return (id & 0x3) == 0; }
    static bool clientUni(int64_t id) { return (id & 0x3) == 2; }
    static Connection* of(void* userData) { return static_cast<Connection*>(userData); }
    static std::string key(const uint8_t* cid, size_t length) {
        return std::string(reinterpret_cast<const char*>(cid), length);
    }

    // Written here apart from the client's codec, so the two check each other.
    static void putVarint(std::vector<uint8_t>& out, uint64_t v) {
        if (v < 64) {
            out.push_back(static_cast<uint8_t>(v));
        } else if (v < 16384) {
            out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
            out.push_back(static_cast<uint8_t>(v));
        } else if (v < (1u << 30)) {
            for (int i = 3; i >= 0; --i)
                out.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | (v >> (8 * i))));
        } else {
            for (int i = 7; i >= 0; --i)
                out.push_back(static_cast<uint8_t>((i == 7 ? 0xC0 : 0) | (v >> (8 * i))));
        }
    }
    // Reads one integer at `at`; false when it is cut off.
    static bool getVarint(const std::vector<uint8_t>& in, size_t& at, uint64_t& v) {
        if (at >= in.size()) return false;
        const size_t n = size_t{1} << (in[at] >> 6);
        if (in.size() - at < n) return false;
        v = in[at] & 0x3F;
        for (size_t i = 1; i < n; ++i) v = (v << 8) | in[at + i];
        at += n;
        return true;
    }
    static std::vector<uint8_t> frame(uint64_t type, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> out;
        putVarint(out, type);
        putVarint(out, payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    // ---- the loop ----

    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            std::vector<std::pair<Connection*, int64_t>> owners{{nullptr, -1}};
            for (auto& c : connections_) {
                if (c->dead) continue;
                for (auto& [id, s] : c->streams) {
                    if (s.fd < 0) continue;
                    short events = 0;
                    if (s.kind == Kind::udp || (!s.tcpEOF && s.unacked() < kMaxUnacked))
                        events |= POLLIN;
                    if (s.kind == Kind::tcp && !s.toTCP.empty()) events |= POLLOUT;
                    fds.push_back({s.fd, events, 0});
                    owners.emplace_back(c.get(), id);
                }
            }
            ::poll(fds.data(), fds.size(), nextTimeout());
            for (int i = 0; i < 256 && (fds[0].revents & POLLIN); ++i) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n <= 0) break;
                onPacket(buffer.data(), static_cast<size_t>(n), from, fromLength);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                Connection* c = owners[i].first;
                auto it = c->streams.find(owners[i].second);
                if (c->dead || it == c->streams.end() || it->second.fd != fds[i].fd) continue;
                onSocket(*c, it->first, it->second, fds[i].revents);
            }
            if (closeAll_.exchange(false)) {
                ngtcp2_ccerr error;
                ngtcp2_ccerr_default(&error);
                ngtcp2_ccerr_set_application_error(&error, closeCode_.load(), nullptr, 0);
                for (auto& c : connections_)
                    if (!c->dead) sendClose(*c, error);
            }
            const ngtcp2_tstamp ts = now();
            for (auto& c : connections_) {
                if (!c->dead && ngtcp2_conn_get_expiry(c->conn) <= ts) {
                    const int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
                    if (rv != 0) closeWith(*c, rv);
                }
                flush(*c);
            }
            sweep();
        }
    }

    int nextTimeout() const {
        ngtcp2_tstamp next = now() + 50'000'000;
        for (auto& c : connections_) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
        const ngtcp2_tstamp ts = now();
        return next <= ts ? 0 : static_cast<int>((next - ts + 999'999) / 1'000'000);
    }

    void onPacket(const uint8_t* data, size_t length, const sockaddr_storage& from,
                  socklen_t fromLength) {
        ngtcp2_version_cid vc;
        if (ngtcp2_pkt_decode_version_cid(&vc, data, length, kCIDLength) != 0) return;
        Connection* c = nullptr;
        if (auto it = byCID_.find(key(vc.dcid, vc.dcidlen)); it != byCID_.end()) c = it->second;
        if (!c) {
            ngtcp2_pkt_hd hd;
            if (ngtcp2_accept(&hd, data, length) != 0) return;
            c = accept(hd, from, fromLength);
            if (!c) return;
        }
        if (c->dead) return;
        ngtcp2_path path{
            {reinterpret_cast<ngtcp2_sockaddr*>(&local_), localLength_},
            {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from)), fromLength},
            nullptr};
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, length, now());
        if (rv != 0) closeWith(*c, rv);
    }

    Connection* accept(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from,
                       socklen_t fromLength) {
        if (connections_.size() >= kMaxConnections) return nullptr;
        auto c = std::make_unique<Connection>();
        c->server = this;
        ngtcp2_cid scid;
        scid.datalen = kCIDLength;
        gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);

        ngtcp2_callbacks callbacks{};
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = [](uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
            gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
        };
        callbacks.get_new_connection_id = onNewConnectionID;
        callbacks.remove_connection_id = onRemoveConnectionID;
        callbacks.handshake_completed = onHandshakeCompleted;
        callbacks.stream_open = onStreamOpen;
        callbacks.recv_stream_data = onStreamData;
        callbacks.acked_stream_data_offset = onAcked;
        callbacks.stream_reset = onStreamReset;
        callbacks.stream_close = onStreamClose;
        callbacks.recv_datagram = onDatagram;

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_remote = kStreamWindow;
        params.initial_max_stream_data_bidi_local = kStreamWindow;
        params.initial_max_stream_data_uni = kStreamWindow;
        params.initial_max_data = 64 * kStreamWindow;
        params.initial_max_streams_bidi = 200;
        params.initial_max_streams_uni = 3;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        params.max_datagram_frame_size = 65535;
        params.original_dcid = hd.dcid;
        params.original_dcid_present = 1;

        ngtcp2_path path{
            {reinterpret_cast<ngtcp2_sockaddr*>(&local_), localLength_},
            {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from)), fromLength},
            nullptr};
        if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks,
                                   &settings, &params, nullptr, c.get()) != 0)
            return nullptr;
        if (!startTLS(*c)) return nullptr;
        byCID_[key(hd.dcid.data, hd.dcid.datalen)] = c.get();
        byCID_[key(scid.data, scid.datalen)] = c.get();
        connections_.push_back(std::move(c));
        return connections_.back().get();
    }

    bool startTLS(Connection& c) {
        if (gnutls_init(&c.tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
        static const char kH3[] = "h3";
        gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(kH3)), 2};
        c.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->conn; };
        c.ref.user_data = &c;
        gnutls_session_set_ptr(c.tls, &c.ref);
        if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0 ||
            gnutls_priority_set_direct(c.tls,
                                       "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
                                       "+AES-256-GCM:+CHACHA20-POLY1305",
                                       nullptr) != 0 ||
            gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
            gnutls_alpn_set_protocols(c.tls, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0)
            return false;
        ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
        return true;
    }

    // Opens the control stream once the handshake is done: SETTINGS with
    // QPACK table capacity 0, ENABLE_CONNECT_PROTOCOL 1 and H3_DATAGRAM 1.
    void openControl(Connection& c) {
        if (c.controlOpened || !ngtcp2_conn_get_handshake_completed(c.conn)) return;
        int64_t id = -1;
        if (ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr) != 0) return;
        c.controlOpened = true;
        std::vector<uint8_t> bytes{0x00};
        const std::vector<uint8_t> settings = {0x01, 0x00, 0x08, 0x01, 0x33, 0x01};
        const auto f = frame(0x04, settings);
        bytes.insert(bytes.end(), f.begin(), f.end());
        c.streams[id].queue(std::move(bytes), c.closeControl);
        if (c.closeControl) {
            c.closeCode = kH3ClosedCriticalStream;
            c.closeNow = true;
        }
    }

    void flush(Connection& c) {
        if (c.dead) return;
        openControl(c);
        for (auto [id, code] : c.toReset) ngtcp2_conn_shutdown_stream(c.conn, 0, id, code);
        c.toReset.clear();
        std::vector<uint8_t> buffer(65536);
        for (auto& [id, s] : c.streams) {
            s.blocked = false;
            if (s.kind == Kind::tcp && s.fd >= 0 && s.clientFin && s.toTCP.empty() &&
                !s.tcpWriteShut) {
                ::shutdown(s.fd, SHUT_WR);
                s.tcpWriteShut = true;
            }
        }
        for (int round = 0; round < 4096; ++round) {
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize n;
            if (!c.datagrams.empty()) {
                int accepted = 0;
                ngtcp2_vec v{c.datagrams.front().data(), c.datagrams.front().size()};
                n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, buffer.data(), buffer.size(),
                                                &accepted, 0, 0, &v, 1, now());
                if (n < 0 && ngtcp2_err_is_fatal(static_cast<int>(n))) return closeWith(c, n);
                if (accepted || n < 0) c.datagrams.pop_front();
                if (n < 0) continue;
            } else {
                auto it = std::find_if(c.streams.begin(), c.streams.end(), [](auto& e) {
                    const Stream& s = e.second;
                    return !s.blocked && !s.reset &&
                           (s.sent < s.queued || (s.finQueued && !s.finSent));
                });
                const int64_t id = it == c.streams.end() ? -1 : it->first;
                Stream* s = it == c.streams.end() ? nullptr : &it->second;
                std::vector<ngtcp2_vec> vecs;
                if (s) {
                    uint64_t offset = s->base;
                    for (auto& chunk : s->chunks) {
                        const uint64_t end = offset + chunk.size();
                        if (end > s->sent && vecs.size() < 16) {
                            const size_t skip =
                                static_cast<size_t>(s->sent > offset ? s->sent - offset : 0);
                            vecs.push_back({chunk.data() + skip, chunk.size() - skip});
                        }
                        offset = end;
                    }
                }
                const uint32_t flags = s && s->finQueued ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0;
                ngtcp2_ssize written = -1;
                n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buffer.data(), buffer.size(),
                                              &written, flags, id, vecs.data(), vecs.size(), now());
                if (n < 0) {
                    if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
                              n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                        s->blocked = true;
                        continue;
                    }
                    return closeWith(c, n);
                }
                if (s && written >= 0) {
                    s->sent += static_cast<uint64_t>(written);
                    if (flags && s->sent == s->queued) s->finSent = true;
                }
            }
            if (n == 0) break;
            ::sendto(fd_, buffer.data(), static_cast<size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                     ps.path.remote.addrlen);
        }
        ngtcp2_conn_update_pkt_tx_time(c.conn, now());
        if (c.closeNow) {
            ngtcp2_ccerr error;
            ngtcp2_ccerr_default(&error);
            ngtcp2_ccerr_set_application_error(&error, c.closeCode, nullptr, 0);
            sendClose(c, error);
        }
    }

    void closeWith(Connection& c, ngtcp2_ssize rv) {
        const int error = static_cast<int>(rv);
        if (error == NGTCP2_ERR_DRAINING || error == NGTCP2_ERR_CLOSING ||
            error == NGTCP2_ERR_DROP_CONN || error == NGTCP2_ERR_IDLE_CLOSE ||
            error == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            c.dead = true;
            return;
        }
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        if (error == NGTCP2_ERR_CRYPTO)
            ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
        else
            ngtcp2_ccerr_set_liberr(&ccerr, error, nullptr, 0);
        sendClose(c, ccerr);
    }

    void sendClose(Connection& c, const ngtcp2_ccerr& error) {
        std::vector<uint8_t> buffer(1500);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
            c.conn, &ps.path, &pi, buffer.data(), buffer.size(), &error, now());
        if (n > 0)
            ::sendto(fd_, buffer.data(), static_cast<size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                     ps.path.remote.addrlen);
        c.dead = true;
    }

    void sweep() {
        for (auto& c : connections_) {
            for (auto it = c->streams.begin(); it != c->streams.end();) {
                if (!it->second.closed) {
                    ++it;
                    continue;
                }
                endTunnel(it->second);
                it = c->streams.erase(it);
            }
            if (!c->dead) continue;
            for (auto& [id, s] : c->streams) endTunnel(s);
            std::erase_if(byCID_, [&](auto& e) { return e.second == c.get(); });
        }
        std::erase_if(connections_, [](auto& c) { return c->dead; });
        live_ = static_cast<int>(connections_.size());
    }

    void endTunnel(Stream& s) {
        if (s.fd < 0) return;
        ::close(s.fd);
        s.fd = -1;
        if (s.kind == Kind::udp) ++udpClosed_;
        if (s.kind == Kind::tcp) ++tcpClosed_;
    }

    void resetStream(Connection& c, int64_t id, Stream& s, uint64_t code) {
        s.reset = true;
        c.toReset.emplace_back(id, code);
    }

    // ---- requests ----

    // The answer to a request head: the switches' status and head shape.
    std::vector<uint8_t> responseHead(int status) {
        if (head_ == Head::malformedVarint)
            return frame(0x01, {0x00, 0x00, 0x5F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0x7F});
        QVQPACKEncoder::HeaderList fields{{":status", std::to_string(status)}};
        if (head_ == Head::forbiddenField) fields.emplace_back("connection", "close");
        if (status / 100 == 2) fields.emplace_back("capsule-protocol", "?1");
        QVQPACKEncoder encoder;
        return frame(0x01, encoder.encodeHeaders(fields).value_or(std::vector<uint8_t>{}));
    }

    static std::optional<uint16_t> portText(const std::string& text) {
        if (text.empty() || text.size() > 5) return std::nullopt;
        uint32_t v = 0;
        for (char ch : text) {
            if (ch < '0' || ch > '9') return std::nullopt;
            v = v * 10 + static_cast<uint32_t>(ch - '0');
        }
        if (v == 0 || v > 65535) return std::nullopt;
        return static_cast<uint16_t>(v);
    }

    // Opens the tunnel a request head asks for; the status to answer.
    int openTunnel(Stream& s, const QVQPACKEncoder::HeaderMap& head) {
        auto field = [&](const char* name) {
            auto it = head.find(name);
            return it == head.end() ? std::string() : it->second;
        };
        if (field(":method") != "CONNECT") return 400;
        const std::string protocol = field(":protocol");
        if (protocol.empty()) {
            const std::string authority = field(":authority");
            const size_t colon = authority.rfind(':');
            const auto port =
                colon == std::string::npos ? std::nullopt : portText(authority.substr(colon + 1));
            if (!port || head.count(":path") || head.count(":scheme")) return 400;
            const bool v6 = authority.front() == '[';
            s.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            socklen_t length = 0;
            const sockaddr_storage to = loopbackAddress(v6, *port, &length);
            if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
                if (s.fd >= 0) ::close(s.fd);
                s.fd = -1;
                return 502;
            }
            s.kind = Kind::tcp;
            return 200;
        }
        if (protocol != "connect-udp") return 501;
        // /.well-known/masque/udp/{target_host}/{target_port}/
        const std::string prefix = "/.well-known/masque/udp/";
        const std::string path = field(":path");
        if (path.rfind(prefix, 0) != 0 || path.back() != '/') return 400;
        const std::string rest = path.substr(prefix.size(), path.size() - prefix.size() - 1);
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) return 400;
        const std::string target = rest.substr(0, slash);
        const auto port = portText(rest.substr(slash + 1));
        if (!port || field(":scheme") != "https") return 400;
        const bool v6 = target.find("%3A") != std::string::npos;
        s.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        socklen_t length = 0;
        const sockaddr_storage to = loopbackAddress(v6, *port, &length);
        if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
            if (s.fd >= 0) ::close(s.fd);
            s.fd = -1;
            return 502;
        }
        s.kind = Kind::udp;
        ++udpOpened_;
        return 200;
    }

    // Reads the request stream's frames: the head first, then DATA, whose
    // payload is passed on as it arrives.
    void readRequest(Connection& c, int64_t id, Stream& s) {
        size_t at = 0;
        while (!s.reset) {
            if (s.headRead && s.frameRemaining > 0) {
                const size_t n =
                    static_cast<size_t>(std::min<uint64_t>(s.frameRemaining, s.in.size() - at));
                if (n == 0) break;
                if (s.frameIsData && s.kind == Kind::tcp)
                    s.toTCP.insert(s.toTCP.end(), s.in.begin() + static_cast<std::ptrdiff_t>(at),
                                   s.in.begin() + static_cast<std::ptrdiff_t>(at + n));
                else
                    credit(c, id, n);  // TCP payload: once written to the target
                at += n;
                s.frameRemaining -= n;
                continue;
            }
            size_t p = at;
            uint64_t type = 0, length = 0;
            if (!getVarint(s.in, p, type) || !getVarint(s.in, p, length)) break;
            if (s.headRead) {
                credit(c, id, p - at);
                s.frameIsData = type == 0x00;
                s.frameRemaining = length;
                at = p;
                continue;
            }
            if (length > kMaxHead) return resetStream(c, id, s, kH3ConnectError);
            if (s.in.size() - p < length) break;
            const std::vector<uint8_t> payload(
                s.in.begin() + static_cast<std::ptrdiff_t>(p),
                s.in.begin() + static_cast<std::ptrdiff_t>(p + length));
            credit(c, id, p - at + length);
            at = p + length;
            if (type != 0x01) continue;
            s.headRead = true;
            ++requestStreams_;
            const QVQPACKEncoder decoder;
            const auto head = decoder.decodeHeaders(payload, id);
            if (!head) return resetStream(c, id, s, kH3ConnectError);
            {
                std::lock_guard lock(mutex_);
                if (requests_.size() < 1024) requests_.push_back(*head);
            }
            if (const size_t prelude = prelude_.load(); prelude >= 8) {
                std::vector<uint8_t> bytes;
                putVarint(bytes, 0x21);
                bytes.push_back(0x80);  // 4-byte length: 1 MiB
                bytes.push_back(0x10);
                bytes.push_back(0x00);
                bytes.push_back(0x00);
                bytes.resize(prelude, 0xEE);
                s.queue(std::move(bytes), false);
                s.kind = Kind::refused;
                continue;
            }
            int status = status_.load();
            if (status / 100 == 2) status = openTunnel(s, *head);
            const bool refused = status / 100 != 2 || head_ != Head::normal;
            s.queue(responseHead(status), refused);
            if (!refused) {
                std::lock_guard lock(mutex_);
                if (!greeting_.empty())
                    s.queue(frame(0x00, std::vector<uint8_t>(greeting_.begin(), greeting_.end())),
                            false);
            }
            if (refused) {
                endTunnel(s);
                s.kind = Kind::refused;
            }
        }
        s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(at));
    }

    static void credit(Connection& c, int64_t id, uint64_t n) {
        if (n == 0) return;
        ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
        ngtcp2_conn_extend_max_offset(c.conn, n);
    }

    void onSocket(Connection& c, int64_t id, Stream& s, short revents) {
        std::vector<uint8_t> buffer(65536);
        if (s.kind == Kind::udp) {
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0) break;
                std::vector<uint8_t> datagram;
                putVarint(datagram, static_cast<uint64_t>(id) / 4);
                datagram.push_back(0x00);
                datagram.insert(datagram.end(), buffer.begin(), buffer.begin() + n);
                if (c.datagrams.size() < kMaxQueuedDatagrams) c.datagrams.push_back(datagram);
            }
            return;
        }
        if ((revents & POLLOUT) && !s.toTCP.empty()) {
            const ssize_t n =
                ::send(s.fd, s.toTCP.data(), s.toTCP.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                s.toTCP.erase(s.toTCP.begin(), s.toTCP.begin() + n);
                credit(c, id, static_cast<uint64_t>(n));
            } else if (n < 0 && errno != EAGAIN) {
                return resetStream(c, id, s, kH3ConnectError);
            }
        }
        if ((revents & (POLLIN | POLLHUP | POLLERR)) && !s.tcpEOF) {
            const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                s.queue(frame(0x00, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)),
                        false);
            } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
                s.tcpEOF = true;
                s.queue({}, true);
            }
        }
    }

    // ---- ngtcp2 callbacks (on the server's thread, inside ngtcp2 calls) ----

    static int onNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length,
                                 void* userData) {
        cid->datalen = length;
        gnutls_rnd(GNUTLS_RND_NONCE, cid->data, length);
        gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
        of(userData)->server->byCID_[key(cid->data, cid->datalen)] = of(userData);
        return 0;
    }

    static int onRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
        of(userData)->server->byCID_.erase(key(cid->data, cid->datalen));
        return 0;
    }

    static int onHandshakeCompleted(ngtcp2_conn*, void* userData) {
        Connection& c = *of(userData);
        c.closeControl = c.server->closeControl_.exchange(false);
        ++c.server->handshakes_;
        return 0;
    }

    static int onStreamOpen(ngtcp2_conn*, int64_t id, void* userData) {
        of(userData)->streams[id];
        return 0;
    }

    static int onStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t length, void* userData, void*) {
        Connection& c = *of(userData);
        MASQUETestServer& server = *c.server;
        Stream& s = c.streams[id];
        const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
        if (clientUni(id)) {
            ngtcp2_conn_extend_max_stream_offset(conn, id, length);
            ngtcp2_conn_extend_max_offset(conn, length);
            std::lock_guard lock(server.mutex_);
            auto& captured = server.uni_[{&c, id}];
            captured.insert(
                captured.end(), data,
                data + std::min(length, size_t{64} - std::min<size_t>(64, captured.size())));
            return 0;
        }
        if (!clientBidi(id)) return 0;
        s.in.insert(s.in.end(), data, data + length);
        s.clientFin = s.clientFin || fin;
        server.readRequest(c, id, s);
        if (fin && s.kind == Kind::udp) {
            // The client ended its session: so do we.
            server.endTunnel(s);
            s.queue({}, true);
        }
        return 0;
    }

    static int onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length, void* userData,
                       void*) {
        Connection& c = *of(userData);
        auto it = c.streams.find(id);
        if (it == c.streams.end()) return 0;
        Stream& s = it->second;
        while (!s.chunks.empty() && s.base + s.chunks.front().size() <= offset + length) {
            s.base += s.chunks.front().size();
            s.chunks.pop_front();
        }
        return 0;
    }

    static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* userData, void*) {
        Connection& c = *of(userData);
        auto it = c.streams.find(id);
        if (it != c.streams.end() && !it->second.reset) {
            c.server->endTunnel(it->second);
            c.server->resetStream(c, id, it->second, kH3RequestCancelled);
        }
        return 0;
    }

    static int onStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* userData,
                             void*) {
        Connection& c = *of(userData);
        c.streams[id].closed = true;
        if (clientBidi(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        return 0;
    }

    static int onDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t length,
                          void* userData) {
        Connection& c = *of(userData);
        MASQUETestServer& server = *c.server;
        const std::vector<uint8_t> in(data, data + length);
        size_t at = 0;
        uint64_t quarter = 0, context = 0;
        const bool parsed = getVarint(in, at, quarter) && getVarint(in, at, context);
        {
            std::lock_guard lock(server.mutex_);
            if (server.prefixes_.size() < 100000)
                server.prefixes_.emplace_back(parsed ? static_cast<int64_t>(quarter) : -1,
                                              parsed ? static_cast<int64_t>(context) : -1);
        }
        if (!parsed || context != 0 || quarter > (uint64_t{1} << 60)) return 0;
        auto it = c.streams.find(static_cast<int64_t>(quarter * 4));
        if (it == c.streams.end() || it->second.kind != Kind::udp || it->second.fd < 0) return 0;
        ::send(it->second.fd, data + at, length - at, MSG_DONTWAIT);
        return 0;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_storage local_{};
    socklen_t localLength_ = 0;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    bool ready_ = false;

    // Owned by the server's thread.
    std::vector<std::unique_ptr<Connection>> connections_;
    std::map<std::string, Connection*> byCID_;

    std::atomic<bool> stop_{false}, closeControl_{false}, closeAll_{false};
    std::atomic<uint64_t> closeCode_{0};
    std::atomic<int> live_{0};
    std::atomic<size_t> prelude_{0};
    std::string greeting_;
    std::atomic<int> status_{200};
    std::atomic<Head> head_{Head::normal};
    std::atomic<int> handshakes_{0}, requestStreams_{0}, udpOpened_{0}, udpClosed_{0},
        tcpClosed_{0};
    mutable std::mutex mutex_;
    std::map<std::pair<const Connection*, int64_t>, std::vector<uint8_t>> uni_;
    std::vector<QVQPACKEncoder::HeaderMap> requests_;
    std::vector<std::pair<int64_t, int64_t>> prefixes_;
    std::thread thread_;
};

}  // namespace masquetest
