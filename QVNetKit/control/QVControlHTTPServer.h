#pragma once
// QVControlHTTPServer: the listener of the control API and web console
// ("external-http-controller"), and the router that answers its requests and
// the script engine's in-process API calls.
//
// The server decides whether a profile may open the listener, which secret
// requests must present (the profile's, a session token kept in the
// "control-token" file so the application can show it, or none), and starts,
// restarts and stops the listener. The router answers cross-origin
// preflights, checks the token and the body size, and dispatches API paths
// through a route table; the rows are registered by the code that offers the
// operations (QVControlAPIRoute), so an operation that does not exist has no
// row and its path answers "route not found".
//
// start, reload and stop come from the engine's lifecycle queue, one at a
// time; requests arrive on the listener's request workers (at most 4 at once,
// 8 waiting) and in-process calls on the caller's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "QVControlService.h"
#include "QVGCDHTTPServer.h"
#include "QVHTTPSessionResponse.h"

class QVConfiguration;
class QVControlHTTPServer;

// One request as the router sees it.
struct QVControlAPIRequest {
    // The server answering it, which shapes the answers (_ok, _error); set by
    // the router before a route's handler runs.
    const QVControlHTTPServer* server = nullptr;
    std::string method;  // upper-cased
    std::string target;  // as received: path and query
    std::string path;    // percent-decoded; "/" when empty or unparsable
    std::map<std::string, std::string> query;
    QVHTTPHeaders headers;
    std::vector<uint8_t> body;
    // The body when it is a JSON object, else {}; filled before API routes run.
    nlohmann::json bodyDictionary = nlohmann::json::object();

    // The body dictionary's value for the key, else the query's: a text as it
    // is, a number as its decimal text, anything else absent.
    std::optional<std::string> value(const std::string& key) const;
};

using QVControlAPISyncHandler =
    std::function<QVHTTPSessionResponse::Ptr(const QVControlAPIRequest& request)>;
using QVControlAPIAsyncHandler =
    std::function<void(const QVControlAPIRequest& request, QVHTTPResponseCompletion complete)>;

// One row of the route table.
struct QVControlAPIRoute {
    enum Match { Exact, Prefix };
    // Unique; registering a row with a known name replaces that row.
    std::string name;
    // Upper-case methods the row answers; empty: any method.
    std::vector<std::string> methods;
    // Exact paths, or path prefixes, that the row answers (any of them).
    std::vector<std::string> paths;
    Match match = Exact;
    // Further condition (a suffix, a query switch); none: always.
    std::function<bool(const QVControlAPIRequest&)> condition;
    // Rows are tried by ascending order, then in registration order.
    int64_t order = 0;
    // Exactly one of the two. An asynchronous row completes later and so is
    // served only by the asynchronous entry; the synchronous entries answer it
    // "async_required".
    QVControlAPISyncHandler handler;
    QVControlAPIAsyncHandler asyncHandler;
};

class QVControlHTTPServer : public QVGCDHTTPServerDelegate,
                            public std::enable_shared_from_this<QVControlHTTPServer> {
public:
    static QVControlHTTPServer& sharedInstance();
    // A separate instance with no session token yet, as a new process has.
    static std::shared_ptr<QVControlHTTPServer> create();
    ~QVControlHTTPServer() override;

    // The bytes a request body may have.
    static constexpr uint64_t kMaximumBodySize = 1048576;
    // Debug downloads are cut at this many bytes.
    static uint64_t debugDownloadLimit() { return 134217728; }

    // ---- Facts the engine installs --------------------------------------
    // The path of the token file ("control-token" in the share parent folder
    // of the current run), or none when that folder is not configured.
    static void setTokenPathProvider(std::function<std::optional<std::string>()> provider);
    // The engine's running configuration, or none before the first start.
    static void setRunningConfigurationProvider(
        std::function<std::shared_ptr<QVConfiguration>()> provider);

    // ---- Lifecycle -------------------------------------------------------
    static bool canStartWithConfiguration(const std::shared_ptr<QVConfiguration>& configuration,
                                          std::string* reason);
    void startWithConfiguration(const std::shared_ptr<QVConfiguration>& configuration);
    // Restarts the listener only when the controller address, secret, console
    // or cross-origin setting changed.
    void reloadWithConfiguration(const std::shared_ptr<QVConfiguration>& configuration);
    void stop();

    bool running() const;
    int64_t listenPort() const;
    std::shared_ptr<QVConfiguration> configuration() const;
    std::string secret() const;
    std::string effectiveSecret() const { return secret(); }
    std::string sessionSecret() const;
    bool anonymousAccess() const;
    bool allowUI() const;
    bool allowCORS() const;
    bool webUIEnabled() const { return allowUI(); }
    void setWebUIEnabled(bool enabled);

    std::string _resolveSecretForConfiguration(const QVConfiguration& configuration);
    std::string _loadOrCreatePersistedToken();

    // How the application presents the console: "url", "token", "host",
    // "running", "ui", "loopback" (all texts); none when the running
    // configuration has no controller address.
    static std::optional<std::map<std::string, std::string>>
    webUIPresentationForRunningConfiguration();
    // The console's token and address for a configuration (class operations;
    // they read the token file, not the running server).
    static std::optional<std::string> webUITokenWithConfiguration(
        const std::shared_ptr<QVConfiguration>& configuration,
        const std::optional<std::string>& tokenPath);
    static std::optional<std::string> webUIURLWithConfiguration(
        const std::shared_ptr<QVConfiguration>& configuration,
        const std::optional<std::string>& displayHost, const std::optional<std::string>& tokenPath);

    // ---- Route table (process-wide) --------------------------------------
    static void registerRoute(QVControlAPIRoute route);
    static void removeRoute(const std::string& name);

    // ---- Request entries ---------------------------------------------------
    // QVGCDHTTPServerDelegate
    void HTTPServer(QVGCDHTTPServer* server, int64_t port) override;
    QVHTTPSessionResponse::Ptr HTTPServer(QVGCDHTTPServer* server, const std::string& method,
                                          const std::string& path,
                                          const std::optional<std::vector<uint8_t>>& body) override;
    bool implementsHeadersForm() const override { return true; }
    QVHTTPSessionResponse::Ptr HTTPServer(QVGCDHTTPServer* server, const std::string& method,
                                          const std::string& path, const QVHTTPHeaders& headers,
                                          const std::optional<std::vector<uint8_t>>& body) override;
    bool implementsAsynchronousForm() const override { return true; }
    void HTTPServer(QVGCDHTTPServer* server, const std::string& method, const std::string& path,
                    const QVHTTPHeaders& headers, const std::optional<std::vector<uint8_t>>& body,
                    QVHTTPResponseCompletion complete) override;
    uint64_t maxRequestBodySizeForHTTPServer(QVGCDHTTPServer*) override { return kMaximumBodySize; }

    // The script engine's call: routed without the listener and without a
    // token; `complete` gets the status and the envelope (none for answers
    // that are not JSON).
    using InProcessCompletion =
        std::function<void(int64_t statusCode, std::optional<nlohmann::json> json)>;
    void handleInProcessAPIMethod(const std::string& method, const std::string& path,
                                  const std::optional<std::vector<uint8_t>>& body,
                                  InProcessCompletion complete);

    // ---- Router pieces, for route handlers --------------------------------
    static QVControlAPIRequest _parseRequest(const std::string& method, const std::string& target,
                                             const QVHTTPHeaders& headers,
                                             const std::optional<std::vector<uint8_t>>& body);
    static bool _isAPIPath(const std::string& path);
    static bool _isCompatibilityPath(const std::string& path);
    static std::map<std::string, std::string> _queryDictionary(std::string_view query);
    static nlohmann::json _jsonDictionaryFromData(const std::vector<uint8_t>& body);
    static bool _strictInteger(std::string_view text, int64_t* result);
    // Leading whitespace, one sign, digits up to the first non-digit; 0
    // without digits; clamped to 64 bits.
    static int64_t _lenientInteger(std::string_view text);
    // None is INT64_MAX.
    static int64_t _integerPathComponentAfterPrefix(std::string_view prefix, std::string_view path);
    static int64_t _connectionIdFromPath(std::string_view path, std::string_view suffix);
    // The second percent-decoding of a name taken from a path: none for a bad
    // escape or bytes that are not UTF-8.
    static std::optional<std::string> _percentDecodedOnceMore(std::string_view text);
    static bool _queryValueIsTrue(const std::optional<std::string>& value);
    static bool _isLoopbackHost(std::string_view host);
    static bool _secretsMatch(std::string_view presented, std::string_view secret);

    bool _isAuthorizedWithHeaders(const QVHTTPHeaders& headers) const;
    QVHTTPSessionResponse::Ptr _ok(const std::optional<nlohmann::json>& value) const;
    QVHTTPSessionResponse::Ptr _error(const std::string& code, const std::string& message,
                                      int64_t statusCode, const std::string& status) const;
    QVHTTPSessionResponse::Ptr _responseWithData(const nlohmann::json& dictionary,
                                                 int64_t statusCode,
                                                 const std::string& status) const;
    QVHTTPSessionResponse::Ptr _preflightResponse() const;
    QVHTTPSessionResponse::Ptr _webResponseForPath(const std::string& path) const;
    QVHTTPSessionResponse::Ptr _responseWithAsyncData(const std::optional<nlohmann::json>& value,
                                                      const std::optional<QVError>& error) const;
    QVHTTPSessionResponse::Ptr _asyncRequiredError() const;

    // ---- Downloads of the connection export and the diagnostics bundle ------
    // "connections-yyyyMMdd-HHmmss.har" in local time.
    static std::string _exportFileName();
    // The HAR document itself (not an envelope) as an attachment, or the
    // error's envelope.
    QVHTTPSessionResponse::Ptr _harDownloadResponse(const std::optional<nlohmann::json>& har,
                                                    const std::optional<QVError>& error) const;
    // The archive as an attachment, or a 500 envelope without one.
    QVHTTPSessionResponse::Ptr _bundleDownloadResponse(
        const std::optional<std::vector<uint8_t>>& archive,
        const std::optional<QVError>& error) const;

    // ---- Debug routes and file downloads (QVControlHTTPServerDebug.cpp) ----
    // A GET under "/api/debug/": roots, list, log and file.
    QVHTTPSessionResponse::Ptr _handleDebugRoute(const std::string& path,
                                                 const std::map<std::string, std::string>& query,
                                                 const QVHTTPHeaders& headers) const;
    QVHTTPSessionResponse::Ptr _debugResponseFromError(const QVError& error) const;
    // One Range header against a file of `size` bytes; several ranges or an
    // unknown unit serve the whole file.
    struct DebugByteRange {
        enum Outcome { None, Range, Unsatisfiable };
        Outcome outcome = None;
        uint64_t start = 0;
        uint64_t length = 0;
    };
    static DebugByteRange _debugByteRangeFromHeader(const std::optional<std::string>& value,
                                                    uint64_t size);
    // The name as it may stand between double quotes in Content-Disposition.
    static std::string _debugSafeFileName(std::string_view name);

private:
    QVControlHTTPServer() = default;
    QVHTTPSessionResponse::Ptr _synchronousResponse(const QVControlAPIRequest& request,
                                                    bool bodyParsed);

    // What the router reads on request threads; written only by a start.
    struct Switches {
        std::string secret;
        bool anonymousAccess = false;
        bool allowUI = false;
        bool allowCORS = false;
    };
    Switches switches() const;

    mutable std::mutex lock_;
    std::shared_ptr<QVGCDHTTPServer> server_;
    std::shared_ptr<QVConfiguration> configuration_;
    Switches switches_;
    std::string sessionSecret_;
};
