#include "QVControlHTTPServer.h"

#include "QVConfiguration.h"
#include "QVLogManager.h"

QVControlHTTPServer& QVControlHTTPServer::sharedInstance() {
    static QVControlHTTPServer* instance = new QVControlHTTPServer();
    return *instance;
}

void QVControlHTTPServer::apply(const std::shared_ptr<QVConfiguration>& configuration) {
    std::optional<std::string> requested =
        configuration ? configuration->externalHTTPController : std::nullopt;
    bool report;
    {
        std::lock_guard lock(lock_);
        requested_ = requested;
        report = requested && requested != reported_;
        if (report) reported_ = requested;
    }
    if (report)
        QVLOG(
            QVLogSectionRUN, QVLogLevelWarning,
            "external-http-controller %s is set, but this build has no control API yet; not served",
            QVLogManager::redactedString(*requested, 120).c_str());
}

void QVControlHTTPServer::startWithConfiguration(
    const std::shared_ptr<QVConfiguration>& configuration) {
    apply(configuration);
}

void QVControlHTTPServer::reloadWithConfiguration(
    const std::shared_ptr<QVConfiguration>& configuration) {
    apply(configuration);
}

void QVControlHTTPServer::stop() {
    std::lock_guard lock(lock_);
    requested_.reset();
}

std::optional<std::string> QVControlHTTPServer::requestedController() const {
    std::lock_guard lock(lock_);
    return requested_;
}

namespace {
std::mutex gMutatedLock;
std::set<std::string> gMutated;
}  // namespace

void QVControlService::markRuntimeMutatedFamily(const std::string& family) {
    std::lock_guard lock(gMutatedLock);
    gMutated.insert(family);
}

std::set<std::string> QVControlService::takeRuntimeMutatedFamilies() {
    std::lock_guard lock(gMutatedLock);
    return std::exchange(gMutated, {});
}
