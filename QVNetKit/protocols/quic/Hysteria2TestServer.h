#pragma once
// A Hysteria2 server of our own on loopback (no packaged one exists), on
// ngtcp2's server API with GnuTLS. It answers the HTTP/3 authentication
// (status 233 for the right "hysteria-auth", 404 otherwise), forwards each
// TCP request stream to a TCP server on loopback, relays UDP messages (with
// fragments both ways) to loopback UDP servers, and may run Salamander over
// every packet. Switches: a TCP response status, closing every connection
// after some bytes went out, and going silent. It counts connections,
// streams, packets and fragments.
//
// Header only: it belongs in test binaries. One thread polls every socket;
// the test's thread only flips switches and reads counts.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QUICTestPeers.h"
#include "QVQPACKEncoder.h"
#include "QVSalamanderObfuscation.h"
#include "SocketTestPeers.h"

namespace hy2test {

class Hysteria2TestServer {
public:
    struct Options {
        std::string password = "secret";
        std::vector<uint8_t> obfsKey{};   // Salamander when non-empty
        uint8_t tcpStatus = 0;            // the status byte of every TCP response
        size_t replyMessageLimit = 1000;  // UDP replies above this go in fragments
        // How long a connection may stay silent before the server drops it;
        // short where a test waits for a client that went away without a word.
        uint64_t idleTimeout = 30 * NGTCP2_SECONDS;
    };

    Hysteria2TestServer(const sockettest::TestPKI& pki, Options options)
        : options_(std::move(options)) {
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
    ~Hysteria2TestServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        connections_.clear();
        if (credentials_) gnutls_certificate_free_credentials(credentials_);
        if (fd_ >= 0) ::close(fd_);
    }
    Hysteria2TestServer(const Hysteria2TestServer&) = delete;
    Hysteria2TestServer& operator=(const Hysteria2TestServer&) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

    // Drops every packet and sends nothing.
    void setSilent(bool silent) { silent_ = silent; }
    // Closes a connection once this many TCP payload bytes went out on it.
    void closeAfterBytes(uint64_t bytes) { closeAfterBytes_ = bytes; }

    int handshakes() const { return handshakes_.load(); }
    int authAccepted() const { return authAccepted_.load(); }
    int authRefused() const { return authRefused_.load(); }
    int tcpStreams() const { return tcpStreams_.load(); }
    int udpMessagesIn() const { return udpMessagesIn_.load(); }
    int udpFragmentsIn() const { return udpFragmentsIn_.load(); }
    int udpFragmentsOut() const { return udpFragmentsOut_.load(); }
    int udpDatagramsForwarded() const { return udpForwarded_.load(); }
    int packetsIn() const { return packetsIn_.load(); }
    // Received packets that look like QUIC v1 long-header packets as they
    // arrived on the wire.
    int longHeaderPacketsIn() const { return longHeaderIn_.load(); }
    int liveConnections() const { return live_.load(); }

private:
    using Bytes = std::vector<uint8_t>;
    static constexpr size_t kCIDLength = 16;
    static constexpr uint64_t kStreamWindow = 1 << 20;
    static constexpr uint64_t kConnectionWindow = 16 << 20;
    static constexpr uint64_t kUnackedLimit = 1 << 20;

    enum class Kind { Unknown, Auth, TCP, Done };
    struct Stream {
        Kind kind = Kind::Unknown;
        Bytes head;  // bytes before the request was complete
        int tcp = -1;
        Bytes toTCP;  // received, not yet written to the TCP server
        bool clientFin = false, tcpWriteShut = false, tcpEOF = false;
        // Send side: chunks stay until acknowledged (ngtcp2 resends from them).
        std::deque<Bytes> chunks;
        uint64_t base = 0, queued = 0, sent = 0;
        bool finQueued = false, finSent = false, blocked = false, closed = false, reset = false;
        void queue(Bytes bytes, bool fin) {
            queued += bytes.size();
            if (!bytes.empty()) chunks.push_back(std::move(bytes));
            finQueued = finQueued || fin;
        }
        ~Stream() {
            if (tcp >= 0) ::close(tcp);
        }
    };
    struct Partial {
        uint16_t packetID = 0;
        std::vector<std::optional<Bytes>> parts;
        size_t got = 0;
    };
    struct UDPSession {
        int fd = -1;
        uint16_t packetID = 0;
        Partial partial;
        ~UDPSession() {
            if (fd >= 0) ::close(fd);
        }
    };
    struct Connection {
        Hysteria2TestServer* server = nullptr;
        ngtcp2_conn* conn = nullptr;
        gnutls_session_t tls = nullptr;
        ngtcp2_crypto_conn_ref ref{};
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        std::map<int64_t, std::unique_ptr<Stream>> streams;
        std::map<uint32_t, std::unique_ptr<UDPSession>> udp;
        std::deque<Bytes> datagrams;
        std::vector<std::pair<int64_t, uint64_t>> toShut;
        uint64_t tcpBytesOut = 0;
        bool authed = false, dead = false, closeNow = false;
        ~Connection() {
            streams.clear();
            udp.clear();
            if (conn) ngtcp2_conn_del(conn);
            if (tls) gnutls_deinit(tls);
        }
    };

    static ngtcp2_tstamp now() {
        return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    static Connection* of(void* p) { return static_cast<Connection*>(p); }
    static std::string cidKey(const uint8_t* cid, size_t n) {
        return std::string(reinterpret_cast<const char*>(cid), n);
    }

    // QUIC variable-length integer at `off`; false when cut off.
    static bool varint(const Bytes& b, size_t& off, uint64_t& v) {
        if (off >= b.size()) return false;
        const size_t n = size_t{1} << (b[off] >> 6);
        if (b.size() - off < n) return false;
        v = b[off] & 0x3F;
        for (size_t i = 1; i < n; ++i) v = v << 8 | b[off + i];
        off += n;
        return true;
    }
    static void putVarint(Bytes& out, uint64_t v) {
        if (v < 64) {
            out.push_back(uint8_t(v));
        } else if (v < 16384) {
            out.push_back(uint8_t(0x40 | v >> 8));
            out.push_back(uint8_t(v));
        } else {
            out.push_back(uint8_t(0x80 | v >> 24));
            out.push_back(uint8_t(v >> 16));
            out.push_back(uint8_t(v >> 8));
            out.push_back(uint8_t(v));
        }
    }

    // ---- the loop ----

    void run() {
        Bytes buffer(65536);
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            std::vector<std::pair<Connection*, int64_t>> tcpOf;
            std::vector<std::pair<Connection*, uint32_t>> udpOf;
            for (auto& c : connections_) {
                for (auto& [id, s] : c->streams) {
                    if (s->tcp < 0 || s->tcpEOF) continue;
                    short events = 0;
                    if (s->queued - s->base < kUnackedLimit) events |= POLLIN;
                    if (!s->toTCP.empty()) events |= POLLOUT;
                    fds.push_back({s->tcp, events, 0});
                    tcpOf.emplace_back(c.get(), id);
                }
                for (auto& [sid, u] : c->udp) {
                    fds.push_back({u->fd, POLLIN, 0});
                    udpOf.emplace_back(c.get(), sid);
                }
            }
            const size_t tcpEnd = 1 + tcpOf.size();
            ::poll(fds.data(), fds.size(), nextTimeout());
            for (int i = 0; i < 256 && (fds[0].revents & POLLIN); ++i) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n <= 0) break;
                onPacket(Bytes(buffer.begin(), buffer.begin() + n), from, fromLength);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                if (i < tcpEnd)
                    onTCP(*tcpOf[i - 1].first, tcpOf[i - 1].second, fds[i].revents);
                else
                    onUDPReply(*udpOf[i - tcpEnd].first, udpOf[i - tcpEnd].second);
            }
            const ngtcp2_tstamp ts = now();
            for (auto& c : connections_) {
                if (!c->dead && ngtcp2_conn_get_expiry(c->conn) <= ts) {
                    if (ngtcp2_conn_handle_expiry(c->conn, ts) != 0) c->dead = true;
                }
                flush(*c);
            }
            sweep();
        }
    }

    int nextTimeout() const {
        ngtcp2_tstamp next = now() + 20'000'000;
        for (auto& c : connections_) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
        const ngtcp2_tstamp ts = now();
        return next <= ts ? 0 : static_cast<int>((next - ts + 999'999) / 1'000'000);
    }

    void sendPacket(const uint8_t* data, size_t n, const sockaddr* to, socklen_t toLength) {
        if (silent_) return;
        if (options_.obfsKey.empty()) {
            ::sendto(fd_, data, n, 0, to, toLength);
            return;
        }
        auto wire = QVSalamanderObfuscation::obfuscatePayload(
            std::span<const uint8_t>(data, n), std::span<const uint8_t>(options_.obfsKey));
        if (wire) ::sendto(fd_, wire->data(), wire->size(), 0, to, toLength);
    }

    void onPacket(Bytes packet, const sockaddr_storage& from, socklen_t fromLength) {
        ++packetsIn_;
        if (packet.size() >= 5 && (packet[0] & 0x80) && packet[1] == 0 && packet[2] == 0 &&
            packet[3] == 0 && packet[4] == 1)
            ++longHeaderIn_;
        if (silent_) return;
        if (!options_.obfsKey.empty()) {
            if (packet.size() <= 8) return;
            auto plain = QVSalamanderObfuscation::deobfuscatePayload(
                std::span<const uint8_t>(packet), std::span<const uint8_t>(options_.obfsKey));
            if (!plain) return;
            packet = std::move(*plain);
        }
        ngtcp2_version_cid vc;
        if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCIDLength) != 0)
            return;
        Connection* c = nullptr;
        if (auto it = byCID_.find(cidKey(vc.dcid, vc.dcidlen)); it != byCID_.end()) c = it->second;
        if (!c) {
            ngtcp2_pkt_hd hd;
            if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
            c = accept(hd, from, fromLength);
            if (!c) return;
        }
        if (c->dead) return;
        ngtcp2_path path{
            {reinterpret_cast<ngtcp2_sockaddr*>(&local_), localLength_},
            {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from)), fromLength},
            nullptr};
        ngtcp2_pkt_info pi{};
        if (ngtcp2_conn_read_pkt(c->conn, &path, &pi, packet.data(), packet.size(), now()) != 0)
            closeConnection(*c, 0x101);
    }

    Connection* accept(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from,
                       socklen_t fromLength) {
        if (connections_.size() >= 512) return nullptr;
        auto c = std::make_unique<Connection>();
        c->server = this;
        c->peer = from;
        c->peerLength = fromLength;
        ngtcp2_cid scid;
        scid.datalen = kCIDLength;
        gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
        ngtcp2_callbacks cb{};
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = [](uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) {
            gnutls_rnd(GNUTLS_RND_NONCE, dest, n);
        };
        cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t n,
                                      void* user) {
            cid->datalen = n;
            gnutls_rnd(GNUTLS_RND_NONCE, cid->data, n);
            gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
            of(user)->server->byCID_[cidKey(cid->data, n)] = of(user);
            return 0;
        };
        cb.handshake_completed = [](ngtcp2_conn*, void* user) {
            ++of(user)->server->handshakes_;
            return 0;
        };
        cb.recv_stream_data = onStreamData;
        cb.acked_stream_data_offset = onAcked;
        cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
            auto& streams = of(user)->streams;
            if (auto it = streams.find(id); it != streams.end()) it->second->closed = true;
            return 0;
        };
        // A reset from the client ends the proxied connection: our side is
        // shut too, and the stream is forgotten once ngtcp2 closes it (it
        // still reads the chunks it has not seen acknowledged until then).
        cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
            auto& streams = of(user)->streams;
            if (auto it = streams.find(id); it != streams.end() && !it->second->reset) {
                it->second->reset = true;
                of(user)->toShut.emplace_back(id, 0x100);
            }
            return 0;
        };
        cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t n, void* user) {
            of(user)->server->onDatagram(*of(user), Bytes(data, data + n));
            return 0;
        };
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now();
        // The windows the credit given back may grow to: never below the
        // initial ones (ngtcp2's defaults are smaller, and credit would
        // otherwise stop at the initial window).
        settings.max_window = 4 * kConnectionWindow;
        settings.max_stream_window = 4 * kStreamWindow;
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_remote = kStreamWindow;
        params.initial_max_stream_data_uni = kStreamWindow;
        params.initial_max_data = kConnectionWindow;
        params.initial_max_streams_bidi = 1000;
        params.initial_max_streams_uni = 8;
        params.max_idle_timeout = options_.idleTimeout;
        params.max_datagram_frame_size = 65535;
        params.original_dcid = hd.dcid;
        params.original_dcid_present = 1;
        ngtcp2_path path{
            {reinterpret_cast<ngtcp2_sockaddr*>(&local_), localLength_},
            {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from)), fromLength},
            nullptr};
        if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                   &params, nullptr, c.get()) != 0)
            return nullptr;
        if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return nullptr;
        c->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->conn; };
        c->ref.user_data = c.get();
        gnutls_session_set_ptr(c->tls, &c->ref);
        gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
        if (ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0 ||
            gnutls_priority_set_direct(c->tls,
                                       "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
                                       "+AES-256-GCM:+CHACHA20-POLY1305",
                                       nullptr) != 0 ||
            gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
            gnutls_alpn_set_protocols(c->tls, &h3, 1, GNUTLS_ALPN_MANDATORY) != 0)
            return nullptr;
        ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
        byCID_[cidKey(hd.dcid.data, hd.dcid.datalen)] = c.get();
        byCID_[cidKey(scid.data, scid.datalen)] = c.get();
        ++live_;
        connections_.push_back(std::move(c));
        return connections_.back().get();
    }

    // ---- streams ----

    static int onStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t n, void* user, void*) {
        Connection& c = *of(user);
        auto& slot = c.streams[id];
        if (!slot) slot = std::make_unique<Stream>();
        Stream& s = *slot;
        const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
        if ((id & 0x2) || s.kind == Kind::Done || s.kind == Kind::Auth) {
            // Control and QPACK streams, and anything after a request's
            // answer: taken and forgotten.
            ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
            ngtcp2_conn_extend_max_offset(c.conn, n);
            return 0;
        } else if (s.kind == Kind::TCP) {
            s.toTCP.insert(s.toTCP.end(), data, data + n);
        } else {
            s.head.insert(s.head.end(), data, data + n);
            ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
            ngtcp2_conn_extend_max_offset(c.conn, n);
        }
        if (fin) s.clientFin = true;
        if (s.kind == Kind::Unknown) c.server->onRequest(c, id, s);
        if (s.kind == Kind::TCP) c.server->pumpToTCP(c, id, s);
        return 0;
    }

    static int onAcked(ngtcp2_conn*, int64_t id, uint64_t, uint64_t n, void* user, void*) {
        auto& streams = of(user)->streams;
        auto it = streams.find(id);
        if (it == streams.end()) return 0;
        Stream& s = *it->second;
        s.base += n;
        // Drop the chunks wholly acknowledged.
        uint64_t start = s.queued;
        for (auto& chunk : s.chunks) start -= chunk.size();
        while (!s.chunks.empty() && start + s.chunks.front().size() <= s.base) {
            start += s.chunks.front().size();
            s.chunks.pop_front();
        }
        return 0;
    }

    void onRequest(Connection& c, int64_t id, Stream& s) {
        if (s.head.empty()) return;
        if (s.head[0] == 0x01) {
            size_t off = 1;
            uint64_t length = 0;
            if (!varint(s.head, off, length) || s.head.size() - off < length) return;
            s.kind = Kind::Auth;
            QVQPACKEncoder codec;
            auto fields =
                codec.decodeHeaders(std::span<const uint8_t>(s.head.data() + off, length), id);
            const bool ok = fields && fields->count("hysteria-auth") &&
                            (*fields)["hysteria-auth"] == options_.password &&
                            (*fields)[":path"] == "/auth" && (*fields)[":method"] == "POST";
            auto section = codec.encodeHeaders({{":status", ok ? "233" : "404"}});
            Bytes frame{0x01};
            putVarint(frame, section ? section->size() : 0);
            if (section) frame.insert(frame.end(), section->begin(), section->end());
            s.queue(std::move(frame), true);
            if (ok) {
                c.authed = true;
                ++authAccepted_;
            } else {
                ++authRefused_;
            }
            return;
        }
        size_t off = 0;
        uint64_t type = 0, addressLength = 0, paddingLength = 0;
        if (!varint(s.head, off, type)) return;
        if (type != 0x401 || !c.authed) {
            s.kind = Kind::Done;
            c.toShut.emplace_back(id, 0x100);
            return;
        }
        if (!varint(s.head, off, addressLength) || s.head.size() - off < addressLength) return;
        const std::string address(s.head.begin() + off, s.head.begin() + off + addressLength);
        off += addressLength;
        if (!varint(s.head, off, paddingLength) || s.head.size() - off < paddingLength) return;
        off += paddingLength;
        s.kind = Kind::TCP;
        ++tcpStreams_;
        s.toTCP.assign(s.head.begin() + off, s.head.end());
        s.head.clear();
        // Bytes after the request count against flow control only once they
        // reach the TCP server.
        const uint16_t port = portOfAddress(address);
        uint8_t status = options_.tcpStatus;
        if (status == 0) {
            s.tcp = port ? sockettest::connectLoopback(port) : -1;
            if (s.tcp < 0) status = 1;
        }
        Bytes response{status};
        const std::string message = status ? "refused" : "";
        putVarint(response, message.size());
        response.insert(response.end(), message.begin(), message.end());
        putVarint(response, 5);
        response.insert(response.end(), 5, 'p');
        s.queue(std::move(response), status != 0);
        if (status != 0) s.kind = Kind::Done;
    }

    static uint16_t portOfAddress(const std::string& address) {
        const size_t colon = address.rfind(':');
        const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
        if (host != "127.0.0.1" && host != "localhost") return 0;
        try {
            return static_cast<uint16_t>(std::stoul(address.substr(colon + 1)));
        } catch (...) {
            return 0;
        }
    }

    void pumpToTCP(Connection& c, int64_t id, Stream& s) {
        while (!s.toTCP.empty() && s.tcp >= 0) {
            const ssize_t n =
                ::send(s.tcp, s.toTCP.data(), s.toTCP.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            s.toTCP.erase(s.toTCP.begin(), s.toTCP.begin() + n);
            ngtcp2_conn_extend_max_stream_offset(c.conn, id, uint64_t(n));
            ngtcp2_conn_extend_max_offset(c.conn, uint64_t(n));
        }
        if (s.clientFin && s.toTCP.empty() && s.tcp >= 0 && !s.tcpWriteShut) {
            ::shutdown(s.tcp, SHUT_WR);
            s.tcpWriteShut = true;
        }
    }

    void onTCP(Connection& c, int64_t id, short revents) {
        auto it = c.streams.find(id);
        if (it == c.streams.end()) return;
        Stream& s = *it->second;
        if (revents & POLLOUT) pumpToTCP(c, id, s);
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            Bytes chunk(65536);
            const ssize_t n = ::recv(s.tcp, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) {
                chunk.resize(size_t(n));
                c.tcpBytesOut += chunk.size();
                s.queue(std::move(chunk), false);
                if (closeAfterBytes_ && c.tcpBytesOut >= closeAfterBytes_) c.closeNow = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                s.tcpEOF = true;
                s.queue({}, true);
            }
        }
    }

    // ---- UDP ----

    void onDatagram(Connection& c, Bytes d) {
        if (!c.authed || d.size() < 8) return;
        ++udpMessagesIn_;
        const uint32_t sessionID =
            uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
        const uint16_t packetID = uint16_t(d[4] << 8 | d[5]);
        const uint8_t fragmentID = d[6], count = d[7];
        size_t off = 8;
        uint64_t addressLength = 0;
        if (!varint(d, off, addressLength) || d.size() - off < addressLength) return;
        const std::string address(d.begin() + off, d.begin() + off + addressLength);
        off += addressLength;
        if (count == 0 || fragmentID >= count) return;
        Bytes payload(d.begin() + off, d.end());
        auto& slot = c.udp[sessionID];
        if (!slot) {
            slot = std::make_unique<UDPSession>();
            slot->fd = quictest::bindLoopbackUDP(false);
        }
        UDPSession& u = *slot;
        if (count > 1) {
            ++udpFragmentsIn_;
            if (u.partial.packetID != packetID || u.partial.parts.size() != count) {
                u.partial = Partial{packetID, std::vector<std::optional<Bytes>>(count), 0};
            }
            if (u.partial.parts[fragmentID]) return;
            u.partial.parts[fragmentID] = std::move(payload);
            if (++u.partial.got < count) return;
            payload.clear();
            for (auto& part : u.partial.parts)
                payload.insert(payload.end(), part->begin(), part->end());
            u.partial = Partial{};
        }
        const uint16_t port = portOfAddress(address);
        if (!port) return;
        socklen_t length = 0;
        const sockaddr_storage to = quictest::loopbackAddress(false, port, &length);
        if (::sendto(u.fd, payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), length) >= 0)
            ++udpForwarded_;
    }

    void onUDPReply(Connection& c, uint32_t sessionID) {
        UDPSession& u = *c.udp[sessionID];
        Bytes buffer(65536);
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(u.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) return;
        buffer.resize(size_t(n));
        const std::string address = "127.0.0.1:" + std::to_string(quictest::portOf(from));
        Bytes header(8);
        putVarint(header, address.size());
        header.insert(header.end(), address.begin(), address.end());
        const size_t room = options_.replyMessageLimit - header.size();
        const size_t count = buffer.empty() ? 1 : (buffer.size() + room - 1) / room;
        if (count > 255) return;
        u.packetID = u.packetID == 65535 ? 1 : u.packetID + 1;
        for (size_t i = 0; i < count; ++i) {
            Bytes m = header;
            m[0] = uint8_t(sessionID >> 24);
            m[1] = uint8_t(sessionID >> 16);
            m[2] = uint8_t(sessionID >> 8);
            m[3] = uint8_t(sessionID);
            m[4] = uint8_t(u.packetID >> 8);
            m[5] = uint8_t(u.packetID);
            m[6] = uint8_t(i);
            m[7] = uint8_t(count);
            const size_t begin = i * room, end = std::min(buffer.size(), begin + room);
            m.insert(m.end(), buffer.begin() + begin, buffer.begin() + end);
            if (count > 1) ++udpFragmentsOut_;
            c.datagrams.push_back(std::move(m));
        }
    }

    // ---- sending ----

    void flush(Connection& c) {
        if (c.dead) return;
        for (auto [id, code] : c.toShut) ngtcp2_conn_shutdown_stream(c.conn, 0, id, code);
        c.toShut.clear();
        if (c.closeNow) return closeConnection(c, 0x100);
        for (auto& [id, s] : c.streams) s->blocked = false;
        Bytes buffer(65536);
        for (int round = 0; round < 2048; ++round) {
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize n;
            if (!c.datagrams.empty()) {
                int accepted = 0;
                ngtcp2_vec v{c.datagrams.front().data(), c.datagrams.front().size()};
                n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, buffer.data(), buffer.size(),
                                                &accepted, 0, 0, &v, 1, now());
                if (n < 0 && ngtcp2_err_is_fatal(int(n))) return closeConnection(c, 0x101);
                if (accepted || n < 0) c.datagrams.pop_front();
                if (n < 0) continue;
            } else {
                Stream* s = nullptr;
                int64_t id = -1;
                for (auto& [sid, st] : c.streams) {
                    if (!st->blocked && !st->closed && !st->reset &&
                        (st->sent < st->queued || (st->finQueued && !st->finSent))) {
                        s = st.get();
                        id = sid;
                        break;
                    }
                }
                std::vector<ngtcp2_vec> vecs;
                if (s) {
                    uint64_t offset = s->queued;
                    for (auto& chunk : s->chunks) offset -= chunk.size();
                    for (auto& chunk : s->chunks) {
                        const uint64_t end = offset + chunk.size();
                        if (end > s->sent && vecs.size() < 16) {
                            const size_t skip = size_t(s->sent > offset ? s->sent - offset : 0);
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
                    return closeConnection(c, 0x101);
                }
                if (s && written >= 0) {
                    s->sent += uint64_t(written);
                    if (flags && s->sent == s->queued) s->finSent = true;
                }
            }
            if (n == 0) break;
            sendPacket(buffer.data(), size_t(n),
                       reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                       ps.path.remote.addrlen);
        }
        ngtcp2_conn_update_pkt_tx_time(c.conn, now());
    }

    void closeConnection(Connection& c, uint64_t code) {
        ngtcp2_ccerr error;
        ngtcp2_ccerr_default(&error);
        ngtcp2_ccerr_set_application_error(&error, code, nullptr, 0);
        Bytes buffer(1500);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
            c.conn, &ps.path, &pi, buffer.data(), buffer.size(), &error, now());
        if (n > 0)
            sendPacket(buffer.data(), size_t(n),
                       reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                       ps.path.remote.addrlen);
        c.dead = true;
    }

    void sweep() {
        for (auto& c : connections_) {
            std::erase_if(c->streams, [](auto& e) { return e.second->closed; });
            if (!c->dead) continue;
            --live_;
            std::erase_if(byCID_, [&](auto& e) { return e.second == c.get(); });
        }
        std::erase_if(connections_, [](auto& c) { return c->dead; });
    }

    Options options_;
    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_storage local_{};
    socklen_t localLength_ = 0;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false}, silent_{false};
    std::atomic<uint64_t> closeAfterBytes_{0};
    std::thread thread_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::map<std::string, Connection*> byCID_;
    std::atomic<int> handshakes_{0}, authAccepted_{0}, authRefused_{0}, tcpStreams_{0};
    std::atomic<int> udpMessagesIn_{0}, udpFragmentsIn_{0}, udpFragmentsOut_{0}, udpForwarded_{0};
    std::atomic<int> packetsIn_{0}, longHeaderIn_{0}, live_{0};
};

}  // namespace hy2test
