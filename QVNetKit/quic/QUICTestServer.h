#pragma once
// A small QUIC v1 server of our own on loopback (ngtcp2's server API with
// GnuTLS), for what caddy and gtlsserver cannot do: it echoes each
// client-initiated bidirectional stream (its FIN mirrored), or forwards the
// DNS query each such stream carries (DNS over QUIC, one length-prefixed
// message a stream) to a UDP DNS server on 127.0.0.1 and answers on the same
// stream; it may echo DATAGRAM frames; and on demand it stalls, resets the
// next stream, closes a connection after some streams, or opens
// unidirectional streams of its own. It exports keying material at each
// handshake so a client's export can be compared.
//
// Header only: it belongs in test binaries, never in the library. One thread
// polls the socket; the test's thread only flips switches and reads counts.
// Each stream holds at most its flow-control window: echoed bytes are given
// back to the window only once the client has acknowledged them.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "SocketTestPeers.h"

namespace quictest {

class QUICTestServer {
public:
    enum class Mode { echo, doq };
    struct Export {
        std::string label, context;
        size_t length = 32;
    };
    struct Options {
        std::vector<std::string> alpn{"echo"};  // the server's choice, in order of preference
        Mode mode = Mode::echo;
        bool datagrams = false;  // echo DATAGRAM frames (max_datagram_frame_size advertised)
        bool ipv6 = false;
        uint16_t dnsPort = 0;  // DoQ: the UDP DNS server on 127.0.0.1
        std::optional<Export> exportKeyingMaterial{};
        bool stall = false;
        // Another certificate chain and key (PEM files) than the PKI's
        // server certificate, e.g. one a client must refuse.
        std::string chainFile{}, keyFile{};
    };

    // Application error codes the switches use (DoQ's where they fit).
    static constexpr uint64_t kResetCode = 0x3;      // DOQ_REQUEST_CANCELLED
    static constexpr uint64_t kInternalError = 0x1;  // DOQ_INTERNAL_ERROR
    static constexpr uint64_t kProtocolError = 0x2;  // DOQ_PROTOCOL_ERROR
    static constexpr uint64_t kCloseCode = 0x0;      // DOQ_NO_ERROR

    QUICTestServer(const sockettest::TestPKI& pki, Options options) : options_(std::move(options)) {
        fd_ = bindLoopbackUDP(options_.ipv6);
        if (fd_ < 0) return;
        port_ = boundPort(fd_);
        localLength_ = sizeof local_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &localLength_);
        stall_ = options_.stall;
        if (gnutls_certificate_allocate_credentials(&credentials_) != 0 ||
            gnutls_certificate_set_x509_key_file(
                credentials_,
                (options_.chainFile.empty() ? pki.serverChain : options_.chainFile).c_str(),
                (options_.keyFile.empty() ? pki.serverKey : options_.keyFile).c_str(),
                GNUTLS_X509_FMT_PEM) != 0)
            return;
        ready_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~QUICTestServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& query : pending_) ::close(query.fd);
        connections_.clear();
        if (credentials_) gnutls_certificate_free_credentials(credentials_);
        if (fd_ >= 0) ::close(fd_);
    }
    QUICTestServer(const QUICTestServer&) = delete;
    QUICTestServer& operator=(const QUICTestServer&) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string host() const { return options_.ipv6 ? "::1" : "127.0.0.1"; }

    // Streams get no answer while stalled (handshakes still complete).
    void setStall(bool stall) { stall_ = stall; }
    // The next client stream is reset (both ways) with `code`.
    void resetNextStream(uint64_t code = kResetCode) {
        resetCode_ = code;
        resetNext_ = true;
    }
    // A connection is closed with application error `code` (or, with
    // `transport`, the transport error `code`) once `count` of its client
    // streams are done (answered and acknowledged, or reset); 0 turns this
    // off. (HTTP/3 would want H3_NO_ERROR, 0x100.)
    void closeAfterStreams(size_t count, uint64_t code = kCloseCode, bool transport = false) {
        closeCode_ = code;
        closeTransport_ = transport;
        closeAfter_ = count;
    }
    // Opens `count` more unidirectional streams towards the client, each
    // carrying "uni <n>" (n counting from 0 over the server's life) and FIN.
    // Streams beyond the client's stream limit wait until it raises it.
    void openUniStreams(size_t count) { uniToOpen_ += count; }

    int handshakes() const { return handshakes_.load(); }
    int streamsOpened() const { return streamsOpened_.load(); }
    int datagramsEchoed() const { return datagramsEchoed_.load(); }
    int connectionsClosed() const { return connectionsClosed_.load(); }
    int uniStreamsOpened() const { return uniStreamsOpened_.load(); }
    std::string negotiatedALPN() const {
        std::lock_guard lock(mutex_);
        return alpn_;
    }
    // The keying material the last handshake exported, empty before one.
    std::vector<uint8_t> exportedKeyingMaterial() const {
        std::lock_guard lock(mutex_);
        return exported_;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kCIDLength = 16;
    static constexpr uint64_t kStreamWindow = 256 * 1024;
    static constexpr size_t kMaxConnections = 32;
    static constexpr size_t kMaxPendingQueries = 64;
    static constexpr size_t kMaxQueuedDatagrams = 64;
    static constexpr size_t kMaxDNSMessage = 65535;

    struct Stream {
        // Chunks stay put until acknowledged: ngtcp2 resends from them.
        std::deque<std::vector<uint8_t>> chunks;
        uint64_t base = 0;    // stream offset of chunks.front()
        uint64_t queued = 0;  // stream offset past the last chunk
        uint64_t sent = 0;
        bool finQueued = false, finSent = false, blocked = false;
        bool reset = false, closed = false, forwarded = false;
        std::vector<uint8_t> query;  // DoQ: the length-prefixed message so far

        void queue(std::vector<uint8_t> bytes, bool fin) {
            queued += bytes.size();
            if (!bytes.empty()) chunks.push_back(std::move(bytes));
            finQueued = finQueued || fin;
        }
    };

    struct Connection {
        QUICTestServer* server = nullptr;
        ngtcp2_conn* conn = nullptr;
        gnutls_session_t tls = nullptr;
        ngtcp2_crypto_conn_ref ref{};
        std::map<int64_t, Stream> streams;
        std::deque<std::vector<uint8_t>> datagrams;
        std::vector<std::pair<int64_t, uint64_t>> toReset;  // stream, error code
        size_t doneStreams = 0;
        bool closeNow = false, dead = false;
        ~Connection() {
            if (conn) ngtcp2_conn_del(conn);
            if (tls) gnutls_deinit(tls);
        }
    };

    struct PendingQuery {
        int fd;
        Connection* connection;
        int64_t stream;
        Clock::time_point deadline;
    };

    static ngtcp2_tstamp now() {
        return static_cast<ngtcp2_tstamp>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count());
    }
    static bool clientBidi(int64_t id) { return (id & 0x3) == 0; }
    static Connection* of(void* userData) { return static_cast<Connection*>(userData); }
    static std::string key(const uint8_t* cid, size_t length) {
        return std::string(reinterpret_cast<const char*>(cid), length);
    }

    // ---- the loop ----

    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (auto& query : pending_) fds.push_back({query.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), nextTimeout());
            for (int i = 0; i < 64 && (fds[0].revents & POLLIN); ++i) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n <= 0) break;
                onPacket(buffer.data(), static_cast<size_t>(n), from, fromLength);
            }
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN) onDNSAnswer(fds[i].fd);
            expireQueries();
            const ngtcp2_tstamp ts = now();
            for (auto& c : connections_) {
                if (!c->dead && ngtcp2_conn_get_expiry(c->conn) <= ts) {
                    const int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
                    if (rv != 0) closeWith(*c, rv);  // idle or handshake timeout: gone
                }
                flush(*c);
            }
            sweep();
        }
    }

    int nextTimeout() const {
        ngtcp2_tstamp next = now() + 50'000'000;  // the stop flag is read at least this often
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
        params.initial_max_stream_data_uni = kStreamWindow;
        params.initial_max_data = 4 * kStreamWindow;
        params.initial_max_streams_bidi = 100;
        params.initial_max_streams_uni = 3;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        params.max_datagram_frame_size = options_.datagrams ? 65535 : 0;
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
        std::vector<gnutls_datum_t> protocols;
        for (auto& p : options_.alpn)
            protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                                 static_cast<unsigned>(p.size())});
        c.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->conn; };
        c.ref.user_data = &c;
        gnutls_session_set_ptr(c.tls, &c.ref);
        // With ALPN mandatory, a client offering none of ours fails the
        // handshake (no_application_protocol), as QUIC requires.
        if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0 ||
            gnutls_priority_set_direct(c.tls,
                                       "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
                                       "+AES-256-GCM:+CHACHA20-POLY1305",
                                       nullptr) != 0 ||
            gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
            gnutls_alpn_set_protocols(c.tls, protocols.data(),
                                      static_cast<unsigned>(protocols.size()),
                                      GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) != 0)
            return false;
        ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
        return true;
    }

    // Sends what the connection has to send: echoed datagrams first, then
    // stream data, then whatever else (ACKs, handshake) ngtcp2 has.
    void flush(Connection& c) {
        if (c.dead) return;
        for (auto [id, code] : c.toReset) ngtcp2_conn_shutdown_stream(c.conn, 0, id, code);
        c.toReset.clear();
        if (c.closeNow) {
            ngtcp2_ccerr error;
            ngtcp2_ccerr_default(&error);
            if (closeTransport_)
                ngtcp2_ccerr_set_transport_error(&error, closeCode_, nullptr, 0);
            else
                ngtcp2_ccerr_set_application_error(&error, closeCode_, nullptr, 0);
            sendClose(c, error);
            return;
        }
        openAskedUniStreams(c);
        for (auto& [id, s] : c.streams) s.blocked = false;
        std::vector<uint8_t> buffer(65536);
        for (int round = 0; round < 1024; ++round) {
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
                if (accepted) ++datagramsEchoed_;
                if (accepted || n < 0) c.datagrams.pop_front();  // too large: dropped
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
    }

    // As many of the asked-for streams as the client's limit allows now.
    void openAskedUniStreams(Connection& c) {
        if (!ngtcp2_conn_get_handshake_completed(c.conn)) return;
        while (uniToOpen_ > 0) {
            int64_t id = -1;
            if (ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr) != 0) return;
            --uniToOpen_;
            const std::string text = "uni " + std::to_string(uniStreamsOpened_++);
            c.streams[id].queue(std::vector<uint8_t>(text.begin(), text.end()), true);
        }
    }

    // A failed read or write, or a timer that ended the connection.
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

    // Forgets dead connections (no closing period: the peer is on loopback)
    // and the streams ngtcp2 has closed.
    void sweep() {
        for (auto& c : connections_) {
            std::erase_if(c->streams, [](auto& e) { return e.second.closed; });
            if (!c->dead) continue;
            ++connectionsClosed_;
            std::erase_if(byCID_, [&](auto& e) { return e.second == c.get(); });
            std::erase_if(pending_, [&](PendingQuery& q) {
                if (q.connection == c.get()) ::close(q.fd);
                return q.connection == c.get();
            });
        }
        std::erase_if(connections_, [](auto& c) { return c->dead; });
    }

    // ---- DNS over QUIC ----

    void forward(Connection& c, int64_t id, Stream& s) {
        s.forwarded = true;
        const int fd =
            options_.dnsPort && pending_.size() < kMaxPendingQueries ? bindLoopbackUDP(false) : -1;
        socklen_t length = 0;
        const sockaddr_storage dns = loopbackAddress(false, options_.dnsPort, &length);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&dns), length) != 0 ||
            ::send(fd, s.query.data() + 2, s.query.size() - 2, 0) < 0) {
            if (fd >= 0) ::close(fd);
            resetStream(c, id, s);
            return;
        }
        pending_.push_back({fd, &c, id, Clock::now() + std::chrono::seconds(5)});
    }

    void onDNSAnswer(int fd) {
        auto it =
            std::find_if(pending_.begin(), pending_.end(), [fd](auto& q) { return q.fd == fd; });
        if (it == pending_.end()) return;
        std::vector<uint8_t> answer(2 + kMaxDNSMessage);
        const ssize_t n = ::recv(fd, answer.data() + 2, kMaxDNSMessage, 0);
        Connection& c = *it->connection;
        const int64_t id = it->stream;
        ::close(fd);
        pending_.erase(it);
        auto s = c.streams.find(id);
        if (s == c.streams.end() || s->second.reset) return;
        if (n < 0) return resetStream(c, id, s->second);
        answer.resize(2 + static_cast<size_t>(n));
        answer[0] = static_cast<uint8_t>(n >> 8);
        answer[1] = static_cast<uint8_t>(n);
        s->second.queue(std::move(answer), true);
    }

    void expireQueries() {
        const auto t = Clock::now();
        std::erase_if(pending_, [&](PendingQuery& q) {
            if (q.deadline > t) return false;
            ::close(q.fd);
            if (auto s = q.connection->streams.find(q.stream); s != q.connection->streams.end())
                resetStream(*q.connection, q.stream, s->second, kInternalError);
            return true;
        });
    }

    // Reset both ways once ngtcp2 is out of its callbacks.
    void resetStream(Connection& c, int64_t id, Stream& s, uint64_t code = kInternalError) {
        s.reset = true;
        c.toReset.emplace_back(id, code);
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
        QUICTestServer& server = *c.server;
        gnutls_datum_t selected{};
        std::string alpn;
        if (gnutls_alpn_get_selected_protocol(c.tls, &selected) == 0)
            alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
        std::vector<uint8_t> exported;
        if (const auto& e = server.options_.exportKeyingMaterial) {
            exported.resize(e->length);
            if (gnutls_prf_rfc5705(c.tls, e->label.size(), e->label.data(), e->context.size(),
                                   e->context.data(), e->length,
                                   reinterpret_cast<char*>(exported.data())) != 0)
                exported.clear();
        }
        {
            std::lock_guard lock(server.mutex_);
            server.alpn_ = alpn;
            server.exported_ = std::move(exported);
        }
        ++server.handshakes_;
        return 0;
    }

    static int onStreamOpen(ngtcp2_conn*, int64_t id, void* userData) {
        Connection& c = *of(userData);
        Stream& s = c.streams[id];
        if (!clientBidi(id)) return 0;
        ++c.server->streamsOpened_;
        if (c.server->resetNext_.exchange(false))
            c.server->resetStream(c, id, s, c.server->resetCode_);
        return 0;
    }

    static int onStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t length, void* userData, void*) {
        Connection& c = *of(userData);
        QUICTestServer& server = *c.server;
        Stream& s = c.streams[id];
        const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
        if (clientBidi(id) && !s.reset && !server.stall_ && server.options_.mode == Mode::echo) {
            // Given back to the flow-control window once acknowledged.
            s.queue(std::vector<uint8_t>(data, data + length), fin);
            return 0;
        }
        ngtcp2_conn_extend_max_stream_offset(conn, id, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        if (!clientBidi(id) || s.reset || server.stall_) return 0;
        // One message a stream: bytes past it, or a FIN before its end,
        // are a protocol error. No message is longer than the bound.
        if (s.query.size() + length > 2 + kMaxDNSMessage) {
            server.resetStream(c, id, s, kProtocolError);
            return 0;
        }
        s.query.insert(s.query.end(), data, data + length);
        const size_t need =
            s.query.size() < 2 ? SIZE_MAX : 2 + ((size_t(s.query[0]) << 8) | s.query[1]);
        if (s.query.size() > need || (fin && s.query.size() < need))
            server.resetStream(c, id, s, kProtocolError);
        else if (s.query.size() == need && !s.forwarded)
            server.forward(c, id, s);
        return 0;
    }

    static int onAcked(ngtcp2_conn* conn, int64_t id, uint64_t offset, uint64_t length,
                       void* userData, void*) {
        Connection& c = *of(userData);
        auto it = c.streams.find(id);
        if (it == c.streams.end()) return 0;
        Stream& s = it->second;
        while (!s.chunks.empty() && s.base + s.chunks.front().size() <= offset + length) {
            s.base += s.chunks.front().size();
            s.chunks.pop_front();
        }
        if (c.server->options_.mode == Mode::echo && clientBidi(id)) {
            ngtcp2_conn_extend_max_stream_offset(conn, id, length);
            ngtcp2_conn_extend_max_offset(conn, length);
        }
        return 0;
    }

    static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* userData, void*) {
        // The client gave up on the stream: so does the echo.
        Connection& c = *of(userData);
        auto it = c.streams.find(id);
        if (it != c.streams.end() && !it->second.reset)
            c.server->resetStream(c, id, it->second, kResetCode);
        return 0;
    }

    static int onStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* userData,
                             void*) {
        Connection& c = *of(userData);
        c.streams[id].closed = true;
        if (!clientBidi(id)) {
            if ((id & 0x1) == 0) ngtcp2_conn_extend_max_streams_uni(conn, 1);
            return 0;
        }
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        const size_t limit = c.server->closeAfter_;
        if (limit && ++c.doneStreams >= limit) c.closeNow = true;
        return 0;
    }

    static int onDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t length,
                          void* userData) {
        Connection& c = *of(userData);
        if (!c.server->stall_ && c.datagrams.size() < kMaxQueuedDatagrams)
            c.datagrams.emplace_back(data, data + length);
        return 0;
    }

    const Options options_;
    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_storage local_{};
    socklen_t localLength_ = 0;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    bool ready_ = false;

    // Owned by the server's thread.
    std::vector<std::unique_ptr<Connection>> connections_;
    std::map<std::string, Connection*> byCID_;
    std::vector<PendingQuery> pending_;

    std::atomic<bool> stop_{false}, stall_{false}, resetNext_{false}, closeTransport_{false};
    std::atomic<size_t> closeAfter_{0}, uniToOpen_{0};
    std::atomic<uint64_t> resetCode_{kResetCode}, closeCode_{kCloseCode};
    std::atomic<int> handshakes_{0}, streamsOpened_{0}, datagramsEchoed_{0}, connectionsClosed_{0},
        uniStreamsOpened_{0};
    mutable std::mutex mutex_;
    std::string alpn_;
    std::vector<uint8_t> exported_;
    std::thread thread_;
};

}  // namespace quictest
