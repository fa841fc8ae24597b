// The engine's own TLS 1.3 client (QVuTLSSocket over a plain QVGCDTCPSocket,
// fingerprint "chrome", ALPN http/1.1) as a process of its own, for
// utls_bench.sh, which runs it beside curl and `openssl s_time` against the
// same nginx.
//
//   utls_driver [--ca FILE --name NAME] download HOST PORT PATH N
//       One connection, one HTTP/1.1 GET of PATH; the body (exactly N bytes,
//       as its Content-Length says) is read with one read outstanding and
//       thrown away. Prints "bytes B seconds S", S from the start of the
//       connection to the last byte of the body.
//   utls_driver [--ca FILE --name NAME] handshakes HOST PORT SECONDS
//       Full handshakes back to back (connect, handshake, close; each
//       connection closed before the next starts) until SECONDS have passed.
//       Prints "handshakes C seconds S".
//
// HOST is an IP literal (nothing is resolved). Without --ca the server's
// certificate is not checked; with it, the chain must lead to FILE and the
// certificate name NAME, which is also the server name sent.

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVGCDTCPSocket.h"
#include "QVuTLSSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest the driver waits for any one step (a handshake, the next
// bytes of the body, a close) before it gives up on the run.
constexpr std::chrono::seconds kStepLimit{30};
// The response head is bounded: nginx's is a few hundred bytes.
constexpr size_t kMaximumHeadLength = 16384;

struct Target {
    std::string host;
    int64_t port = 0;
    std::string name;  // server name and certificate name
    bool skipVerify = true;
};

// What the socket tells its owner; every callback arrives on the socket's
// own queue, the main thread waits on the condition.
class Client : public QVTCPSocketDelegate {
public:
    // For a download: the request to send once connected, the body length
    // the run expects.
    std::string request;
    uint64_t expectedBody = 0;

    void didConnectWith(QVTCPSocketProtocol* socket) override {
        {
            std::lock_guard lock(mutex_);
            connected_ = true;
            progress_ = true;
        }
        changed_.notify_all();
        if (request.empty()) return;
        socket->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()),
                                               request.size()));
        socket->readData();
    }

    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* socket) override {
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            progress_ = true;
            if (!headDone_) {
                takeHead(data);
            } else {
                body_ += data.size();
            }
            if (!failure_ && headDone_ && body_ > contentLength_)
                failure_ = "the server sent more than its Content-Length";
            if (!failure_ && headDone_ && body_ == contentLength_) finished_ = Clock::now();
            more = !failure_ && !finished_;
        }
        if (more) {
            socket->readData();
        } else {
            changed_.notify_all();
        }
    }

    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}

    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (error && !failure_)
                failure_ =
                    error->domain + " " + std::to_string(error->code) + ": " + error->message;
        }
        changed_.notify_all();
    }

    // Waits until the connection is up or gone; false when it is gone.
    bool waitConnected(std::string* why) {
        if (!waitFor([this] { return connected_ || closed_; }, why)) return false;
        std::lock_guard lock(mutex_);
        if (connected_ && !closed_) return true;
        *why = failure_ ? *failure_ : "the connection ended before the handshake completed";
        return false;
    }
    // Waits until the body is complete; false on an early end or a failure.
    bool waitBody(std::string* why) {
        if (!waitFor([this] { return finished_ || failure_ || closed_; }, why)) return false;
        std::lock_guard lock(mutex_);
        if (finished_) return true;
        *why = failure_ ? *failure_ : "the connection ended before the whole body arrived";
        return false;
    }
    bool waitClosed(std::string* why) {
        return waitFor([this] { return closed_; }, why);
    }
    Clock::time_point finishedAt() {
        std::lock_guard lock(mutex_);
        return *finished_;
    }
    uint64_t bodyBytes() {
        std::lock_guard lock(mutex_);
        return body_;
    }

private:
    // Waits while the socket keeps making progress; a step that makes none
    // for kStepLimit fails the run.
    template <typename Done>
    bool waitFor(Done done, std::string* why) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (done()) return true;
            progress_ = false;
            if (!changed_.wait_for(lock, kStepLimit, [&] { return done() || progress_; })) {
                *why = "no answer within " + std::to_string(kStepLimit.count()) + " s";
                return false;
            }
        }
    }

    // Under the lock.
    void takeHead(const std::vector<uint8_t>& data) {
        head_.append(reinterpret_cast<const char*>(data.data()), data.size());
        const size_t end = head_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (head_.size() > kMaximumHeadLength) failure_ = "the response head is too long";
            return;
        }
        const std::string_view head(head_.data(), end + 2);
        if (head.substr(0, 13) != "HTTP/1.1 200 ") {
            failure_ = "the server answered: " + std::string(head.substr(0, head.find('\r')));
            return;
        }
        static constexpr std::string_view kLength = "\r\ncontent-length:";
        std::string lower(head);
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find(kLength);
        if (at == std::string::npos) {
            failure_ = "the response has no Content-Length";
            return;
        }
        char* stop = nullptr;
        const char* digits = lower.c_str() + at + kLength.size();
        const unsigned long long length = std::strtoull(digits, &stop, 10);
        if (stop == digits || length != expectedBody) {
            failure_ = "the body is not the expected length";
            return;
        }
        headDone_ = true;
        contentLength_ = length;
        body_ = head_.size() - (end + 4);
        head_.clear();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool closed_ = false;
    bool progress_ = false;
    bool headDone_ = false;
    std::string head_;
    uint64_t contentLength_ = 0;
    uint64_t body_ = 0;
    std::optional<Clock::time_point> finished_;
    std::optional<std::string> failure_;
};

std::shared_ptr<QVuTLSSocket> dial(const Target& target, const std::shared_ptr<Client>& client) {
    auto socket = QVuTLSSocket::socketWrapping(QVGCDTCPSocket::create(), target.name,
                                               target.skipVerify, "chrome", {"http/1.1"});
    if (!socket) return nullptr;
    socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(client));
    socket->connectTo(target.host, target.port, false, target.name, target.skipVerify, false);
    return socket;
}

double secondsSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double>(end - start).count();
}

int fail(const std::string& what) {
    std::fprintf(stderr, "utls_driver: %s\n", what.c_str());
    return 1;
}

int download(const Target& target, const std::string& path, uint64_t size) {
    auto client = std::make_shared<Client>();
    client->request = "GET " + path + " HTTP/1.1\r\nHost: " + target.name +
                      "\r\nUser-Agent: utls_driver\r\nAccept: */*\r\n\r\n";
    client->expectedBody = size;
    const auto start = Clock::now();
    auto socket = dial(target, client);
    if (!socket) return fail("no TLS layer for the fingerprint");
    std::string why;
    if (!client->waitConnected(&why)) return fail("handshake: " + why);
    if (!client->waitBody(&why))
        return fail("download after " + std::to_string(client->bodyBytes()) + " bytes: " + why);
    const double seconds = secondsSince(start, client->finishedAt());
    socket->forceDisconnect();
    std::printf("bytes %llu seconds %.6f\n", static_cast<unsigned long long>(size), seconds);
    return 0;
}

int handshakes(const Target& target, double limit) {
    const auto start = Clock::now();
    uint64_t count = 0;
    while (secondsSince(start) < limit) {
        auto client = std::make_shared<Client>();
        auto socket = dial(target, client);
        if (!socket) return fail("no TLS layer for the fingerprint");
        std::string why;
        if (!client->waitConnected(&why))
            return fail("handshake " + std::to_string(count + 1) + ": " + why);
        ++count;
        socket->disconnect();
        if (!client->waitClosed(&why))
            return fail("close after handshake " + std::to_string(count) + ": " + why);
    }
    std::printf("handshakes %llu seconds %.6f\n", static_cast<unsigned long long>(count),
                secondsSince(start));
    return 0;
}

bool parseNumber(const char* text, uint64_t* out) {
    char* stop = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &stop, 10);
    if (errno || stop == text || *stop || text[0] == '-') return false;
    *out = value;
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: utls_driver [--ca FILE --name NAME] download HOST PORT PATH N\n"
                 "       utls_driver [--ca FILE --name NAME] handshakes HOST PORT SECONDS\n");
    return 2;
}

int run(int argc, char** argv) {
    Target target;
    std::string ca;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (std::strcmp(argv[i], "--ca") == 0)
            ca = argv[i + 1];
        else if (std::strcmp(argv[i], "--name") == 0)
            target.name = argv[i + 1];
        else
            return usage();
    }
    if (argc - i < 4) return usage();
    const std::string mode = argv[i];
    target.host = argv[i + 1];
    uint64_t port = 0;
    if (!parseNumber(argv[i + 2], &port) || port == 0 || port > 65535) return usage();
    target.port = int64_t(port);
    if (target.name.empty()) target.name = target.host;
    if (!ca.empty()) {
        // The engine's trust store is read on first use, from here.
        ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
        target.skipVerify = false;
    }
    uint64_t number = 0;
    if (mode == "download" && argc - i == 5 && argv[i + 3][0] == '/' &&
        parseNumber(argv[i + 4], &number))
        return download(target, argv[i + 3], number);
    if (mode == "handshakes" && argc - i == 4 && parseNumber(argv[i + 3], &number) && number > 0)
        return handshakes(target, double(number));
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    // The engine's queues keep worker threads (and sockets closing on them)
    // past main; leaving without static destruction keeps them from
    // running into torn-down state.
    std::_Exit(status);
}
