#include "QVAuth.h"

#include <algorithm>

void QVAuthArray::addAuth(const QVAuth& auth) {
    std::lock_guard lock(lock_);
    auto same = std::find_if(auths_.begin(), auths_.end(),
                             [&](const QVAuth& a) { return a.username == auth.username; });
    if (same != auths_.end()) auths_.erase(same);
    auths_.push_back(auth);
}

void QVAuthArray::removeAuth(const QVAuth& auth) {
    std::lock_guard lock(lock_);
    auto same = std::find_if(auths_.begin(), auths_.end(),
                             [&](const QVAuth& a) { return a.username == auth.username; });
    if (same != auths_.end()) auths_.erase(same);
}

bool QVAuthArray::checkUsername(const std::optional<std::string>& name) const {
    std::lock_guard lock(lock_);
    return std::any_of(auths_.begin(), auths_.end(),
                       [&](const QVAuth& a) { return a.checkUsername(name); });
}

bool QVAuthArray::checkUsername(const std::optional<std::string>& name,
                                const std::optional<std::string>& password) const {
    std::lock_guard lock(lock_);
    return std::any_of(auths_.begin(), auths_.end(), [&](const QVAuth& a) {
        return a.checkUsername(name) && a.checkPassword(password);
    });
}

std::vector<QVAuth> QVAuthArray::auths() const {
    std::lock_guard lock(lock_);
    return auths_;
}

void QVAuthArray::setAuths(std::vector<QVAuth> auths) {
    std::lock_guard lock(lock_);
    auths_ = std::move(auths);
}
