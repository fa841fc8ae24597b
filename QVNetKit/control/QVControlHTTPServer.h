#pragma once
// The control HTTP API (external-http-controller) and the service behind it.
// The API itself is not built yet: the server keeps what the profile asks
// for and says once per setting that it is not served, so a profile that
// sets "external-http-controller" is never silently taken for a running API.
// The service already keeps the set of profile families that the API
// changes at run time, which the engine's reload rebuilds from the profile.
// Thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class QVConfiguration;

class QVControlHTTPServer {
public:
    static QVControlHTTPServer& sharedInstance();

    void startWithConfiguration(const std::shared_ptr<QVConfiguration>& configuration);
    void reloadWithConfiguration(const std::shared_ptr<QVConfiguration>& configuration);
    void stop();
    // The controller address the profile asks for; none when stopped or unset.
    std::optional<std::string> requestedController() const;

private:
    QVControlHTTPServer() = default;
    void apply(const std::shared_ptr<QVConfiguration>& configuration);

    mutable std::mutex lock_;
    std::optional<std::string> requested_;
    std::optional<std::string> reported_;
};

class QVControlService {
public:
    // Family names: "url-rewrite", "header-rewrite", "body-rewrite", "mock",
    // "mitm". Marked by the API when it changes one of them.
    static void markRuntimeMutatedFamily(const std::string& family);
    // The families marked since the last call; the set is emptied.
    static std::set<std::string> takeRuntimeMutatedFamilies();
};
