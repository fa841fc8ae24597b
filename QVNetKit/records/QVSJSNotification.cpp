#include "QVSJSNotification.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> gEnabled{false};
std::mutex gPosterMutex;
QVSJSNotification::Poster& poster() {
    static QVSJSNotification::Poster* instance = new QVSJSNotification::Poster();
    return *instance;
}

}  // namespace

void QVSJSNotification::setUserNotificationsEnabled(bool enabled) { gEnabled = enabled; }

bool QVSJSNotification::userNotificationsEnabled() { return gEnabled; }

void QVSJSNotification::setPoster(Poster newPoster) {
    std::lock_guard<std::mutex> guard(gPosterMutex);
    poster() = std::move(newPoster);
}

void QVSJSNotification::postWithTitle(const std::string& title,
                                      const std::optional<std::string>& subtitle,
                                      const std::string& body) const {
    if (!gEnabled) return;
    Poster deliver;
    {
        std::lock_guard<std::mutex> guard(gPosterMutex);
        deliver = poster();
    }
    if (deliver) deliver(title, subtitle, body);
}
