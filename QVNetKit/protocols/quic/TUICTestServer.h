#pragma once
// A TUIC v5 server of our own on loopback (ngtcp2's server API with GnuTLS),
// for the TUIC adapters' tests: no packaged server speaks the protocol. It
// checks Authenticate (the UUID, and the token against its own export of the
// TLS keying material), forwards each Connect stream to a loopback TCP
// port, relays Packet commands (one or more on a client unidirectional
// stream) to loopback UDP peers and their answers back as Packet commands on
// unidirectional streams of its own, and drops associations on Dissociate.
// Heartbeats are counted. Commands other than Authenticate wait for it.
// On demand it goes silent (reads and sends nothing) or closes every
// connection.
//
// Header only: it belongs in test binaries. One thread polls every socket;
// the test's thread only flips switches and reads counts.

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <chrono>
#include <cstring>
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

namespace tuictest {

class TUICTestServer {
public:
    struct Options {
        std::vector<uint8_t> uuid;  // 16 bytes
        std::string password;
        std::vector<std::string> alpn{"h3"};
        uint64_t idleTimeoutMs = 30000;
    };
    static constexpr uint64_t kAuthenticationFailed = 0xfffffff0;
    static constexpr uint64_t kClosedByServer = 0xfffffff1;

    TUICTestServer(const sockettest::TestPKI& pki, Options options) : options_(std::move(options)) {
        fd_ = quictest::bindLoopbackUDP(false);
        if (fd_ < 0) return;
        port_ = quictest::boundPort(fd_);
        localLength_ = sizeof local_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &localLength_);
        if (gnutls_certificate_allocate_credentials(&credentials_) != 0 ||
            gnutls_certificate_set_x509_key_file(credentials_, pki.serverChain.c_str(),
                                                 pki.serverKey.c_str(), GNUTLS_X509_FMT_PEM) != 0)
            return;
        ready_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~TUICTestServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        connections_.clear();
        if (credentials_) gnutls_certificate_free_credentials(credentials_);
        if (fd_ >= 0) ::close(fd_);
    }
    TUICTestServer(const TUICTestServer&) = delete;
    TUICTestServer& operator=(const TUICTestServer&) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

    // Silent: every packet is dropped unread and nothing is sent.
    void setSilent(bool silent) { silent_ = silent; }
    // Closes every connection now with kClosedByServer.
    void closeAll() { closeAll_ = true; }

    int handshakes() const { return handshakes_.load(); }
    int authenticated() const { return authenticated_.load(); }
    int authenticationFailures() const { return authenticationFailures_.load(); }
    int connects() const { return connects_.load(); }
    int packetsIn() const { return packetsIn_.load(); }
    int packetsOut() const { return packetsOut_.load(); }
    int heartbeats() const { return heartbeats_.load(); }
    int connectionsOpen() const { return connectionsOpen_.load(); }
    std::vector<uint16_t> dissociated() const {
        std::lock_guard lock(mutex_);
        return dissociated_;
    }
    std::vector<uint16_t> associationsSeen() const {
        std::lock_guard lock(mutex_);
        return associationsSeen_;
    }
    // Destination of the last Connect, as "host:port".
    std::string lastConnectTarget() const {
        std::lock_guard lock(mutex_);
        return lastConnect_;
    }

private:
    using Bytes = std::vector<uint8_t>;
    static constexpr size_t kCIDLength = 16;
    static constexpr uint64_t kStreamWindow = 1024 * 1024;
    static constexpr size_t kMaxConnections = 64;
    static constexpr size_t kMaxInput = 2 * 65536 + 512;

    struct Stream {
        std::deque<Bytes> chunks;  // kept until acknowledged: ngtcp2 resends from them
        uint64_t base = 0, queued = 0, sent = 0;
        bool finQueued = false, finSent = false, blocked = false, closed = false;
        Bytes in;  // received, not yet taken
        bool connectDone = false;
        int tcp = -1;  // Connect: the forwarded TCP connection
        Bytes toTCP;   // stream bytes not yet written to it
        bool clientFin = false, tcpEOF = false, tcpShut = false;

        void queue(Bytes bytes, bool fin) {
            queued += bytes.size();
            if (!bytes.empty()) chunks.push_back(std::move(bytes));
            finQueued = finQueued || fin;
        }
        ~Stream() {
            if (tcp >= 0) ::close(tcp);
        }
    };

    struct Association {
        int fd = -1;
        bool ipv6 = false;
        ~Association() {
            if (fd >= 0) ::close(fd);
        }
    };

    struct Connection {
        TUICTestServer* server = nullptr;
        ngtcp2_conn* conn = nullptr;
        gnutls_session_t tls = nullptr;
        ngtcp2_crypto_conn_ref ref{};
        std::map<int64_t, std::unique_ptr<Stream>> streams;
        std::map<uint16_t, std::unique_ptr<Association>> associations;
        bool authenticated = false, handshakeDone = false, reprocess = false;
        bool dead = false, counted = false;
        std::optional<uint64_t> closeCode;
        int64_t replyStream = -1;  // the last stream when no new one may be opened
        uint16_t packetID = 0;
        ~Connection() {
            streams.clear();
            if (conn) ngtcp2_conn_del(conn);
            if (tls) gnutls_deinit(tls);
        }
    };

    static ngtcp2_tstamp now() {
        return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    static bool clientBidi(int64_t id) { return (id & 0x3) == 0; }
    static bool clientUni(int64_t id) { return (id & 0x3) == 2; }
    static Connection* of(void* userData) { return static_cast<Connection*>(userData); }
    static std::string key(const uint8_t* cid, size_t length) {
        return std::string(reinterpret_cast<const char*>(cid), length);
    }
    static void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

    // ---- the loop ----

    void run() {
        Bytes buffer(65536);
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            struct Ref {
                Connection* c;
                int64_t stream;  // -1: an association
                uint16_t association;
            };
            std::vector<Ref> refs;
            for (auto& c : connections_) {
                if (c->dead) continue;
                for (auto& [id, s] : c->streams) {
                    if (s->tcp < 0) continue;
                    short events = 0;
                    if (!s->tcpEOF && s->queued - s->base < kStreamWindow) events |= POLLIN;
                    if (!s->toTCP.empty()) events |= POLLOUT;
                    if (!events) continue;
                    fds.push_back({s->tcp, events, 0});
                    refs.push_back({c.get(), id, 0});
                }
                for (auto& [id, a] : c->associations) {
                    fds.push_back({a->fd, POLLIN, 0});
                    refs.push_back({c.get(), -1, id});
                }
            }
            ::poll(fds.data(), fds.size(), nextTimeout());
            for (int i = 0; i < 256 && (fds[0].revents & POLLIN); ++i) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n <= 0) break;
                if (!silent_) onPacket(buffer.data(), static_cast<size_t>(n), from, fromLength);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const Ref& r = refs[i - 1];
                if (r.stream >= 0)
                    onTCP(*r.c, r.stream, fds[i].revents);
                else
                    onAssociation(*r.c, r.association);
            }
            const bool closing = closeAll_.exchange(false);
            const ngtcp2_tstamp ts = now();
            for (auto& c : connections_) {
                if (c->dead) continue;
                if (closing) c->closeCode = kClosedByServer;
                if (ngtcp2_conn_get_expiry(c->conn) <= ts) {
                    const int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
                    if (rv != 0) {
                        closeWith(*c, rv);
                        continue;
                    }
                }
                if (!silent_) flush(*c);
            }
            sweep();
        }
    }

    int nextTimeout() const {
        ngtcp2_tstamp next = now() + 20'000'000;
        for (auto& c : connections_)
            if (!c->dead) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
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
        callbacks.recv_stream_data = onStreamData;
        callbacks.acked_stream_data_offset = onAcked;
        callbacks.stream_close = onStreamClose;

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_remote = kStreamWindow;
        params.initial_max_stream_data_uni = kStreamWindow;
        params.initial_max_data = 16 * kStreamWindow;
        params.initial_max_streams_bidi = 16;
        params.initial_max_streams_uni = 1000;
        params.max_idle_timeout = options_.idleTimeoutMs * NGTCP2_MILLISECONDS;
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
        ++connectionsOpen_;
        c->counted = true;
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

    void flush(Connection& c) {
        if (c.dead) return;
        if (c.closeCode) {
            ngtcp2_ccerr error;
            ngtcp2_ccerr_default(&error);
            ngtcp2_ccerr_set_application_error(&error, *c.closeCode, nullptr, 0);
            sendClose(c, error);
            return;
        }
        for (auto& [id, s] : c.streams) s->blocked = false;
        Bytes buffer(65536);
        for (int round = 0; round < 4096; ++round) {
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            auto it = std::find_if(c.streams.begin(), c.streams.end(), [](auto& e) {
                const Stream& s = *e.second;
                return !s.blocked && !s.closed &&
                       (s.sent < s.queued || (s.finQueued && !s.finSent));
            });
            const int64_t id = it == c.streams.end() ? -1 : it->first;
            Stream* s = it == c.streams.end() ? nullptr : it->second.get();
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
            const ngtcp2_ssize n =
                ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buffer.data(), buffer.size(),
                                          &written, flags, id, vecs.data(), vecs.size(), now());
            if (n < 0) {
                if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                          n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                    s->blocked = true;
                    continue;
                }
                return closeWith(c, n);
            }
            if (s && written >= 0) {
                s->sent += static_cast<uint64_t>(written);
                if (flags && s->sent == s->queued) s->finSent = true;
            }
            if (n == 0) break;
            ::sendto(fd_, buffer.data(), static_cast<size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                     ps.path.remote.addrlen);
        }
        ngtcp2_conn_update_pkt_tx_time(c.conn, now());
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
        Bytes buffer(1500);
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
            std::erase_if(c->streams, [](auto& e) { return e.second->closed; });
            if (!c->dead) continue;
            if (c->counted) --connectionsOpen_;
            c->counted = false;
            std::erase_if(byCID_, [&](auto& e) { return e.second == c.get(); });
        }
        std::erase_if(connections_, [](auto& c) { return c->dead; });
    }

    // ---- TUIC commands ----

    static uint16_t u16(const Bytes& b, size_t at) {
        return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
    }

    // The address at `at`: length used, or 0 when incomplete, -1 when invalid.
    static long readAddress(const Bytes& b, size_t at, sockaddr_storage& out, socklen_t& outLength,
                            std::string& text) {
        if (b.size() <= at) return 0;
        const uint8_t type = b[at];
        size_t used;
        if (type == 0x01)
            used = 5;
        else if (type == 0x02)
            used = 17;
        else if (type == 0x00) {
            if (b.size() < at + 2) return 0;
            used = 2 + b[at + 1];
        } else
            return -1;
        if (b.size() < at + used + 2) return 0;
        const uint16_t port = u16(b, at + used);
        out = {};
        char buf[INET6_ADDRSTRLEN] = {};
        if (type == 0x01) {
            auto* a = reinterpret_cast<sockaddr_in*>(&out);
            a->sin_family = AF_INET;
            std::memcpy(&a->sin_addr, &b[at + 1], 4);
            a->sin_port = htons(port);
            outLength = sizeof *a;
            inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
            text = buf;
        } else if (type == 0x02) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&out);
            a->sin6_family = AF_INET6;
            std::memcpy(&a->sin6_addr, &b[at + 1], 16);
            a->sin6_port = htons(port);
            outLength = sizeof *a;
            inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
            text = buf;
        } else {
            // Names are never resolved: only "localhost" means 127.0.0.1.
            text.assign(reinterpret_cast<const char*>(&b[at + 2]), b[at + 1]);
            if (text != "localhost") return -1;
            auto* a = reinterpret_cast<sockaddr_in*>(&out);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            outLength = sizeof *a;
        }
        text += ":" + std::to_string(port);
        return static_cast<long>(used + 2);
    }

    void authenticate(Connection& c, const Bytes& command) {
        const Bytes uuid(command.begin() + 2, command.begin() + 18);
        const Bytes token(command.begin() + 18, command.begin() + 50);
        Bytes expected(32);
        const bool exported =
            gnutls_prf_rfc5705(c.tls, uuid.size(), reinterpret_cast<const char*>(uuid.data()),
                               options_.password.size(), options_.password.data(), 32,
                               reinterpret_cast<char*>(expected.data())) == 0;
        if (!exported || uuid != options_.uuid || token != expected) {
            ++authenticationFailures_;
            c.closeCode = kAuthenticationFailed;
            return;
        }
        c.authenticated = true;
        ++authenticated_;
        c.reprocess = true;  // commands that waited for it, once out of this stream
    }

    // Takes what the stream's buffered bytes hold, as far as it can.
    void process(Connection& c, int64_t id, Stream& s) {
        size_t at = 0, moved = 0;
        while (at < s.in.size() && !c.closeCode) {
            if (clientBidi(id) && s.connectDone) {
                s.toTCP.insert(s.toTCP.end(), s.in.begin() + long(at), s.in.end());
                moved += s.in.size() - at;
                at = s.in.size();
                break;
            }
            if (s.in.size() - at < 2) break;
            const uint8_t version = s.in[at], type = s.in[at + 1];
            if (version != 0x05) return protocolError(c);
            if (type == 0x00) {
                if (s.in.size() - at < 50) break;
                authenticate(c, Bytes(s.in.begin() + long(at), s.in.begin() + long(at) + 50));
                at += 50;
                continue;
            }
            if (!c.authenticated) break;  // waits for Authenticate
            if (type == 0x04) {
                ++heartbeats_;
                at += 2;
            } else if (type == 0x03) {
                if (s.in.size() - at < 4) break;
                const uint16_t assoc = u16(s.in, at + 2);
                c.associations.erase(assoc);
                {
                    std::lock_guard lock(mutex_);
                    dissociated_.push_back(assoc);
                }
                at += 4;
            } else if (type == 0x01 && clientBidi(id)) {
                sockaddr_storage target;
                socklen_t length = 0;
                std::string text;
                const long used = readAddress(s.in, at + 2, target, length, text);
                if (used < 0) return protocolError(c);
                if (used == 0) break;
                at += 2 + size_t(used);
                s.connectDone = true;
                ++connects_;
                {
                    std::lock_guard lock(mutex_);
                    lastConnect_ = text;
                }
                s.tcp = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (s.tcp < 0 ||
                    ::connect(s.tcp, reinterpret_cast<sockaddr*>(&target), length) != 0) {
                    ngtcp2_conn_shutdown_stream(c.conn, 0, id, 0x1);
                    return;
                }
                setNonBlocking(s.tcp);
            } else if (type == 0x02) {
                if (s.in.size() - at < 10) break;
                if (s.in[at + 6] != 1 || s.in[at + 7] != 0) return protocolError(c);
                const uint16_t assoc = u16(s.in, at + 2);
                const size_t size = u16(s.in, at + 8);
                sockaddr_storage target;
                socklen_t length = 0;
                std::string text;
                const long used = readAddress(s.in, at + 10, target, length, text);
                if (used < 0) return protocolError(c);
                if (used == 0 || s.in.size() - at - 10 - size_t(used) < size) break;
                relay(c, assoc, target, length, &s.in[at + 10 + size_t(used)], size);
                at += 10 + size_t(used) + size;
            } else {
                return protocolError(c);
            }
        }
        const size_t taken = at;
        s.in.erase(s.in.begin(), s.in.begin() + long(taken));
        // Command bytes are given back to the window at once; relayed bytes
        // once the TCP peer took them (`writeTCP`).
        if (taken > moved) {
            ngtcp2_conn_extend_max_stream_offset(c.conn, id, taken - moved);
            ngtcp2_conn_extend_max_offset(c.conn, taken - moved);
        }
        writeTCP(c, id, s);
    }

    void protocolError(Connection& c) { c.closeCode = 0x1; }

    void relay(Connection& c, uint16_t assoc, const sockaddr_storage& target, socklen_t length,
               const uint8_t* payload, size_t size) {
        ++packetsIn_;
        auto& a = c.associations[assoc];
        const bool ipv6 = target.ss_family == AF_INET6;
        if (!a || a->ipv6 != ipv6) {
            a = std::make_unique<Association>();
            a->ipv6 = ipv6;
            a->fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            int size = 4 << 20;
            setsockopt(a->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            std::lock_guard lock(mutex_);
            associationsSeen_.push_back(assoc);
        }
        ::sendto(a->fd, payload, size, 0, reinterpret_cast<const sockaddr*>(&target), length);
    }

    void onAssociation(Connection& c, uint16_t assoc) {
        auto it = c.associations.find(assoc);
        if (it == c.associations.end()) return;
        Bytes payload(65536);
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(it->second->fd, payload.data(), payload.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) return;
            Bytes packet{0x05,
                         0x02,
                         uint8_t(assoc >> 8),
                         uint8_t(assoc),
                         uint8_t(c.packetID >> 8),
                         uint8_t(c.packetID),
                         1,
                         0,
                         uint8_t(n >> 8),
                         uint8_t(n)};
            ++c.packetID;
            if (from.ss_family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&from);
                packet.push_back(0x01);
                const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
                packet.insert(packet.end(), b, b + 4);
                packet.push_back(uint8_t(ntohs(a->sin_port) >> 8));
                packet.push_back(uint8_t(ntohs(a->sin_port)));
            } else {
                auto* a = reinterpret_cast<sockaddr_in6*>(&from);
                packet.push_back(0x02);
                const auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
                packet.insert(packet.end(), b, b + 16);
                packet.push_back(uint8_t(ntohs(a->sin6_port) >> 8));
                packet.push_back(uint8_t(ntohs(a->sin6_port)));
            }
            packet.insert(packet.end(), payload.begin(), payload.begin() + n);
            sendReply(c, std::move(packet));
        }
    }

    // A new stream for each answer while the client allows more; with the
    // last one allowed, every later answer follows on it.
    void sendReply(Connection& c, Bytes packet) {
        ++packetsOut_;
        if (c.replyStream < 0) {
            int64_t id = -1;
            if (ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr) != 0) return;  // dropped
            auto& s = c.streams[id];
            s = std::make_unique<Stream>();
            if (ngtcp2_conn_get_streams_uni_left(c.conn) == 0) {
                c.replyStream = id;
                s->queue(std::move(packet), false);
            } else {
                s->queue(std::move(packet), true);
            }
            return;
        }
        auto it = c.streams.find(c.replyStream);
        if (it != c.streams.end()) it->second->queue(std::move(packet), false);
    }

    void onTCP(Connection& c, int64_t id, short revents) {
        auto it = c.streams.find(id);
        if (it == c.streams.end()) return;
        Stream& s = *it->second;
        if (revents & POLLOUT) writeTCP(c, id, s);
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            Bytes buffer(65536);
            const ssize_t n = ::recv(s.tcp, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                buffer.resize(size_t(n));
                s.queue(std::move(buffer), false);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                s.tcpEOF = true;
                s.queue({}, true);
            }
        }
    }

    void writeTCP(Connection& c, int64_t id, Stream& s) {
        if (s.tcp < 0) return;
        size_t written = 0;
        while (written < s.toTCP.size()) {
            const ssize_t n = ::send(s.tcp, s.toTCP.data() + written, s.toTCP.size() - written,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            written += size_t(n);
        }
        if (written) {
            s.toTCP.erase(s.toTCP.begin(), s.toTCP.begin() + long(written));
            ngtcp2_conn_extend_max_stream_offset(c.conn, id, written);
            ngtcp2_conn_extend_max_offset(c.conn, written);
        }
        if (s.clientFin && s.toTCP.empty() && !s.tcpShut) {
            s.tcpShut = true;
            ::shutdown(s.tcp, SHUT_WR);
        }
    }

    // ---- ngtcp2 callbacks ----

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
        of(userData)->handshakeDone = true;
        ++of(userData)->server->handshakes_;
        return 0;
    }

    static int onStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t length, void* userData, void*) {
        Connection& c = *of(userData);
        auto& slot = c.streams[id];
        if (!slot) slot = std::make_unique<Stream>();
        Stream& s = *slot;
        if (clientUni(id) && s.in.size() + length > kMaxInput) {
            c.server->protocolError(c);
            return 0;
        }
        s.in.insert(s.in.end(), data, data + length);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.clientFin = true;
        c.server->process(c, id, s);
        if (c.reprocess) {
            c.reprocess = false;
            for (auto& [other, stream] : c.streams)
                if (other != id) c.server->process(c, other, *stream);
        }
        return 0;
    }

    static int onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length, void* userData,
                       void*) {
        Connection& c = *of(userData);
        auto it = c.streams.find(id);
        if (it == c.streams.end()) return 0;
        Stream& s = *it->second;
        while (!s.chunks.empty() && s.base + s.chunks.front().size() <= offset + length) {
            s.base += s.chunks.front().size();
            s.chunks.pop_front();
        }
        return 0;
    }

    static int onStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* userData,
                             void*) {
        Connection& c = *of(userData);
        if (auto it = c.streams.find(id); it != c.streams.end()) it->second->closed = true;
        if (clientUni(id)) ngtcp2_conn_extend_max_streams_uni(conn, 1);
        if (clientBidi(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        if (id == c.replyStream) c.replyStream = -1;
        return 0;
    }

    const Options options_;
    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_storage local_{};
    socklen_t localLength_ = 0;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    bool ready_ = false;

    std::vector<std::unique_ptr<Connection>> connections_;
    std::map<std::string, Connection*> byCID_;

    std::atomic<bool> stop_{false}, silent_{false}, closeAll_{false};
    std::atomic<int> handshakes_{0}, authenticated_{0}, authenticationFailures_{0}, connects_{0},
        packetsIn_{0}, packetsOut_{0}, heartbeats_{0}, connectionsOpen_{0};
    mutable std::mutex mutex_;
    std::vector<uint16_t> dissociated_;
    std::vector<uint16_t> associationsSeen_;
    std::string lastConnect_;
    std::thread thread_;
};

}  // namespace tuictest
