#include "QVBaseUDPAdapter.h"

std::string QVBaseUDPAdapter::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void QVBaseUDPAdapter::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

bool QVBaseUDPAdapter::isReady() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

void QVBaseUDPAdapter::setIsReady(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
}

bool QVBaseUDPAdapter::isTerminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

void QVBaseUDPAdapter::connected() {
    std::lock_guard lock(mutex_);
    if (!terminated_) ready_ = true;
}

void QVBaseUDPAdapter::disconnect() {
    std::lock_guard lock(mutex_);
    terminated_ = true;
    ready_ = false;
}

std::shared_ptr<QVAdapterFactory> QVBaseUDPAdapter::underlyingProxyFactory() const {
    std::lock_guard lock(mutex_);
    return underlyingProxyFactory_;
}

void QVBaseUDPAdapter::setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactory> factory) {
    std::lock_guard lock(mutex_);
    underlyingProxyFactory_ = std::move(factory);
}
