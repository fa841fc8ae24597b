// Our QUIC test server against independent clients: gtlsclient (HTTP/3 over
// ngtcp2 and GnuTLS) for the handshake and stream echo, kdig (DNS over QUIC)
// for the DoQ forwarding to dnsmasq.

#include "QUICTestServer.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "QUICTestPeers.h"
#include "SocketTestPeers.h"

namespace {

using quictest::QUICTestServer;

// The lengths of the STREAM frames on stream 0 that gtlsclient's log shows
// it sent ("tx") or received ("rx"), summed.
uint64_t streamBytes(const std::string& log, const std::string& direction) {
    const std::regex frame("frm " + direction +
                           R"( \S+ \S+ STREAM\(0x[0-9a-f]+\) id=0x0 .*len=(\d+))");
    uint64_t total = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), frame), end; it != end; ++it)
        total += std::stoull((*it)[1]);
    return total;
}

// dnsmasq on 127.0.0.1 answering from its own records only, stopped by PID.
class Dnsmasq {
public:
    explicit Dnsmasq(const std::string& records) : port_(sockettest::freePort()) {
        const std::string conf = dir_.file("dnsmasq.conf");
        std::ofstream(conf) << "port=" << port_ << "\nlisten-address=127.0.0.1\nbind-interfaces\n"
                            << "no-resolv\nno-hosts\nno-poll\n"
                            << records;
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"dnsmasq", "--keep-in-foreground",
                                     "--pid-file=", "--conf-file=" + conf, "--user=root"},
            dir_.file("dnsmasq.out"));
        ready_ = process_->started() &&
                 sockettest::waitUntil([this] { return sockettest::canConnect(port_); });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

private:
    sockettest::TempDir dir_;
    uint16_t port_;
    std::unique_ptr<sockettest::Process> process_;
    bool ready_ = false;
};

// One DNS over QUIC query by kdig; its output.
std::string kdigOverQUIC(const QUICTestServer& server, const std::string& name) {
    sockettest::TempDir dir;
    sockettest::runProgram(
        {"timeout", "20", "kdig", "@" + server.host(), "-p", std::to_string(server.port()), "+quic",
         "+timeout=3", "+retry=0", name, "A"},
        dir.file("kdig.out"));
    return sockettest::readFile(dir.file("kdig.out"));
}

bool kdigAvailable() {
    return sockettest::programAvailable("kdig") && sockettest::programAvailable("dnsmasq");
}

// A bare QUIC client on ngtcp2 and GnuTLS for what no installed client can
// do: DATAGRAM frames, several streams at once, resets, a closed connection
// and exported keying material. It runs on the test's thread; drive() moves
// packets until a condition holds (bounded). Sent bytes are kept until the
// client goes, which the tests' small transfers allow.
class MiniClient {
public:
    struct Stream {
        std::vector<uint8_t> received;
        bool fin = false;
        std::optional<uint64_t> resetCode;
        uint64_t acked = 0;
    };

    MiniClient(const QUICTestServer& server, const std::string& alpn, bool datagrams = false)
        : alpn_(alpn) {
        fd_ = ::socket(server.host() == "::1" ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_storage to =
            quictest::loopbackAddress(server.host() == "::1", server.port(), &remoteLength_);
        remote_ = to;
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&remote_), remoteLength_);
        localLength_ = sizeof local_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &localLength_);

        ngtcp2_callbacks callbacks{};
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = [](uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
            gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
        };
        callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token,
                                             size_t length, void*) {
            cid->datalen = length;
            gnutls_rnd(GNUTLS_RND_NONCE, cid->data, length);
            gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        callbacks.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                                        const uint8_t* data, size_t length, void* self, void*) {
            Stream& s = static_cast<MiniClient*>(self)->streams[id];
            s.received.insert(s.received.end(), data, data + length);
            s.fin = s.fin || (flags & NGTCP2_STREAM_DATA_FLAG_FIN);
            ngtcp2_conn_extend_max_stream_offset(conn, id, length);
            ngtcp2_conn_extend_max_offset(conn, length);
            return 0;
        };
        callbacks.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset,
                                                uint64_t length, void* self, void*) {
            static_cast<MiniClient*>(self)->streams[id].acked = offset + length;
            return 0;
        };
        callbacks.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* self,
                                    void*) {
            static_cast<MiniClient*>(self)->streams[id].resetCode = code;
            return 0;
        };
        callbacks.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t length,
                                     void* self) {
            static_cast<MiniClient*>(self)->datagrams.emplace_back(data, data + length);
            return 0;
        };

        ngtcp2_cid dcid, scid;
        dcid.datalen = 18;
        scid.datalen = 16;
        gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
        gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = 1 << 20;
        params.initial_max_data = 4 << 20;
        params.max_idle_timeout = 10 * NGTCP2_SECONDS;
        params.max_datagram_frame_size = datagrams ? 65535 : 0;
        const ngtcp2_path path = this->path();
        ok_ = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                     &settings, &params, nullptr, this) == 0;

        gnutls_certificate_allocate_credentials(&credentials_);
        gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
        gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(alpn_.data()),
                                static_cast<unsigned>(alpn_.size())};
        ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<MiniClient*>(ref->user_data)->conn_;
        };
        ref_.user_data = this;
        gnutls_session_set_ptr(tls_, &ref_);
        ok_ = ok_ && ngtcp2_crypto_gnutls_configure_client_session(tls_) == 0 &&
              gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) == 0 &&
              gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_) == 0 &&
              gnutls_alpn_set_protocols(tls_, &protocol, 1, 0) == 0 &&
              gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, "localhost", 9) == 0;
        if (ok_) ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    }
    ~MiniClient() {
        if (conn_) ngtcp2_conn_del(conn_);
        if (tls_) gnutls_deinit(tls_);
        if (credentials_) gnutls_certificate_free_credentials(credentials_);
        ::close(fd_);
    }

    bool handshake() {
        return ok_ && drive([this] { return ngtcp2_conn_get_handshake_completed(conn_) != 0; });
    }
    int64_t openStream() {
        int64_t id = -1;
        ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        streams[id];
        return id;
    }
    void send(int64_t id, const std::vector<uint8_t>& bytes, bool fin) {
        outbox_[id].chunks.push_back(bytes);
        outbox_[id].queued += bytes.size();
        outbox_[id].fin = fin;
    }
    void sendDatagram(const std::vector<uint8_t>& bytes) { datagramsOut_.push_back(bytes); }
    // Moves packets until `done` holds or the connection is over (bounded).
    bool drive(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && !closed && std::chrono::steady_clock::now() < end) {
            write();
            pollfd p{fd_, POLLIN, 0};
            const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_), t = now();
            const int wait =
                expiry <= t ? 0 : int(std::min<ngtcp2_tstamp>(expiry - t, 50'000'000) / 1'000'000);
            if (::poll(&p, 1, wait) > 0) {
                uint8_t buffer[65536];
                ssize_t n;
                while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    const ngtcp2_path path = this->path();
                    ngtcp2_pkt_info pi{};
                    if (ngtcp2_conn_read_pkt(conn_, &path, &pi, buffer, size_t(n), now()) != 0) {
                        closed = true;
                        break;
                    }
                }
            }
            if (ngtcp2_conn_get_expiry(conn_) <= now() &&
                ngtcp2_conn_handle_expiry(conn_, now()) != 0)
                closed = true;
        }
        return done();
    }
    // The error the server closed the connection with.
    const ngtcp2_ccerr* closeError() const { return ngtcp2_conn_get_ccerr(conn_); }
    std::vector<uint8_t> exportKeyingMaterial(const QUICTestServer::Export& e) {
        std::vector<uint8_t> out(e.length);
        gnutls_prf_rfc5705(tls_, e.label.size(), e.label.data(), e.context.size(), e.context.data(),
                           e.length, reinterpret_cast<char*>(out.data()));
        return out;
    }
    // The issuer of the certificate the server presented.
    std::string peerIssuer() const {
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(tls_, &count);
        gnutls_x509_crt_t certificate;
        std::string issuer;
        if (!chain || count == 0 || gnutls_x509_crt_init(&certificate) != 0) return issuer;
        char name[256];
        size_t size = sizeof name;
        if (gnutls_x509_crt_import(certificate, &chain[0], GNUTLS_X509_FMT_DER) == 0 &&
            gnutls_x509_crt_get_issuer_dn(certificate, name, &size) == 0)
            issuer.assign(name, size);
        gnutls_x509_crt_deinit(certificate);
        return issuer;
    }
    uint64_t serverMaxDatagramFrameSize() const {
        return ngtcp2_conn_get_remote_transport_params(conn_)->max_datagram_frame_size;
    }

    std::map<int64_t, Stream> streams;
    std::vector<std::vector<uint8_t>> datagrams;
    bool closed = false;

private:
    struct Outbox {
        std::deque<std::vector<uint8_t>> chunks;
        uint64_t queued = 0, sent = 0;
        bool fin = false, finSent = false;
    };

    static ngtcp2_tstamp now() {
        return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
    }
    ngtcp2_path path() {
        return {{reinterpret_cast<ngtcp2_sockaddr*>(&local_), localLength_},
                {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remoteLength_},
                nullptr};
    }

    void write() {
        uint8_t buffer[65536];
        for (int round = 0; round < 1024 && !closed; ++round) {
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize n;
            if (!datagramsOut_.empty() && ngtcp2_conn_get_handshake_completed(conn_)) {
                int accepted = 0;
                ngtcp2_vec v{datagramsOut_.front().data(), datagramsOut_.front().size()};
                n = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, buffer, sizeof buffer,
                                                &accepted, 0, 0, &v, 1, now());
                if (accepted || n < 0) datagramsOut_.pop_front();
                if (n < 0) continue;
            } else {
                auto it = std::find_if(outbox_.begin(), outbox_.end(), [&](auto& e) {
                    return !blocked_.count(e.first) &&
                           (e.second.sent < e.second.queued || (e.second.fin && !e.second.finSent));
                });
                const int64_t id = it == outbox_.end() ? -1 : it->first;
                std::vector<ngtcp2_vec> vecs;
                uint32_t flags = 0;
                if (it != outbox_.end()) {
                    uint64_t offset = 0;
                    for (auto& chunk : it->second.chunks) {
                        if (offset + chunk.size() > it->second.sent && vecs.size() < 16) {
                            const size_t skip =
                                it->second.sent > offset ? size_t(it->second.sent - offset) : 0;
                            vecs.push_back({chunk.data() + skip, chunk.size() - skip});
                        }
                        offset += chunk.size();
                    }
                    if (it->second.fin) flags = NGTCP2_WRITE_STREAM_FLAG_FIN;
                }
                ngtcp2_ssize written = -1;
                n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buffer, sizeof buffer, &written,
                                              flags, id, vecs.data(), vecs.size(), now());
                if (n < 0 && id >= 0 && !ngtcp2_err_is_fatal(int(n))) {
                    blocked_.insert(id);
                    continue;
                }
                if (n < 0) {
                    closed = true;
                    return;
                }
                if (id >= 0 && written >= 0) {
                    it->second.sent += uint64_t(written);
                    if (flags && it->second.sent == it->second.queued) it->second.finSent = true;
                }
            }
            if (n == 0) break;
            ::send(fd_, buffer, size_t(n), 0);
        }
        blocked_.clear();
        ngtcp2_conn_update_pkt_tx_time(conn_, now());
    }

    std::string alpn_;
    int fd_ = -1;
    sockaddr_storage local_{}, remote_{};
    socklen_t localLength_ = 0, remoteLength_ = 0;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
    bool ok_ = false;
    std::map<int64_t, Outbox> outbox_;
    std::set<int64_t> blocked_;
    std::deque<std::vector<uint8_t>> datagramsOut_;
};

TEST(QUICTestServer, GtlsclientCompletesAnH3HandshakeAndGetsItsStreamEchoed) {
    if (!quictest::GtlsClient::available()) GTEST_SKIP() << "gtlsclient not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        QUICTestServer server(pki, {.alpn = {"h3"}, .ipv6 = ipv6});
        ASSERT_TRUE(server.ready());
        quictest::GtlsClient client(server.host(), server.port(), {"/echo-me"});
        const std::string log = client.output();
        EXPECT_NE(log.find("Negotiated ALPN is h3"), std::string::npos) << log;
        EXPECT_EQ(server.handshakes(), 1);
        EXPECT_EQ(server.negotiatedALPN(), "h3");
        EXPECT_GE(server.streamsOpened(), 1);
        const uint64_t sent = streamBytes(log, "tx");
        EXPECT_GT(sent, 0u) << log;
        EXPECT_EQ(streamBytes(log, "rx"), sent) << log;
    }
}

TEST(QUICTestServer, ClientWithoutAnOfferedALPNFailsTheHandshake) {
    if (!quictest::GtlsClient::available()) GTEST_SKIP() << "gtlsclient not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    QUICTestServer server(pki, {.alpn = {"doq"}});
    ASSERT_TRUE(server.ready());
    quictest::GtlsClient client(server.host(), server.port(), {"/"});
    const std::string log = client.output();
    EXPECT_EQ(log.find("Negotiated ALPN"), std::string::npos) << log;
    // CRYPTO_ERROR carrying the no_application_protocol alert (120).
    EXPECT_NE(log.find("0x178"), std::string::npos) << log;
    EXPECT_EQ(server.handshakes(), 0);
}

TEST(QUICTestServer, ForwardsEachDoQStreamToTheDNSServerAndAnswersOnIt) {
    if (!kdigAvailable()) GTEST_SKIP() << "kdig or dnsmasq not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    Dnsmasq dns("address=/quic.test/192.0.2.53\n");
    ASSERT_TRUE(dns.ready());
    QUICTestServer server(
        pki, {.alpn = {"doq"}, .mode = QUICTestServer::Mode::doq, .dnsPort = dns.port()});
    ASSERT_TRUE(server.ready());
    const std::string answer = kdigOverQUIC(server, "quic.test");
    EXPECT_NE(answer.find("192.0.2.53"), std::string::npos) << answer;
    EXPECT_EQ(server.negotiatedALPN(), "doq");

    // The next stream is reset: that query gets no answer, the one after does.
    server.resetNextStream();
    const std::string reset = kdigOverQUIC(server, "quic.test");
    EXPECT_EQ(reset.find("192.0.2.53"), std::string::npos) << reset;
    const std::string again = kdigOverQUIC(server, "quic.test");
    EXPECT_NE(again.find("192.0.2.53"), std::string::npos) << again;
    EXPECT_EQ(server.handshakes(), 3);
}

TEST(QUICTestServer, DoQWithoutAnswerFromTheDNSServerStallsNotCrashes) {
    if (!kdigAvailable()) GTEST_SKIP() << "kdig or dnsmasq not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    quictest::UDPRelay blackHole(0);  // a DNS server that never answers
    QUICTestServer server(
        pki, {.alpn = {"doq"}, .mode = QUICTestServer::Mode::doq, .dnsPort = blackHole.port()});
    ASSERT_TRUE(server.ready());
    const std::string answer = kdigOverQUIC(server, "quic.test");
    EXPECT_EQ(answer.find("ANSWER SECTION"), std::string::npos) << answer;
    EXPECT_EQ(blackHole.received(quictest::UDPRelay::toServer), 1u);
    EXPECT_EQ(server.handshakes(), 1);
}

std::vector<uint8_t> pattern(size_t size, uint64_t seed) {
    std::vector<uint8_t> bytes(size);
    sockettest::ByteStream(seed).fill(bytes.data(), size);
    return bytes;
}

// Several streams at once, one well past the stream's flow-control window:
// every byte comes back on its own stream, and the FIN with it.
TEST(QUICTestServer, EchoesConcurrentStreamsBeyondTheWindowWithTheirFIN) {
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    QUICTestServer server(pki, {.alpn = {"echo"}});
    ASSERT_TRUE(server.ready());
    MiniClient client(server, "echo");
    ASSERT_TRUE(client.handshake());
    const std::vector<size_t> sizes{0, 1, 1200, 1 << 20};
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const int64_t id = client.openStream();
        sent.emplace_back(id, pattern(sizes[i], i + 1));
        client.send(id, sent.back().second, true);
    }
    ASSERT_TRUE(client.drive([&] {
        return std::all_of(sent.begin(), sent.end(),
                           [&](auto& e) { return client.streams[e.first].fin; });
    }));
    for (auto& [id, bytes] : sent) {
        SCOPED_TRACE(bytes.size());
        EXPECT_EQ(client.streams[id].received, bytes);
    }
    EXPECT_EQ(server.streamsOpened(), 4);
}

TEST(QUICTestServer, EchoesDatagramsOnlyWhenItAdvertisesThem) {
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    QUICTestServer server(pki, {.alpn = {"echo"}, .datagrams = true});
    ASSERT_TRUE(server.ready());
    MiniClient client(server, "echo", true);
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(client.serverMaxDatagramFrameSize(), 65535u);
    for (size_t size : {1, 100, 1000}) client.sendDatagram(pattern(size, size));
    ASSERT_TRUE(client.drive([&] { return client.datagrams.size() == 3; }));
    std::sort(client.datagrams.begin(), client.datagrams.end(),
              [](auto& a, auto& b) { return a.size() < b.size(); });
    EXPECT_EQ(client.datagrams[0], pattern(1, 1));
    EXPECT_EQ(client.datagrams[2], pattern(1000, 1000));
    EXPECT_EQ(server.datagramsEchoed(), 3);

    QUICTestServer plain(pki, {.alpn = {"echo"}});
    MiniClient other(plain, "echo", true);
    ASSERT_TRUE(other.handshake());
    EXPECT_EQ(other.serverMaxDatagramFrameSize(), 0u);
}

// Stalled, the server takes (and acknowledges) a stream's bytes but never
// answers; once it stops stalling, new streams are echoed again.
TEST(QUICTestServer, StallsStreamsOnDemand) {
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    QUICTestServer server(pki, {.alpn = {"echo"}, .stall = true});
    ASSERT_TRUE(server.ready());
    MiniClient client(server, "echo");
    ASSERT_TRUE(client.handshake());
    // The server's side completes once the client's Finished has arrived.
    ASSERT_TRUE(client.drive([&] { return server.handshakes() == 1; }));
    const int64_t stalled = client.openStream();
    client.send(stalled, sockettest::bytes("anyone?"), true);
    // The echo would ride with the acknowledgement.
    ASSERT_TRUE(client.drive([&] { return client.streams[stalled].acked == 7; }));
    ASSERT_TRUE(client.drive([&] { return server.streamsOpened() == 1; }));
    EXPECT_TRUE(client.streams[stalled].received.empty());
    EXPECT_FALSE(client.streams[stalled].fin);

    server.setStall(false);
    const int64_t live = client.openStream();
    client.send(live, sockettest::bytes("hello"), true);
    ASSERT_TRUE(client.drive([&] { return client.streams[live].fin; }));
    EXPECT_EQ(sockettest::text(client.streams[live].received), "hello");
    EXPECT_TRUE(client.streams[stalled].received.empty());
}

TEST(QUICTestServer, ResetsTheNextStreamOnlyAndClosesAfterSomeStreams) {
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    QUICTestServer server(pki, {.alpn = {"echo"}});
    ASSERT_TRUE(server.ready());
    server.resetNextStream();
    server.closeAfterStreams(3, 0x100);
    MiniClient client(server, "echo");
    ASSERT_TRUE(client.handshake());
    const int64_t first = client.openStream();
    client.send(first, sockettest::bytes("one"), true);
    ASSERT_TRUE(client.drive([&] { return client.streams[first].resetCode.has_value(); }));
    EXPECT_EQ(client.streams[first].resetCode, QUICTestServer::kResetCode);
    EXPECT_TRUE(client.streams[first].received.empty());

    for (const char* text : {"two", "three"}) {
        const int64_t id = client.openStream();
        client.send(id, sockettest::bytes(text), true);
        ASSERT_TRUE(client.drive([&] { return client.streams[id].fin; })) << text;
        EXPECT_EQ(sockettest::text(client.streams[id].received), text);
    }
    // The third stream done (the reset one counts), the connection closes.
    ASSERT_TRUE(client.drive([&] { return client.closed; }));
    ASSERT_NE(client.closeError(), nullptr);
    EXPECT_EQ(client.closeError()->type, NGTCP2_CCERR_TYPE_APPLICATION);
    EXPECT_EQ(client.closeError()->error_code, 0x100u);
    EXPECT_TRUE(sockettest::waitUntil([&] { return server.connectionsClosed() == 1; }));
}

TEST(QUICTestServer, PresentsTheCertificateItIsGiven) {
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    QUICTestServer usual(pki, {.alpn = {"echo"}});
    MiniClient first(usual, "echo");
    ASSERT_TRUE(first.handshake());
    EXPECT_EQ(first.peerIssuer(), "CN=Veyra Test CA");
    QUICTestServer selfSigned(
        pki, {.alpn = {"echo"}, .chainFile = pki.selfSignedCert, .keyFile = pki.selfSignedKey});
    MiniClient second(selfSigned, "echo");
    ASSERT_TRUE(second.handshake());
    EXPECT_EQ(second.peerIssuer(), "CN=localhost");
    QUICTestServer missing(pki, {.chainFile = "/nonexistent.pem"});
    EXPECT_FALSE(missing.ready());
}

TEST(QUICTestServer, ExportsTheKeyingMaterialTheClientExports) {
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    const QUICTestServer::Export e{"EXPORTER-test-label", "some context", 48};
    QUICTestServer server(pki, {.alpn = {"echo"}, .exportKeyingMaterial = e});
    ASSERT_TRUE(server.ready());
    MiniClient client(server, "echo");
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.drive([&] { return server.handshakes() == 1; }));
    const std::vector<uint8_t> exported = server.exportedKeyingMaterial();
    ASSERT_EQ(exported.size(), 48u);
    EXPECT_EQ(client.exportKeyingMaterial(e), exported);
    EXPECT_NE(client.exportKeyingMaterial({"EXPORTER-other", "some context", 48}), exported);
    EXPECT_NE(client.exportKeyingMaterial({e.label, "", 48}), exported);

    MiniClient second(server, "echo");
    ASSERT_TRUE(second.handshake());
    ASSERT_TRUE(second.drive([&] { return server.handshakes() == 2; }));
    EXPECT_NE(server.exportedKeyingMaterial(), exported);
    EXPECT_EQ(second.exportKeyingMaterial(e), server.exportedKeyingMaterial());
}

// A DoQ message may arrive in pieces; one cut short by the FIN, or with
// bytes after it, is a protocol error on its stream.
TEST(QUICTestServer, DoQReassemblesMessagesAndRefusesBrokenOnes) {
    if (!sockettest::programAvailable("dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    Dnsmasq dns("address=/quic.test/192.0.2.53\n");
    ASSERT_TRUE(dns.ready());
    QUICTestServer server(
        pki, {.alpn = {"doq"}, .mode = QUICTestServer::Mode::doq, .dnsPort = dns.port()});
    ASSERT_TRUE(server.ready());
    MiniClient client(server, "doq");
    ASSERT_TRUE(client.handshake());

    // quic.test A, ID 0 as DoQ asks.
    const std::vector<uint8_t> query{0,   0,   1,   0, 0,   1,   0,   0,   0, 0, 0, 0, 4, 'q',
                                     'u', 'i', 'c', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    const int64_t split = client.openStream();
    client.send(split, {0, uint8_t(query.size())}, false);
    ASSERT_TRUE(client.drive([&] { return client.streams[split].acked == 2; }));
    client.send(split, query, true);
    ASSERT_TRUE(client.drive([&] { return client.streams[split].fin; }));
    const auto& answer = client.streams[split].received;
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(size_t(answer[0]) << 8 | answer[1], answer.size() - 2);
    const std::vector<uint8_t> address{192, 0, 2, 53};
    EXPECT_NE(std::search(answer.begin(), answer.end(), address.begin(), address.end()),
              answer.end());

    std::vector<uint8_t> cutShort{0, uint8_t(query.size())}, trailing = cutShort;
    cutShort.insert(cutShort.end(), query.begin(), query.begin() + 10);
    trailing.insert(trailing.end(), query.begin(), query.end());
    trailing.push_back(0);
    for (const auto& message : {cutShort, trailing}) {
        SCOPED_TRACE(message.size());
        const int64_t id = client.openStream();
        client.send(id, message, true);
        ASSERT_TRUE(client.drive([&] { return client.streams[id].resetCode.has_value(); }));
        EXPECT_EQ(client.streams[id].resetCode, QUICTestServer::kProtocolError);
        EXPECT_TRUE(client.streams[id].received.empty());
    }
}

}  // namespace
