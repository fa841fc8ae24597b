#include "QVRandomAdapterFactory.h"

#include <sodium.h>

#include "QVRejectAdapterFactory.h"

std::shared_ptr<QVRandomAdapterFactory> QVRandomAdapterFactory::initWithFactories(
    Factories factories) {
    std::erase(factories, nullptr);
    if (factories.empty()) return nullptr;
    auto group = std::make_shared<QVRandomAdapterFactory>();
    group->proxyChainingSupported = true;
    for (const auto& member : factories)
        if (!member->effectiveProxyChainingSupported()) group->proxyChainingSupported = false;
    group->factories_ = std::move(factories);
    return group;
}

std::shared_ptr<QVAdapterFactory> QVRandomAdapterFactory::_randomFactoryFrom(
    const Factories& factories) {
    if (factories.empty()) return QVRejectAdapterFactory::sharedInstance();
    return factories[randombytes_uniform(uint32_t(factories.size()))];
}

QVRandomAdapterFactory::Factories QVRandomAdapterFactory::_udpFactories() {
    Factories capable;
    for (const auto& member : factories_)
        if (member->effectiveUDPAvailable()) capable.push_back(member);
    return capable;
}

std::shared_ptr<QVAdapterFactory> QVRandomAdapterFactory::applyFactory() {
    return _randomFactory();
}

std::shared_ptr<QVAdapterFactory> QVRandomAdapterFactory::applyFactoryForSessionHost(
    const std::string&) {
    return _randomFactory();
}

bool QVRandomAdapterFactory::udpAvailable() { return !_udpFactories().empty(); }

std::shared_ptr<QVBaseUDPAdapter> QVRandomAdapterFactory::getUDPAdapter() {
    auto member = _randomFactoryFrom(_udpFactories());
    if (dynamic_cast<QVRejectAdapterFactory*>(member.get())) return nullptr;
    return member->getUDPAdapter();
}

void QVRandomAdapterFactory::getUDPAdapterAsync(QVUDPAdapterCompletion completion) {
    if (!completion) return;
    auto member = _randomFactoryFrom(_udpFactories());
    if (dynamic_cast<QVRejectAdapterFactory*>(member.get())) {
        completion(nullptr);
        return;
    }
    member->getUDPAdapterAsync(std::move(completion));
}

bool QVRandomAdapterFactory::effectiveConnectionChainingSupported() {
    if (!proxyChainingSupported) return false;
    for (const auto& member : factories_)
        if (!member->effectiveConnectionChainingSupported()) return false;
    return true;
}

std::vector<std::shared_ptr<QVAdapterFactory>> QVRandomAdapterFactory::memberFactoriesForWalk() {
    return factories_;
}
