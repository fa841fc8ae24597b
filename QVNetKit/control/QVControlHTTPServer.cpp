#include "QVControlHTTPServer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "QVConfiguration.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVStringExtensions.h"
#include "QVPlatformGate.h"
#include "QVSystemNetwork.h"
#include "QVURL.h"

namespace {

constexpr int64_t kMaximumPort = 65535;
// A token file larger than this is not ours to read as a token.
constexpr size_t kMaximumTokenFileBytes = 4096;

std::mutex gTokenPathLock;
std::function<std::optional<std::string>()> gTokenPathProvider;

std::function<std::shared_ptr<QVConfiguration>()> gRunningConfigurationProvider;

std::optional<std::string> tokenPath() {
    std::function<std::optional<std::string>()> provider;
    {
        std::lock_guard lock(gTokenPathLock);
        provider = gTokenPathProvider;
    }
    if (!provider) return std::nullopt;
    return provider();
}

bool isNone(std::string_view secret) { return qv::detail::asciiLowercased(secret) == "none"; }

struct Endpoint {
    std::string host;
    int64_t port = 0;
};

// The controller's host ("127.0.0.1" when empty) and port; none without an
// address.
std::optional<Endpoint> endpointOf(const QVConfiguration* configuration) {
    if (!configuration || !configuration->externalHTTPController) return std::nullopt;
    Endpoint e;
    if (auto url = QVURL::URLWithString(*configuration->externalHTTPController)) {
        e.host = url->host();
        e.port = url->port().value_or(0);
    }
    if (e.host.empty()) e.host = "127.0.0.1";
    return e;
}

// The trimmed text of a small file; none when it is missing, unreadable or
// too large.
std::optional<std::string> readTokenFile(const std::string& path) {
    // Not blocking: a FIFO put in its place must not hold the engine's start.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[1024];
    bool tooLarge = false;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
        if (text.size() > kMaximumTokenFileBytes) {
            tooLarge = true;
            break;
        }
    }
    ::close(fd);
    if (tooLarge) return std::nullopt;
    return std::string(qv::detail::trimWhitespaceAndNewlines(text));
}

QVError posixError(const std::string& what) {
    return QVError{"NSPOSIXErrorDomain", errno, what + ": " + std::strerror(errno)};
}

// Writes the whole file through a temporary file in the same folder, created
// owner-only so the token is never readable by others, then renamed over the
// path.
std::optional<QVError> writeTokenFile(const std::string& path, const std::string& token) {
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return posixError("create");
    size_t written = 0;
    while (written < token.size()) {
        ssize_t n = ::write(fd, token.data() + written, token.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            auto error = posixError("write");
            ::close(fd);
            ::unlink(name.data());
            return error;
        }
        written += size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        auto error = posixError("write");
        ::unlink(name.data());
        return error;
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        auto error = posixError("rename");
        ::unlink(name.data());
        return error;
    }
    return std::nullopt;
}

std::string generateToken() {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();  // the system's random source never fails here
        got += size_t(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (uint8_t b : bytes) {
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 15]);
    }
    return token;
}

}  // namespace

QVControlHTTPServer& QVControlHTTPServer::sharedInstance() {
    static std::shared_ptr<QVControlHTTPServer>* instance =
        new std::shared_ptr<QVControlHTTPServer>(create());
    return **instance;
}

std::shared_ptr<QVControlHTTPServer> QVControlHTTPServer::create() {
    return std::shared_ptr<QVControlHTTPServer>(new QVControlHTTPServer());
}

QVControlHTTPServer::~QVControlHTTPServer() {
    std::shared_ptr<QVGCDHTTPServer> server;
    {
        std::lock_guard lock(lock_);
        server = std::move(server_);
    }
    if (server) server->stop();
}

void QVControlHTTPServer::setTokenPathProvider(
    std::function<std::optional<std::string>()> provider) {
    std::lock_guard lock(gTokenPathLock);
    gTokenPathProvider = std::move(provider);
}

void QVControlHTTPServer::setRunningConfigurationProvider(
    std::function<std::shared_ptr<QVConfiguration>()> provider) {
    std::lock_guard lock(gTokenPathLock);
    gRunningConfigurationProvider = std::move(provider);
}

std::optional<std::map<std::string, std::string>>
QVControlHTTPServer::webUIPresentationForRunningConfiguration() {
    std::function<std::shared_ptr<QVConfiguration>()> provider;
    {
        std::lock_guard lock(gTokenPathLock);
        provider = gRunningConfigurationProvider;
    }
    auto configuration = provider ? provider() : nullptr;
    auto endpoint = endpointOf(configuration.get());
    if (!endpoint) return std::nullopt;
    std::optional<std::string> displayHost;
    if (!_isLoopbackHost(endpoint->host)) {
        for (const auto& ip : QVSystemNetwork::localIPs()) {
            if (!ip.empty() && !_isLoopbackHost(ip)) {
                displayHost = ip;
                break;
            }
        }
    }
    auto path = tokenPath();
    auto url = webUIURLWithConfiguration(configuration, displayHost, path);
    if (!url || url->empty()) return std::nullopt;
    auto token = webUITokenWithConfiguration(configuration, path);
    std::string shown = displayHost && !displayHost->empty() ? *displayHost : endpoint->host;
    bool running = sharedInstance().running();
    bool ui = running && configuration->externalHTTPUI;
    bool loopback = _isLoopbackHost(shown) || shown == "0.0.0.0" || shown == "::";
    return std::map<std::string, std::string>{
        {"url", *url},          {"token", token.value_or("")},
        {"host", shown},        {"running", running ? "1" : "0"},
        {"ui", ui ? "1" : "0"}, {"loopback", loopback ? "1" : "0"},
    };
}

bool QVControlHTTPServer::_isLoopbackHost(std::string_view host) {
    if (host.empty()) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.starts_with("127.") && QVNetworkUtils::isIPv4(host)) return true;
    if (host == "::1") return true;
    return qv::detail::asciiLowercased(host) == "localhost";
}

bool QVControlHTTPServer::canStartWithConfiguration(
    const std::shared_ptr<QVConfiguration>& configuration, std::string* reason) {
    auto endpoint = endpointOf(configuration.get());
    if (!endpoint) {
        if (reason) *reason = "external-http-controller is not configured";
        return false;
    }
    if (endpoint->port < 1 || endpoint->port > kMaximumPort) {
        if (reason)
            *reason = "HTTP control API endpoint " + endpoint->host + ":" +
                      std::to_string(endpoint->port) +
                      " is invalid; the supported port range is 1..." +
                      std::to_string(kMaximumPort) + ".";
        return false;
    }
    const std::string& secret = configuration->externalHTTPSecret;
    bool explicitSecret = !secret.empty() && !isNone(secret);
    if (!_isLoopbackHost(endpoint->host) && !explicitSecret) {
        if (reason)
            *reason = "HTTP control API remote bind " + endpoint->host + ":" +
                      std::to_string(endpoint->port) +
                      " requires an explicit external-http-secret (\"none\" is not accepted off "
                      "loopback); a loopback bind may omit it and gets a generated session "
                      "token.";
        return false;
    }
    return true;
}

void QVControlHTTPServer::startWithConfiguration(
    const std::shared_ptr<QVConfiguration>& configuration) {
    stop();
    auto endpoint = endpointOf(configuration.get());
    if (!endpoint) return;
    std::string reason;
    if (!canStartWithConfiguration(configuration, &reason)) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "HTTP control API configuration rejected: %s",
              QVLogManager::redactedString(reason, 160).c_str());
        QVLOG(QVLogSectionNone, QVLogLevelTrace, "HTTP control API detail: %s", reason.c_str());
        return;
    }
    {
        std::lock_guard lock(lock_);
        configuration_ = configuration;
        switches_.allowUI = configuration->externalHTTPUI;
        switches_.allowCORS = configuration->externalHTTPCORS;
    }
    std::string secret = _resolveSecretForConfiguration(*configuration);
    auto server = QVGCDHTTPServer::init();
    server->maximumConcurrentSessions = 16;
    server->maximumRequestHeaderSize = 65536;
    server->maximumRequestBodySize = kMaximumBodySize;
    server->maximumResidentRequestBytes = QVPlatformGate::consoleResidentRequestBytes();
    server->maximumPendingRequestHandlers = 8;
    server->maximumConcurrentRequestHandlers = 4;
    {
        std::lock_guard lock(lock_);
        switches_.secret = secret;
        server_ = server;
    }
    server->startWithInterface(endpoint->host, endpoint->port,
                               std::weak_ptr<QVGCDHTTPServerDelegate>(shared_from_this()));
    std::string shown =
        QVLogManager::redactedString(endpoint->host + ":" + std::to_string(endpoint->port), 160);
    if (server->isRunning())
        QVLOG(QVLogSectionNone, QVLogLevelVerbose, "HTTP control API listening on %s",
              shown.c_str());
    else
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "HTTP control API failed to listen on %s",
              shown.c_str());
}

std::string QVControlHTTPServer::_resolveSecretForConfiguration(
    const QVConfiguration& configuration) {
    const std::string& s = configuration.externalHTTPSecret;
    if (isNone(s)) {
        bool cors;
        {
            std::lock_guard lock(lock_);
            switches_.anonymousAccess = true;
            cors = switches_.allowCORS;
        }
        QVLOG(QVLogSectionNone, QVLogLevelWarning,
              "HTTP control API is serving without authentication (external-http-secret = %s); "
              "any process that can reach the listener can read connection records and "
              "download files",
              "none");
        if (cors)
            QVLOG(QVLogSectionNone, QVLogLevelWarning,
                  "external-http-cors is on while authentication is off: a page at any website "
                  "can read the connection records from the user's browser, because %s",
                  "the browser on this machine can reach the loopback listener");
        return "";
    }
    bool needToken;
    {
        std::lock_guard lock(lock_);
        switches_.anonymousAccess = false;
        if (!s.empty()) return s;
        needToken = sessionSecret_.empty();
    }
    if (needToken) {
        std::string token = _loadOrCreatePersistedToken();
        std::lock_guard lock(lock_);
        sessionSecret_ = token;
    }
    QVLOG(QVLogSectionNone, QVLogLevelNotify,
          "HTTP control API had no external-http-secret; generated a session token — read it "
          "from the app, or set external-http-secret = %s to serve without authentication",
          "none");
    return sessionSecret();
}

std::string QVControlHTTPServer::_loadOrCreatePersistedToken() {
    auto path = tokenPath();
    if (path && !path->empty()) {
        if (auto text = readTokenFile(*path); text && !text->empty()) return *text;
    }
    std::string token = generateToken();
    if (!path || path->empty()) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning,
              "HTTP control API could not persist its session token: no share folder "
              "configured; the app will not be able to display it");
        return token;
    }
    if (auto error = writeTokenFile(*path, token)) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning,
              "HTTP control API could not persist its session token: %s",
              QVLogManager::errorSummary(error, 160).c_str());
        return token;
    }
    if (::chmod(path->c_str(), 0600) != 0) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning,
              "HTTP control API token file permissions could not be tightened: %s",
              QVLogManager::errorSummary(posixError("chmod"), 160).c_str());
    }
    return token;
}

void QVControlHTTPServer::reloadWithConfiguration(
    const std::shared_ptr<QVConfiguration>& configuration) {
    std::shared_ptr<QVConfiguration> old;
    {
        std::lock_guard lock(lock_);
        old = configuration_;
    }
    if (old && configuration && running() &&
        old->externalHTTPController == configuration->externalHTTPController &&
        old->externalHTTPSecret == configuration->externalHTTPSecret &&
        old->externalHTTPUI == configuration->externalHTTPUI &&
        old->externalHTTPCORS == configuration->externalHTTPCORS)
        return;
    startWithConfiguration(configuration);
}

void QVControlHTTPServer::stop() {
    std::shared_ptr<QVGCDHTTPServer> server;
    {
        std::lock_guard lock(lock_);
        server = std::move(server_);
        server_.reset();
        configuration_.reset();
    }
    if (server) server->stop();
}

bool QVControlHTTPServer::running() const {
    std::lock_guard lock(lock_);
    return server_ && server_->isRunning();
}

int64_t QVControlHTTPServer::listenPort() const {
    std::lock_guard lock(lock_);
    return server_ ? server_->listenOnPort() : -1;
}

std::shared_ptr<QVConfiguration> QVControlHTTPServer::configuration() const {
    std::lock_guard lock(lock_);
    return configuration_;
}

QVControlHTTPServer::Switches QVControlHTTPServer::switches() const {
    std::lock_guard lock(lock_);
    return switches_;
}

std::string QVControlHTTPServer::secret() const { return switches().secret; }
bool QVControlHTTPServer::anonymousAccess() const { return switches().anonymousAccess; }
bool QVControlHTTPServer::allowUI() const { return switches().allowUI; }
bool QVControlHTTPServer::allowCORS() const { return switches().allowCORS; }

std::string QVControlHTTPServer::sessionSecret() const {
    std::lock_guard lock(lock_);
    return sessionSecret_;
}

void QVControlHTTPServer::setWebUIEnabled(bool enabled) {
    std::lock_guard lock(lock_);
    switches_.allowUI = enabled;
}

void QVControlHTTPServer::HTTPServer(QVGCDHTTPServer*, int64_t port) {
    auto configuration = this->configuration();
    auto endpoint = endpointOf(configuration.get());
    QVLOG(QVLogSectionNone, QVLogLevelNotify, "HTTP control API ready on %s:%lld",
          QVLogManager::redactedString(endpoint ? endpoint->host : std::string(), 120).c_str(),
          static_cast<long long>(port));
}

std::optional<std::string> QVControlHTTPServer::webUITokenWithConfiguration(
    const std::shared_ptr<QVConfiguration>& configuration,
    const std::optional<std::string>& tokenPath) {
    if (!configuration || !configuration->externalHTTPController) return std::nullopt;
    const std::string& secret = configuration->externalHTTPSecret;
    if (isNone(secret)) return std::nullopt;
    if (!secret.empty()) return secret;
    if (tokenPath && !tokenPath->empty()) {
        if (auto text = readTokenFile(*tokenPath); text && !text->empty()) return text;
    }
    return std::nullopt;
}

std::optional<std::string> QVControlHTTPServer::webUIURLWithConfiguration(
    const std::shared_ptr<QVConfiguration>& configuration,
    const std::optional<std::string>& displayHost, const std::optional<std::string>& tokenPath) {
    auto endpoint = endpointOf(configuration.get());
    if (!endpoint || endpoint->port < 1 || endpoint->port > kMaximumPort) return std::nullopt;
    std::string h = displayHost && !displayHost->empty() ? *displayHost : endpoint->host;
    if (h == "0.0.0.0" || h == "::") h = "127.0.0.1";
    if (h.find(':') != std::string::npos && !h.starts_with("[")) h = "[" + h + "]";
    std::string base = "http://" + h + ":" + std::to_string(endpoint->port) + "/";
    auto token = webUITokenWithConfiguration(configuration, tokenPath);
    if (!token || token->empty()) return base;
    // The characters a URL query may carry as they are, less the ones that
    // would end or split the token's item.
    std::string encoded;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : *token) {
        if (std::isalnum(c) || std::strchr("-._~!$'()*,;:@/?", c) != nullptr)
            encoded.push_back(char(c));
        else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
    }
    return base + "?token=" + encoded;
}
