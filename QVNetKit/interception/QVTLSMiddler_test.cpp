#include "QVTLSMiddler.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "InterceptionTestSupport.h"
#include "QVHTTPHeader.h"
#include "QVLogTestSupport.h"
#include "QVSSLCertificateManager.h"
#include "QVSSLUtils.h"
#include "QVTLSServerCTXManager.h"
#include "SocketTestPeers.h"
#include "TLSSession.h"

namespace {

using namespace sockettest;
using qv::detail::TLSSession;
using Bytes = std::vector<uint8_t>;

constexpr const char* kPassphrase = "7f3a0c9e51d24b86a0e4c2f1b9d35e67";

std::string textOf(const Bytes& data) { return std::string(data.begin(), data.end()); }

// The interception authority of this process, as PKCS#12 text: making one
// costs an RSA key.
const std::string& authorityText() {
    static const std::string text =
        QVSSLUtils::createCACertificateAndWriteP12WithPassword(kPassphrase);
    return text;
}

// `openssl s_server -www` on loopback: answers a GET with a status page and
// closes.
class WWWOrigin {
public:
    WWWOrigin(const TempDir& dir, const std::string& chain, const std::string& key,
              const std::string& alpn = "")
        : port_(freePort()),
          process_(arguments(port_, chain, key, alpn),
                   dir.file("s_server-" + std::to_string(port_))) {
        ready_ = process_.started() && waitUntil([this] { return canConnect(port_); });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

private:
    static std::vector<std::string> arguments(uint16_t port, const std::string& chain,
                                              const std::string& key, const std::string& alpn) {
        std::vector<std::string> args{
            "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", chain,
            "-key",    key,        "-www"};
        if (!alpn.empty()) {
            args.push_back("-alpn");
            args.push_back(alpn);
        }
        return args;
    }

    uint16_t port_;
    Process process_;
    bool ready_ = false;
};

// `nghttpd` on loopback: an HTTP/2-only origin serving `docs`, echoing
// uploads and ending every response with a trailer field.
class H2Origin {
public:
    H2Origin(const TempDir& dir, const std::string& docs, const std::string& chain,
             const std::string& key)
        : port_(freePort()),
          process_({"nghttpd", "-a", "127.0.0.1", "-d", docs, "--echo-upload", "--trailer",
                    "x-origin-trailer: here", std::to_string(port_), key, chain},
                   dir.file("nghttpd-" + std::to_string(port_))) {
        ready_ = process_.started() && waitUntil([this] { return canConnect(port_); });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    Process process_;
    bool ready_ = false;
};

// Plays both of the middler's connections: the client's (ciphertext kept in
// memory for a TLS client session driven by the test) and the origin's (a
// real TCP connection). Reads are requests that the next bytes of that side
// answer, one batch per request, as a socket's queued reads are.
class TestOwner : public QVTLSMiddlerDelegate {
public:
    explicit TestOwner(uint16_t originPort) {
        if (originPort != 0) {
            originFD_ = connectLoopback(originPort);
            if (originFD_ >= 0) ::fcntl(originFD_, F_SETFL, O_NONBLOCK);
        }
        pump_ = std::thread([this] { run(); });
    }
    ~TestOwner() override {
        stop_ = true;
        pump_.join();
        if (originFD_ >= 0) ::close(originFD_);
    }

    void attach(const std::shared_ptr<QVTLSMiddler>& middler) {
        std::lock_guard lock(mutex_);
        middler_ = middler;
    }
    std::shared_ptr<QVTLSMiddler> middler() {
        std::lock_guard lock(mutex_);
        return middler_.lock();
    }

    // --- the client's end
    void clientSends(const Bytes& bytes) {
        std::lock_guard lock(mutex_);
        toMiddler_.insert(toMiddler_.end(), bytes.begin(), bytes.end());
    }
    // Taken and handed to the middler.
    bool clientBytesTaken() {
        std::lock_guard lock(mutex_);
        return toMiddler_.empty() && !delivering_;
    }
    Bytes takeForClient() {
        std::lock_guard lock(mutex_);
        return std::exchange(toClient_, {});
    }
    // Client write completions are kept back until released.
    void holdClientWriteCompletions(bool hold) {
        std::lock_guard lock(mutex_);
        hold_ = hold;
    }
    void releaseOneClientWriteCompletion() {
        {
            std::lock_guard lock(mutex_);
            if (held_ == 0) return;
            --held_;
        }
        if (auto m = middler()) m->socketDidWriteDataToClientAction();
    }
    int heldCompletions() {
        std::lock_guard lock(mutex_);
        return held_;
    }

    // Filters: what they saw, and what they turn it into.
    std::function<Bytes(Bytes)> clientFilter = [](Bytes b) { return b; };
    std::function<Bytes(Bytes)> serverFilter = [](Bytes b) { return b; };
    std::string clientPlain() {
        std::lock_guard lock(mutex_);
        return clientPlain_;
    }
    std::string serverPlain() {
        std::lock_guard lock(mutex_);
        return serverPlain_;
    }

    // HTTP/2 streams: whether the owner decides them, and what it saw.
    bool decides = false;
    struct H2Call {
        int32_t streamID;
        std::string head;
        std::string body;
        bool complete;
    };
    std::function<QVHTTP2ResponseProcessingResult(const std::string& body)> responseDecision;
    std::vector<H2Call> h2Requests() {
        std::lock_guard lock(mutex_);
        return h2Requests_;
    }
    std::vector<H2Call> h2Responses() {
        std::lock_guard lock(mutex_);
        return h2Responses_;
    }

    std::atomic<int> originReadRequests{0};
    std::atomic<int> originWrites{0};
    std::atomic<int> clientWrites{0};
    std::atomic<int> clientReadRequests{0};

    // --- QVTLSMiddlerDelegate
    Bytes decryptedClientData(Bytes data) override {
        {
            std::lock_guard lock(mutex_);
            clientPlain_ += textOf(data);
        }
        return clientFilter(std::move(data));
    }
    Bytes decryptedServerData(Bytes data) override {
        {
            std::lock_guard lock(mutex_);
            serverPlain_ += textOf(data);
        }
        return serverFilter(std::move(data));
    }
    bool decidesHTTP2Streams() const override { return decides; }
    QVHTTP2RequestProcessingResult processDecryptedH2ClientData(Bytes body, QVHTTPHeader& head,
                                                                int32_t streamID,
                                                                bool complete) override {
        std::lock_guard lock(mutex_);
        h2Requests_.push_back({streamID, head.toString(), textOf(body), complete});
        return QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
    }
    QVHTTP2ResponseProcessingResult processDecryptedH2ServerData(Bytes body, QVHTTPHeader& head,
                                                                 int32_t streamID,
                                                                 bool complete) override {
        {
            std::lock_guard lock(mutex_);
            h2Responses_.push_back({streamID, head.toString(), textOf(body), complete});
        }
        if (responseDecision) return responseDecision(textOf(body));
        return QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
    }

    void socketReadData() override {
        ++clientReadRequests;
        std::lock_guard lock(mutex_);
        ++clientReads_;
    }
    void socketWriteData(Bytes data) override {
        ++clientWrites;
        bool complete = false;
        {
            std::lock_guard lock(mutex_);
            toClient_.insert(toClient_.end(), data.begin(), data.end());
            if (hold_)
                ++held_;
            else
                complete = true;
        }
        if (complete)
            if (auto m = middler()) m->socketDidWriteDataToClientAction();
    }
    void delegateReadData() override {
        ++originReadRequests;
        std::lock_guard lock(mutex_);
        ++originReads_;
    }
    void delegateWriteData(Bytes data) override {
        ++originWrites;
        size_t sent = 0;
        while (originFD_ >= 0 && sent < data.size()) {
            ssize_t n = ::send(originFD_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{originFD_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                break;
            }
        }
        if (auto m = middler()) m->socketReadDataAction();
    }

private:
    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            if (originFD_ >= 0) {
                pollfd p{originFD_, POLLIN, 0};
                if (::poll(&p, 1, 1) > 0) {
                    ssize_t n = ::recv(originFD_, buffer.data(), buffer.size(), 0);
                    if (n > 0) {
                        std::lock_guard lock(mutex_);
                        fromOrigin_.insert(fromOrigin_.end(), buffer.begin(), buffer.begin() + n);
                    }
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            Bytes forClientSide, forOriginSide;
            std::shared_ptr<QVTLSMiddler> m;
            {
                std::lock_guard lock(mutex_);
                m = middler_.lock();
                if (!m) continue;
                if (clientReads_ > 0 && !toMiddler_.empty()) {
                    --clientReads_;
                    forClientSide = std::exchange(toMiddler_, {});
                    delivering_ = true;
                }
                if (originReads_ > 0 && !fromOrigin_.empty()) {
                    --originReads_;
                    forOriginSide = std::exchange(fromOrigin_, {});
                }
            }
            if (!forClientSide.empty()) {
                m->socketDidReadDataAction(std::move(forClientSide));
                std::lock_guard lock(mutex_);
                delivering_ = false;
            }
            if (!forOriginSide.empty()) m->socketWriteDataAction(std::move(forOriginSide));
        }
    }

    std::mutex mutex_;
    std::weak_ptr<QVTLSMiddler> middler_;
    Bytes toMiddler_, toClient_, fromOrigin_;
    int clientReads_ = 0;
    // The relay reads from the origin from the start.
    int originReads_ = 1;
    bool hold_ = false;
    int held_ = 0;
    bool delivering_ = false;
    std::string clientPlain_, serverPlain_;
    std::vector<H2Call> h2Requests_, h2Responses_;
    int originFD_ = -1;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// Lets the middler's queue run what the work queued so far queues in turn
// (its calls of the owner come one turn after the pass that makes them).
void settle(QVTLSMiddler& middler) {
    for (int i = 0; i < 3; ++i) middler.performOnProcessQueueAndWait([] {});
}

// The intercepted application: a TLS client that trusts the interception
// authority (and nothing else) for "localhost".
class TestClient {
public:
    TestClient(TestOwner& owner, const std::string& authorityPEM,
               std::vector<std::string> alpn = {"http/1.1"})
        : owner_(owner), session_(TLSSession::create(TLSSession::Side::Client)) {
        session_->setVerify(TLSSession::Verify::Manual);
        session_->setPeerName("localhost");
        session_->setALPN(alpn);
        trust_ = X509_STORE_new();
        X509_STORE_load_file(trust_, authorityPEM.c_str());
    }
    ~TestClient() { X509_STORE_free(trust_); }

    // Its first flight, kept back (the ClientHello).
    Bytes helloBytes() {
        session_->handshake();
        auto out = session_->takeOutput();
        return Bytes(out->begin(), out->end());
    }

    bool handshake(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            TLSSession::Status status = session_->handshake();
            flush();
            switch (status) {
                case TLSSession::Status::Done:
                    return true;
                case TLSSession::Status::Failed:
                case TLSSession::Status::Closed:
                    return false;
                case TLSSession::Status::Trust:
                    leafDER =
                        session_->trustChain().empty() ? Bytes() : session_->trustChain().front();
                    session_->setTrustDecision(chainTrusted());
                    break;
                case TLSSession::Status::WantInput:
                    waitForInput(end);
                    break;
            }
        }
        return false;
    }

    void send(const std::string& text) {
        session_->write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        flush();
    }

    // Plain text until it holds `marker` (or the time is up).
    std::string receiveUntil(const std::string& marker,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end && received_.find(marker) == std::string::npos) {
            uint8_t buffer[4096];
            TLSSession::Status status;
            size_t n = session_->read(buffer, sizeof buffer, &status);
            if (n > 0) {
                received_.append(reinterpret_cast<char*>(buffer), n);
                continue;
            }
            if (status != TLSSession::Status::WantInput) break;
            waitForInput(end);
        }
        return received_;
    }

    // Plain text that has arrived, waiting up to `limit` for the first.
    Bytes receiveSome(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        Bytes out;
        while (Clock::now() < end) {
            uint8_t buffer[16384];
            TLSSession::Status status;
            const size_t n = session_->read(buffer, sizeof buffer, &status);
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
                continue;
            }
            if (!out.empty() || status != TLSSession::Status::WantInput) break;
            waitForInput(end);
        }
        return out;
    }

    std::string selectedALPN() const { return session_->selectedALPN(); }
    Bytes leafDER;

private:
    void flush() {
        if (session_->outputPending() == 0) return;
        auto out = session_->takeOutput();
        owner_.clientSends(Bytes(out->begin(), out->end()));
    }
    void waitForInput(Clock::time_point end) {
        Bytes in;
        while (Clock::now() < end) {
            in = owner_.takeForClient();
            if (!in.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        session_->feed(std::move(in));
    }
    bool chainTrusted() {
        if (leafDER.empty()) return false;
        const unsigned char* p = leafDER.data();
        X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(leafDER.size()));
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        bool ok = leaf && ctx && X509_STORE_CTX_init(ctx, trust_, leaf, nullptr) == 1;
        if (ok) {
            X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
            ok = X509_verify_cert(ctx) == 1;
        }
        X509_STORE_CTX_free(ctx);
        X509_free(leaf);
        return ok;
    }

    TestOwner& owner_;
    std::unique_ptr<TLSSession> session_;
    X509_STORE* trust_ = nullptr;
    std::string received_;
};

// An HTTP/2 client session over the test client's TLS.
class H2OverTLS {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Stream {
        Fields head, trailers;
        std::string body;
        bool closed = false;
        uint32_t error = 0;
        std::string field(const std::string& name) const {
            for (const auto& [n, v] : head)
                if (n == name) return v;
            return "";
        }
    };

    explicit H2OverTLS(TestClient& tls) : tls_(tls) {
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(
            cb,
            [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
               const uint8_t* value, size_t valueLength, uint8_t, void* self) {
                Stream& s = static_cast<H2OverTLS*>(self)->streams[frame->hd.stream_id];
                const bool trailer = frame->headers.cat == NGHTTP2_HCAT_HEADERS;
                (trailer ? s.trailers : s.head)
                    .emplace_back(std::string(reinterpret_cast<const char*>(name), nameLength),
                                  std::string(reinterpret_cast<const char*>(value), valueLength));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length,
                   void* self) {
                static_cast<H2OverTLS*>(self)->streams[id].body.append(
                    reinterpret_cast<const char*>(data), length);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cb, [](nghttp2_session*, int32_t id, uint32_t error, void* self) {
                Stream& s = static_cast<H2OverTLS*>(self)->streams[id];
                s.closed = true;
                s.error = error;
                return 0;
            });
        nghttp2_session_client_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2OverTLS() { nghttp2_session_del(session_); }

    int32_t request(const std::string& method, const std::string& path,
                    const std::string& body = "") {
        const Fields head{{":method", method},
                          {":scheme", "https"},
                          {":authority", "localhost"},
                          {":path", path}};
        std::vector<nghttp2_nv> list;
        for (const auto& [n, v] : head)
            list.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                            v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        provider.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buffer, size_t length,
                                    uint32_t* flags, nghttp2_data_source*, void* self) {
            auto& pending = static_cast<H2OverTLS*>(self)->uploads_[id];
            const size_t n = std::min(length, pending.size());
            std::memcpy(buffer, pending.data(), n);
            pending.erase(0, n);
            if (pending.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        const int32_t id = nghttp2_submit_request(session_, nullptr, list.data(), list.size(),
                                                  body.empty() ? nullptr : &provider, nullptr);
        if (id > 0 && !body.empty()) uploads_[id] = body;
        return id;
    }

    // Carries both ways until the stream closes (or the time is up).
    bool runUntilClosed(int32_t id,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end && !streams[id].closed) {
            std::string out;
            for (;;) {
                const uint8_t* p;
                const ssize_t n = nghttp2_session_mem_send(session_, &p);
                if (n <= 0) break;
                out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            }
            if (!out.empty()) tls_.send(out);
            const Bytes in = tls_.receiveSome(std::chrono::milliseconds(20));
            if (!in.empty() && nghttp2_session_mem_recv(session_, in.data(), in.size()) < 0)
                return false;
        }
        return streams[id].closed;
    }

    std::map<int32_t, Stream> streams;

private:
    TestClient& tls_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::string> uploads_;
};

bool nghttpdAvailable() { return runProgram({"nghttpd", "--version"}) == 0; }

class QVTLSMiddlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!opensslAvailable()) GTEST_SKIP() << "openssl command missing";
        // The origins' test CA is trusted through SSL_CERT_FILE.
        ASSERT_TRUE(pki.ok);
        QVSSLUtils::reloadTrustStore();
        ASSERT_FALSE(authorityText().empty());
        store = QVSSLCertificateManager::create();
        store->configWithCertificateFolder(dir.file("store"));
        store->configWithP12(authorityText(), kPassphrase);
        ASSERT_TRUE(store->couldWork());
        QVSSLUtils::writeP12(authorityText(), dir.path() + "/", kPassphrase);
        authorityPEM = dir.file("ca.pem");
    }

    struct Leg {
        std::unique_ptr<WWWOrigin> origin;
        std::unique_ptr<H2Origin> h2Origin;
        std::shared_ptr<TestOwner> owner;
        std::shared_ptr<QVTLSMiddler> middler;
        std::unique_ptr<TestClient> client;
    };

    // An origin serving `chain`, an owner connected to it, a middler for
    // `peerName` and a client, nothing sent yet.
    Leg leg(const std::string& chain, const std::string& key, const std::string& peerName,
            bool skipVerify, std::shared_ptr<QVSSLAuthorityStore> issuer = nullptr,
            std::vector<std::string> alpn = {"http/1.1"}, const std::string& originALPN = "") {
        Leg l;
        l.origin = std::make_unique<WWWOrigin>(dir, chain, key, originALPN);
        EXPECT_TRUE(l.origin->ready());
        connect(l, l.origin->port(), peerName, skipVerify, issuer, alpn);
        return l;
    }

    // The same in front of an HTTP/2 origin serving `docs`.
    Leg h2Leg(const std::string& docs, std::vector<std::string> alpn) {
        Leg l;
        l.h2Origin = std::make_unique<H2Origin>(dir, docs, pki.serverChain, pki.serverKey);
        EXPECT_TRUE(l.h2Origin->ready());
        connect(l, l.h2Origin->port(), "localhost", false, nullptr, alpn);
        return l;
    }

    void connect(Leg& l, uint16_t port, const std::string& peerName, bool skipVerify,
                 std::shared_ptr<QVSSLAuthorityStore> issuer, std::vector<std::string> alpn) {
        l.owner = std::make_shared<TestOwner>(port);
        l.owner->decides = ownerDecidesH2;
        l.middler = QVTLSMiddler::create(
            peerName, skipVerify, l.owner,
            issuer ? issuer : std::shared_ptr<QVSSLAuthorityStore>(store), h2Enabled);
        EXPECT_NE(l.middler, nullptr);
        l.owner->attach(l.middler);
        l.client = std::make_unique<TestClient>(*l.owner, authorityPEM, alpn);
    }

    // What the next legs are made with.
    bool h2Enabled = false;
    bool ownerDecidesH2 = false;

    // The owner's relay reports the origin connected: the middler asks for
    // the client's first bytes.
    static void start(Leg& l) { l.middler->socketReadDataAction(); }

    std::string stemOf(const std::string& certificatePath) {
        std::unique_ptr<X509, decltype(&X509_free)> origin(
            QVSSLUtils::certificateFromPath(certificatePath), X509_free);
        return store->selfSignCertificate(origin.get()).value_or("");
    }

    const TestPKI& pki = sharedPKI();
    TempDir dir;
    std::shared_ptr<QVSSLCertificateManager> store;
    std::string authorityPEM;
};

TEST_F(QVTLSMiddlerTest, AFullExchangePassesThroughTheFiltersAndTheLeafIsSharedPerOrigin) {
    auto& contexts = QVTLSServerCTXManager::sharedInstance();
    Leg first = leg(pki.serverChain, pki.serverKey, "localhost", false);
    // The origin answers only a GET; the client's filter makes one.
    first.owner->clientFilter = [](Bytes b) {
        std::string t = textOf(b);
        if (t.rfind("XYZ ", 0) == 0) t.replace(0, 3, "GET");
        return Bytes(t.begin(), t.end());
    };
    first.owner->serverFilter = [](Bytes b) {
        std::string t = textOf(b);
        const std::string from = "HTTP/1.0 200 ok";
        if (auto at = t.find(from); at != std::string::npos)
            t.replace(at, from.size(), "HTTP/1.0 200 intercepted");
        return Bytes(t.begin(), t.end());
    };
    start(first);
    ASSERT_TRUE(first.client->handshake());
    EXPECT_EQ(first.client->selectedALPN(), "http/1.1");
    EXPECT_TRUE(waitUntil([&] { return first.middler->clientHandshakeComplete(); }));
    EXPECT_EQ(first.middler->negotiatedProtocol(), std::optional<std::string>("http/1.1"));

    first.client->send("XYZ /index HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string answer = first.client->receiveUntil("</HTML>");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 intercepted\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("</HTML>"), std::string::npos);
    EXPECT_EQ(first.owner->clientPlain().rfind("XYZ /index HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(first.owner->serverPlain().rfind("HTTP/1.0 200 ok\r\n", 0), 0u);

    // The leaf is the one the store issued for the origin's certificate.
    const std::string stem = stemOf(pki.serverCert);
    ASSERT_FALSE(stem.empty());
    std::unique_ptr<X509, decltype(&X509_free)> issued(
        QVSSLUtils::certificateFromPath(store->getCertificateAndPKeyPathFromFilename(stem).cert),
        X509_free);
    EXPECT_EQ(first.client->leafDER, QVSSLUtils::formatCertificateDER(issued.get()));
    EXPECT_EQ(contexts.borrowCount(stem, false), 1);

    // A second connection to the same origin presents the same leaf from
    // the same context.
    Leg second = leg(pki.serverChain, pki.serverKey, "localhost", false);
    start(second);
    ASSERT_TRUE(second.client->handshake());
    EXPECT_EQ(second.client->leafDER, first.client->leafDER);
    EXPECT_EQ(contexts.borrowCount(stem, false), 2);
    EXPECT_EQ(store->storedCount(), 1u);

    first.middler->stop();
    EXPECT_FALSE(first.middler->clientHandshakeComplete());
    EXPECT_EQ(contexts.borrowCount(stem, false), 1);
    second.middler.reset();  // destruction gives it back too
    EXPECT_TRUE(waitUntil([&] { return contexts.borrowCount(stem, false) == 0; }));
}

// HTTP/2 is offered to the origin only when it is switched on and the owner
// decides HTTP/2 streams; the client is answered with what the origin chose,
// when it offered that. The origin prefers h2 whenever it is offered.
TEST_F(QVTLSMiddlerTest, TheProtocolsOfferedFollowTheSwitchTheOwnerAndTheOrigin) {
    qv::test::LogCapture log;
    struct Case {
        const char* name;
        bool h2Enabled, ownerDecides;
        std::vector<std::string> clientALPN;
        std::string originALPN;
        std::string clientGets;  // "" for no protocol
    };
    const Case cases[] = {
        {"switched off", false, true, {"h2", "http/1.1"}, "h2,http/1.1", "http/1.1"},
        {"owner not deciding streams", true, false, {"h2", "http/1.1"}, "h2,http/1.1", "http/1.1"},
        {"origin picks http/1.1", true, true, {"h2", "http/1.1"}, "http/1.1", "http/1.1"},
        {"client offers only h2, origin http/1.1", true, true, {"h2"}, "http/1.1", ""},
        {"switched on: the same origin picks h2",
         true,
         true,
         {"h2", "http/1.1"},
         "h2,http/1.1",
         "h2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h2Enabled = c.h2Enabled;
        ownerDecidesH2 = c.ownerDecides;
        Leg l = leg(pki.serverChain, pki.serverKey, "localhost", true, nullptr, c.clientALPN,
                    c.originALPN);
        start(l);
        ASSERT_TRUE(l.client->handshake());
        EXPECT_EQ(l.client->selectedALPN(), c.clientGets);
        EXPECT_TRUE(waitUntil([&] { return l.middler->clientHandshakeComplete(); }));
        EXPECT_EQ(l.middler->negotiatedProtocol(),
                  c.clientGets.empty() ? std::nullopt : std::optional<std::string>(c.clientGets));
        if (c.clientGets == "h2") {
            // HTTP/1.1 where the client's HTTP/2 preface belongs ends the
            // connection.
            l.client->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
            EXPECT_TRUE(waitUntil([&] { return l.middler->isClosing(); }));
            EXPECT_TRUE(log.contains("HTTP/2 client bytes refused (error 2) for localhost"));
            continue;
        }
        l.client->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(l.client->receiveUntil("</HTML>").rfind("HTTP/1.0 200 ok", 0), 0u);
        EXPECT_EQ(l.owner->clientPlain().rfind("GET / HTTP/1.1\r\n", 0), 0u);
    }
}

// With h2 on both sides every stream goes through the owner's stream
// decisions, and no plain text reaches its byte filters.
TEST_F(QVTLSMiddlerTest, HTTP2OnBothSidesPassesEachStreamThroughTheOwner) {
    if (!nghttpdAvailable()) GTEST_SKIP() << "nghttpd missing";
    const std::string docs = dir.file("docs");
    std::filesystem::create_directories(docs);
    std::ofstream(docs + "/index.html") << "<html>hello over h2</html>";
    // Past the hold limit: decided on its start, the rest streams.
    std::string large(6 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
    std::ofstream(docs + "/large.bin", std::ios::binary) << large;
    h2Enabled = ownerDecidesH2 = true;
    Leg l = h2Leg(docs, {"h2", "http/1.1"});
    l.owner->responseDecision = [](const std::string& body) {
        if (body == "ping")
            return QVHTTP2ResponseProcessingResult::forwardWithBody(Bytes{'P', 'O', 'N', 'G', '!'});
        return QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
    };
    start(l);
    ASSERT_TRUE(l.client->handshake());
    EXPECT_EQ(l.client->selectedALPN(), "h2");
    EXPECT_TRUE(waitUntil([&] { return l.middler->clientHandshakeComplete(); }));
    EXPECT_EQ(l.middler->negotiatedProtocol(), std::optional<std::string>("h2"));

    H2OverTLS h2(*l.client);
    const int32_t page = h2.request("GET", "/index.html");
    ASSERT_TRUE(h2.runUntilClosed(page));
    EXPECT_EQ(h2.streams[page].error, 0u);
    EXPECT_EQ(h2.streams[page].field(":status"), "200");
    EXPECT_EQ(h2.streams[page].body, "<html>hello over h2</html>");
    EXPECT_EQ(h2.streams[page].trailers, (H2OverTLS::Fields{{"x-origin-trailer", "here"}}));

    // An upload the origin echoes, whose answer the owner replaces.
    const int32_t echo = h2.request("POST", "/echo", "ping");
    ASSERT_TRUE(h2.runUntilClosed(echo));
    EXPECT_EQ(h2.streams[echo].error, 0u);
    EXPECT_EQ(h2.streams[echo].body, "PONG!");
    EXPECT_EQ(h2.streams[echo].field("content-length"), "5");

    const int32_t big = h2.request("GET", "/large.bin");
    ASSERT_TRUE(h2.runUntilClosed(big, std::chrono::milliseconds(60000)));
    EXPECT_EQ(h2.streams[big].error, 0u);
    EXPECT_TRUE(h2.streams[big].body == large);

    const auto requests = l.owner->h2Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].streamID, page);
    EXPECT_EQ(requests[0].head.rfind("GET /index.html HTTP/2\r\nHost: localhost\r\n", 0), 0u);
    EXPECT_TRUE(requests[0].complete);
    EXPECT_EQ(requests[1].streamID, echo);
    EXPECT_EQ(requests[1].body, "ping");
    const auto responses = l.owner->h2Responses();
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_FALSE(responses[2].complete);
    EXPECT_GT(responses[2].body.size(), QVHTTP2Middler::kBodyHoldLimit);
    EXPECT_EQ(responses[0].streamID, page);
    EXPECT_EQ(responses[0].head.rfind("HTTP/2 200", 0), 0u);
    EXPECT_EQ(responses[1].streamID, echo);
    EXPECT_EQ(responses[1].body, "ping");
    EXPECT_EQ(l.owner->clientPlain(), "");
    EXPECT_EQ(l.owner->serverPlain(), "");
    l.middler->stop();
}

TEST_F(QVTLSMiddlerTest, OriginsThatDoNotVerifyAreRefusedUnlessVerificationIsSkipped) {
    struct Case {
        std::string name, chain, key, peerName;
        bool leafAcceptable;  // the leaf copies the origin's validity
    };
    const Case cases[] = {
        {"self-signed", pki.selfSignedCert, pki.selfSignedKey, "localhost", true},
        {"expired", pki.expiredChain, pki.serverKey, "localhost", false},
        {"wrong name", pki.serverChain, pki.serverKey, "wrong.example", true},
    };
    qv::test::LogCapture log;
    for (const Case& c : cases) {
        for (bool skip : {false, true}) {
            SCOPED_TRACE(c.name + (skip ? " skipped" : " verified"));
            const size_t refusals = log.count("TLS client verification failed for " + c.peerName);
            const size_t fatal = log.count("Fatal SSL error on client connect for " + c.peerName);
            const size_t reasons =
                log.count("TLS client verification error: QVSSLUtilsOpenSSLTrust (10)");
            Leg l = leg(c.chain, c.key, c.peerName, skip);
            start(l);
            if (skip) {
                // The origin is taken and a leaf stands in for it.
                EXPECT_EQ(l.client->handshake(), c.leafAcceptable);
                EXPECT_FALSE(l.client->leafDER.empty());
                EXPECT_EQ(log.count("TLS client verification failed for " + c.peerName), refusals);
                continue;
            }
            EXPECT_FALSE(l.client->handshake(std::chrono::milliseconds(300)));
            EXPECT_TRUE(waitUntil([&] {
                return log.count("Fatal SSL error on client connect for " + c.peerName) > fatal;
            }));
            EXPECT_GT(log.count("TLS client verification failed for " + c.peerName), refusals);
            EXPECT_GT(log.count("TLS client verification error: QVSSLUtilsOpenSSLTrust (10)"),
                      reasons);
            // Nothing of a server handshake reached the client.
            settle(*l.middler);
            EXPECT_EQ(l.owner->clientWrites.load(), 0);
            EXPECT_FALSE(l.middler->clientHandshakeComplete());
        }
    }
}

TEST_F(QVTLSMiddlerTest, AStoreThatCannotIssueEndsTheConnectionAfterTheOriginHandshake) {
    Leg l = leg(pki.serverChain, pki.serverKey, "localhost", false,
                std::make_shared<QVIssuingStoreForTests>());
    start(l);
    EXPECT_FALSE(l.client->handshake(std::chrono::milliseconds(1500)));
    settle(*l.middler);
    EXPECT_EQ(l.owner->clientWrites.load(), 0);
    EXPECT_GT(l.owner->originWrites.load(), 0);
    // Closed: client bytes are dropped without a read asked for them.
    const int reads = l.owner->clientReadRequests.load();
    l.middler->socketDidReadDataAction(Bytes{1, 2, 3});
    settle(*l.middler);
    EXPECT_EQ(l.owner->clientReadRequests.load(), reads);
}

TEST_F(QVTLSMiddlerTest, AClientHelloSplitOverRecordsAndReadsIsExaminedWhenComplete) {
    Leg l = leg(pki.serverChain, pki.serverKey, "localhost", true);
    start(l);
    const Bytes hello = l.client->helloBytes();
    ASSERT_GT(hello.size(), 5u);
    ASSERT_EQ(hello[0], 22);
    // The one record's body cut into three records, sent in five pieces.
    const Bytes body(hello.begin() + 5, hello.end());
    Bytes records;
    const size_t cuts[] = {0, 3, body.size() / 2, body.size()};
    for (int i = 0; i < 3; ++i) {
        const size_t length = cuts[i + 1] - cuts[i];
        records.insert(records.end(), {22, hello[1], hello[2], static_cast<uint8_t>(length >> 8),
                                       static_cast<uint8_t>(length & 0xff)});
        records.insert(records.end(), body.begin() + static_cast<ptrdiff_t>(cuts[i]),
                       body.begin() + static_cast<ptrdiff_t>(cuts[i + 1]));
    }
    const size_t pieces[] = {2, 9, 20, records.size() / 2, records.size()};
    size_t sent = 0;
    for (size_t end : pieces) {
        l.owner->clientSends(Bytes(records.begin() + static_cast<ptrdiff_t>(sent),
                                   records.begin() + static_cast<ptrdiff_t>(end)));
        sent = end;
        ASSERT_TRUE(waitUntil([&] { return l.owner->clientBytesTaken(); }));
        if (sent < records.size()) {
            settle(*l.middler);
            EXPECT_EQ(l.owner->originWrites.load(), 0) << "after " << sent << " bytes";
        }
    }
    ASSERT_TRUE(waitUntil([&] { return l.owner->originWrites.load() > 0; }));
    EXPECT_TRUE(l.client->handshake());
    l.client->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(l.client->receiveUntil("</HTML>").find("HTTP/1.0 200 ok"), std::string::npos);
}

TEST_F(QVTLSMiddlerTest, PastTheLimitWithoutACompleteClientHelloTheOriginHandshakeGoesOn) {
    qv::test::LogCapture log;
    Leg l = leg(pki.serverChain, pki.serverKey, "localhost", true);
    start(l);
    // A ClientHello that claims 16 MiB, in records of 16 KiB.
    Bytes junk;
    for (int i = 0; i < 5; ++i) {
        Bytes record{22, 3, 1, 0x40, 0x00};
        record.resize(5 + 0x4000, 0x41);
        if (i == 0) {
            record[5] = 1;
            record[6] = record[7] = record[8] = 0xff;
        }
        junk.insert(junk.end(), record.begin(), record.end());
    }
    ASSERT_GT(junk.size(), 65536u);
    l.owner->clientSends(Bytes(junk.begin(), junk.begin() + 60000));
    ASSERT_TRUE(waitUntil([&] { return l.owner->clientBytesTaken(); }));
    settle(*l.middler);
    EXPECT_EQ(l.owner->originWrites.load(), 0);
    l.owner->clientSends(Bytes(junk.begin() + 60000, junk.end()));
    // The origin is offered its handshake; the client's side then fails on
    // its own.
    EXPECT_TRUE(waitUntil([&] { return l.owner->originWrites.load() > 0; }));
    EXPECT_TRUE(
        waitUntil([&] { return log.contains("Fatal SSL error on server accept for localhost"); }));
    EXPECT_FALSE(l.middler->clientHandshakeComplete());
}

TEST_F(QVTLSMiddlerTest, ClientBytesPilingUpBeforeTheOriginAnswersEndTheConnection) {
    qv::test::LogCapture log;
    // An origin that never answers: the client's side never comes to exist.
    auto owner = std::make_shared<TestOwner>(0);
    auto middler = QVTLSMiddler::create("localhost", true, owner, store);
    ASSERT_NE(middler, nullptr);
    owner->attach(middler);
    middler->socketReadDataAction();
    owner->clientSends(TestClient(*owner, authorityPEM).helloBytes());
    ASSERT_TRUE(waitUntil([&] { return owner->clientBytesTaken(); }));
    settle(*middler);
    EXPECT_EQ(owner->originWrites.load(), 1);  // its ClientHello
    const Bytes record = [] {
        Bytes r{22, 3, 3, 0x40, 0x00};
        r.resize(5 + 0x4000, 0);
        return r;
    }();
    for (int i = 0; i < 17 && owner->originReadRequests.load() == 0; ++i) {
        owner->clientSends(record);
        waitUntil([&] { return owner->clientBytesTaken(); });
        settle(*middler);
    }
    // Woken once, by the disconnect.
    EXPECT_EQ(owner->originReadRequests.load(), 1);
    EXPECT_TRUE(log.contains("TLS middler for localhost: client sent more than 262144 bytes"));
    middler->stop();
}

TEST_F(QVTLSMiddlerTest, ForceDisconnectWakesTheOwnerOnceAndStopMayRunOnTheQueue) {
    auto owner = std::make_shared<TestOwner>(0);
    auto middler = QVTLSMiddler::create("localhost", false, owner, store);
    ASSERT_NE(middler, nullptr);
    owner->attach(middler);
    middler->forceDisconnect();
    middler->performOnProcessQueueAndWait([&] { middler->forceDisconnect(); });
    middler->forceDisconnect();
    EXPECT_EQ(owner->originReadRequests.load(), 1);

    // Closed: its byte path takes nothing, and pending work is dropped.
    bool ran = false;
    middler->performAfterPendingActions([&] { ran = true; });
    middler->socketDidReadDataAction(Bytes{22, 3, 1});
    middler->performOnProcessQueueAndWait(
        [&] { EXPECT_FALSE(middler->performAfterClientWritesDrain([] {}, 1.0)); });
    EXPECT_FALSE(ran);
    EXPECT_EQ(owner->clientReadRequests.load(), 0);

    // stop from the middler's own queue does not wait for itself; nor does
    // a stop queued there.
    middler->performOnProcessQueueAndWait([&] { middler->stop(); });
    std::atomic<bool> stopped{false};
    auto other = QVTLSMiddler::create("localhost", true, owner, store);
    ASSERT_NE(other, nullptr);
    other->performOnProcessQueue([&] {
        other->stop();
        stopped = true;
    });
    EXPECT_TRUE(waitUntil([&] { return stopped.load(); }));
    other->stop();
}

TEST_F(QVTLSMiddlerTest, ClientWritesDrainInOrderAndStallsEndTheWait) {
    qv::test::LogCapture log;
    Leg l = leg(pki.serverChain, pki.serverKey, "localhost", true);
    start(l);
    ASSERT_TRUE(l.client->handshake());
    ASSERT_TRUE(waitUntil([&] { return l.middler->clientHandshakeComplete(); }));
    // Nothing pending once the handshake's writes are reported.
    ASSERT_TRUE(waitUntil([&] {
        bool idle = false;
        l.middler->performOnProcessQueueAndWait(
            [&] { idle = !l.middler->performAfterClientWritesDrain([] {}, 1.0); });
        return idle;
    }));
    // Completions reported more often than writes leave nothing pending.
    l.middler->socketDidWriteDataToClientAction();
    l.middler->socketDidWriteDataToClientAction();
    l.middler->performOnProcessQueueAndWait(
        [&] { EXPECT_FALSE(l.middler->performAfterClientWritesDrain([] {}, 1.0)); });

    l.owner->holdClientWriteCompletions(true);
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        return [&, what] {
            std::lock_guard lock(m);
            order.push_back(what);
        };
    };
    l.middler->sendDataToClient({'o', 'n', 'e', ';'}, note("one"));
    l.middler->sendDataToClient({'t', 'w', 'o', ';'}, note("two"));
    ASSERT_TRUE(waitUntil([&] { return l.owner->heldCompletions() >= 1; }));
    // Empty bytes complete at once, on the caller's thread, however much is
    // pending.
    l.middler->sendDataToClient({}, note("empty"));
    settle(*l.middler);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(order, std::vector<std::string>{"empty"});
    }
    EXPECT_EQ(l.client->receiveUntil("two;").substr(0, 8), "one;two;");
    while (l.owner->heldCompletions() > 0) {
        {
            std::lock_guard lock(m);
            EXPECT_EQ(order.size(), 1u);
        }
        l.owner->releaseOneClientWriteCompletion();
        settle(*l.middler);
    }
    {
        std::lock_guard lock(m);
        EXPECT_EQ(order, (std::vector<std::string>{"empty", "one", "two"}));
    }

    // A client that takes nothing more: the wait ends once, after the stall
    // limit, with the warning.
    std::atomic<int> drained{0};
    l.middler->sendDataToClient({'t', 'h', 'r', 'e', 'e'});
    ASSERT_TRUE(waitUntil([&] { return l.owner->heldCompletions() >= 1; }));
    bool taken = false;
    l.middler->performOnProcessQueueAndWait(
        [&] { taken = l.middler->performAfterClientWritesDrain([&] { ++drained; }, 0.2); });
    EXPECT_TRUE(taken);
    EXPECT_TRUE(waitUntil([&] { return drained.load() == 1; }));
    EXPECT_TRUE(
        log.contains("TLS middler for localhost gave up waiting for the client to take the rest of "
                     "the response"));
    // The write completing later does not run it again.
    l.owner->releaseOneClientWriteCompletion();
    settle(*l.middler);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(drained.load(), 1);

    // A drain that does come runs it once, and no warning is added.
    const size_t warnings = log.count("gave up waiting");
    l.middler->sendDataToClient({'f', 'o', 'u', 'r'});
    ASSERT_TRUE(waitUntil([&] { return l.owner->heldCompletions() >= 1; }));
    l.middler->performOnProcessQueueAndWait(
        [&] { taken = l.middler->performAfterClientWritesDrain([&] { ++drained; }, 0.2); });
    EXPECT_TRUE(taken);
    l.owner->releaseOneClientWriteCompletion();
    EXPECT_TRUE(waitUntil([&] { return drained.load() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(drained.load(), 2);
    EXPECT_EQ(log.count("gave up waiting"), warnings);

    // Closing drops what is queued and what comes after.
    bool late = false;
    l.middler->forceDisconnect();
    l.middler->sendDataToClient({'x'}, [&] { late = true; });
    l.middler->performAfterPendingActions([&] { late = true; });
    settle(*l.middler);
    EXPECT_FALSE(late);
    l.middler->stop();
}

// ---- the ClientHello examination

Bytes realClientHello(std::vector<std::string> alpn) {
    auto session = TLSSession::create(TLSSession::Side::Client);
    session->setVerify(TLSSession::Verify::None);
    session->setPeerName("localhost");
    if (!alpn.empty()) session->setALPN(alpn);
    session->handshake();
    auto out = session->takeOutput();
    return Bytes(out->begin(), out->end());
}

TEST(QVScanClientHello, FindsH2OnlyInACompleteClientHello) {
    const Bytes withH2 = realClientHello({"h2", "http/1.1"});
    const Bytes withoutH2 = realClientHello({"http/1.1", "h2c"});
    const Bytes noALPN = realClientHello({});
    EXPECT_EQ(QVScanClientHello(withH2), QVClientHelloScan::OffersH2);
    EXPECT_EQ(QVScanClientHello(withoutH2), QVClientHelloScan::NoH2);
    EXPECT_EQ(QVScanClientHello(noALPN), QVClientHelloScan::NoH2);
    for (size_t n : {size_t(0), size_t(4), size_t(5), size_t(9), withH2.size() - 1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(QVScanClientHello(std::span<const uint8_t>(withH2).first(n)),
                  QVClientHelloScan::Incomplete);
    }
    // Later records after a complete hello change nothing.
    Bytes more = withH2;
    more.insert(more.end(), {23, 3, 3, 0, 1, 0});
    EXPECT_EQ(QVScanClientHello(more), QVClientHelloScan::OffersH2);

    struct Case {
        const char* name;
        Bytes bytes;
        QVClientHelloScan want;
    };
    const Case cases[] = {
        {"application data first", {23, 3, 3, 0, 1, 0}, QVClientHelloScan::NoH2},
        {"not a ClientHello", {22, 3, 1, 0, 4, 2, 0, 0, 0}, QVClientHelloScan::NoH2},
        {"a ClientHello cut short inside",
         {22, 3, 1, 0, 6, 1, 0, 0, 2, 3, 3},
         QVClientHelloScan::NoH2},
        // Extension lengths that step past the bytes are not followed.
        {"ALPN list longer than its extension",
         [] {
             Bytes hello{1, 0, 0, 0, 3, 3};
             hello.resize(hello.size() + 32, 0);
             hello.insert(hello.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
             hello.insert(hello.end(), {0, 9, 0, 16, 0, 5, 0, 40, 2, 'h', '2'});
             const size_t length = hello.size() - 4;
             hello[1] = 0;
             hello[2] = static_cast<uint8_t>(length >> 8);
             hello[3] = static_cast<uint8_t>(length & 0xff);
             Bytes record{22, 3, 1, static_cast<uint8_t>(hello.size() >> 8),
                          static_cast<uint8_t>(hello.size() & 0xff)};
             record.insert(record.end(), hello.begin(), hello.end());
             return record;
         }(),
         QVClientHelloScan::OffersH2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QVScanClientHello(c.bytes), c.want);
    }
}

TEST(QVScanClientHello, GivesUpPastTheLimitWithoutACompleteHello) {
    // A handshake record announcing a hello far longer than anything sent.
    Bytes bytes{22, 3, 1, 0xff, 0xff, 1, 0xff, 0xff, 0xff};
    while (bytes.size() < 65536) bytes.push_back(0);
    EXPECT_EQ(QVScanClientHello(bytes), QVClientHelloScan::Incomplete);
    bytes.resize(65537, 0);
    EXPECT_EQ(QVScanClientHello(bytes), QVClientHelloScan::NoH2);
}

}  // namespace
