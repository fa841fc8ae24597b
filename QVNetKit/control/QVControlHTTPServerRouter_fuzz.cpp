// The control API router given any request: the input's lines are the
// method, the target (path, percent escapes, query), header lines "name:
// value" up to an empty line, and then the body. The first byte picks the
// entry: the listener's asynchronous or synchronous entry (with a secret in
// force) or the in-process call. Rows registered here read what route
// handlers read: values, names decoded once more, integers from paths.
// Nothing crashes and every request is answered exactly once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVLogManager.h"

namespace {

QVControlHTTPServer* gServer = nullptr;

uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

void registerRows() {
    QVControlAPIRoute names;
    names.name = "fuzz.names";
    names.methods = {"GET", "PUT", "DELETE"};
    names.paths = {"/api/fuzz/", "/proxies/"};
    names.match = QVControlAPIRoute::Prefix;
    names.handler = [](const QVControlAPIRequest& r) {
        auto decoded = QVControlHTTPServer::_percentDecodedOnceMore(r.path);
        int64_t strict = 0;
        bool isStrict = QVControlHTTPServer::_strictInteger(decoded.value_or(""), &strict);
        nlohmann::json data = {
            {"decoded", decoded ? nlohmann::json(*decoded) : nlohmann::json()},
            {"strict", isStrict ? nlohmann::json(strict) : nlohmann::json()},
            {"after", QVControlHTTPServer::_integerPathComponentAfterPrefix("/api/fuzz/", r.path)},
            {"id", QVControlHTTPServer::_connectionIdFromPath(r.path, "/request")},
            {"name", r.value("name").value_or("")},
            {"true", QVControlHTTPServer::_queryValueIsTrue(r.value("persisted"))},
        };
        // Text of any bytes must not stop the envelope from being written.
        return gServer->_ok(data);
    };
    QVControlHTTPServer::registerRoute(names);

    QVControlAPIRoute later;
    later.name = "fuzz.async";
    later.methods = {"POST"};
    later.paths = {"/api/fuzz/"};
    later.match = QVControlAPIRoute::Prefix;
    later.asyncHandler = [](const QVControlAPIRequest& r, QVHTTPResponseCompletion complete) {
        if (r.body.size() % 2)
            complete(gServer->_responseWithAsyncData(
                std::nullopt, QVControlService::errorWithCode(int64_t(r.body.size()), r.path)));
        else
            complete(gServer->_responseWithAsyncData(r.bodyDictionary, std::nullopt));
    };
    QVControlHTTPServer::registerRoute(later);

    // These probes would reach whatever host an input names; the rest of the
    // diagnostics rows answer without leaving the process.
    for (const char* probe : {"diagnostics.ping", "diagnostics.dns-query",
                              "diagnostics.internet-test", "diagnostics.egress-probe"})
        QVControlHTTPServer::removeRoute(probe);
}

std::string_view nextLine(std::string_view& in) {
    auto end = in.find('\n');
    std::string_view line = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    gServer = &QVControlHTTPServer::sharedInstance();
    // A secret in force, so the token check compares; the listener itself
    // is not used.
    gServer->startWithConfiguration(QVConfiguration::createWithContent(
        "[General]\nexternal-http-controller = 127.0.0.1:" + std::to_string(freeLoopbackPort()) +
        "\nexternal-http-secret = fuzz-secret\nexternal-http-cors = true\n"));
    registerRows();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string method(nextLine(in));
    std::string target(nextLine(in));
    QVHTTPHeaders headers;
    for (;;) {
        std::string_view line = nextLine(in);
        if (line.empty()) break;
        auto colon = line.find(':');
        headers[std::string(line.substr(0, colon))] =
            colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1));
    }
    // The body may be made large without a large input.
    std::vector<uint8_t> body(in.begin(), in.end());
    if (mode & 0x10) body.resize(QVControlHTTPServer::kMaximumBodySize + 1 - (mode >> 5), 'b');

    // Rows of the real table may answer later, on another queue (the stored
    // events); the count lives until the last answer.
    struct Count {
        std::mutex lock;
        std::condition_variable changed;
        int answers = 0;
        void add() {
            std::lock_guard guard(lock);
            ++answers;
            changed.notify_all();
        }
    };
    auto count = std::make_shared<Count>();
    switch (mode % 4) {
        case 0:
        case 1:
            gServer->HTTPServer(nullptr, method, target, headers, body,
                                [count](QVHTTPSessionResponse::Ptr r) {
                                    if (!r) std::abort();
                                    (void)r->getData();
                                    count->add();
                                });
            break;
        case 2: {
            auto r = gServer->HTTPServer(nullptr, method, target, headers, body);
            if (!r) std::abort();
            (void)r->getData();
            count->add();
            break;
        }
        default:
            gServer->handleInProcessAPIMethod(
                method, target, body, [count](int64_t status, std::optional<nlohmann::json>) {
                    if (status < 100 || status > 599) std::abort();
                    count->add();
                });
            break;
    }
    std::unique_lock guard(count->lock);
    if (!count->changed.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return count->answers > 0; }))
        std::abort();
    if (count->answers != 1) std::abort();
    return 0;
}
