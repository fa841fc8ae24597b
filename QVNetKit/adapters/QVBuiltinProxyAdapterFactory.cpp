#include "QVBuiltinProxyAdapterFactory.h"

#include "QVEngineState.h"
#include "QVRejectAdapterFactory.h"

std::shared_ptr<QVAdapterFactory> QVBuiltinProxyAdapterFactory::followedFactory() {
    if (auto selected = QVAdapterFactory::fromPolicy(QVEngineState::shared().selectPolicyFactory()))
        return selected;
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "Built-in PROXY has no selectable policy to follow \u2014 failing closed with "
                 "REJECT");
    return QVRejectAdapterFactory::sharedInstance();
}

std::shared_ptr<QVAdapterFactory> QVBuiltinProxyAdapterFactory::applyFactory() {
    auto followed = followedFactory();
    auto applied = followed->applyFactory();
    return applied ? applied : followed;
}

std::shared_ptr<QVAdapterFactory> QVBuiltinProxyAdapterFactory::applyFactoryForSessionHost(
    const std::string& host) {
    auto followed = followedFactory();
    auto applied = followed->applyFactoryForSessionHost(host);
    return applied ? applied : followed;
}

std::vector<std::shared_ptr<QVAdapterFactory>>
QVBuiltinProxyAdapterFactory::memberFactoriesForWalk() {
    return {followedFactory()};
}

bool QVBuiltinProxyAdapterFactory::effectiveUDPAvailable() {
    return followedFactory()->effectiveUDPAvailable();
}

void QVBuiltinProxyAdapterFactory::prepareForSessionHost(const std::string& host) {
    applyFactory()->prepareForSessionHost(host);
}

std::shared_ptr<QVBaseUDPAdapter> QVBuiltinProxyAdapterFactory::getUDPAdapter() {
    return followedFactory()->getUDPAdapter();
}

void QVBuiltinProxyAdapterFactory::getUDPAdapterAsync(QVUDPAdapterCompletion completion) {
    followedFactory()->getUDPAdapterAsync(std::move(completion));
}
