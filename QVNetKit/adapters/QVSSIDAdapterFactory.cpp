#include "QVSSIDAdapterFactory.h"

std::shared_ptr<QVSSIDFactoryEntry> QVSSIDFactoryEntry::entryWithSelector(
    std::shared_ptr<const QVNetworkSelector> selector, std::shared_ptr<QVAdapterFactory> factory) {
    if (!selector || !factory) return nullptr;
    auto entry = std::make_shared<QVSSIDFactoryEntry>();
    entry->selector_ = std::move(selector);
    entry->factory_ = std::move(factory);
    return entry;
}

std::shared_ptr<QVSSIDAdapterFactory> QVSSIDAdapterFactory::initWithEntries(
    Entries entries, std::shared_ptr<QVAdapterFactory> defaultFactory,
    std::shared_ptr<QVAdapterFactory> cellularFactory, IdentitySource currentIdentity) {
    if (!defaultFactory || !currentIdentity) return nullptr;
    auto group = std::make_shared<QVSSIDAdapterFactory>();
    group->currentIdentity_ = std::move(currentIdentity);
    std::erase(entries, nullptr);
    group->entries_ = std::move(entries);
    group->cellularFactory_ = cellularFactory ? std::move(cellularFactory) : defaultFactory;
    group->defaultFactory_ = std::move(defaultFactory);
    group->lastResolvedFactory_ = group->getAdapterFactory();
    group->lastIdentityKnown_ = group->currentIdentity_().kind() != QVNetworkKindUnknown;
    std::weak_ptr<QVAdapterFactory> weak = group;
    group->observer_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVNetworkIdentityChangedNotification, nullptr, [weak](const qv::Notification&) {
            if (auto self = std::static_pointer_cast<QVSSIDAdapterFactory>(weak.lock()))
                self->_networkIdentityChanged();
        });
    return group;
}

std::shared_ptr<QVSSIDAdapterFactory> QVSSIDAdapterFactory::initWithSSIDFactory(
    const std::map<std::string, std::shared_ptr<QVAdapterFactory>>& factories,
    std::shared_ptr<QVAdapterFactory> defaultFactory,
    std::shared_ptr<QVAdapterFactory> cellularFactory, IdentitySource currentIdentity) {
    Entries entries;
    for (const auto& [text, factory] : factories) {
        if (auto entry = QVSSIDFactoryEntry::entryWithSelector(
                QVNetworkSelector::selectorWithString(text), factory))
            entries.push_back(std::move(entry));
    }
    return initWithEntries(std::move(entries), std::move(defaultFactory),
                           std::move(cellularFactory), std::move(currentIdentity));
}

QVSSIDAdapterFactory::~QVSSIDAdapterFactory() {
    if (observer_) qv::NotificationCenter::defaultCenter().removeObserver(observer_);
}

std::shared_ptr<QVAdapterFactory> QVSSIDAdapterFactory::getAdapterFactory() {
    const QVNetworkIdentity identity = currentIdentity_();
    for (const auto& entry : entries_)
        if (entry->selector()->matchesIdentity(identity)) return entry->factory();
    return identity.onWifi() ? defaultFactory_ : cellularFactory_;
}

void QVSSIDAdapterFactory::_networkIdentityChanged() {
    auto now = getAdapterFactory();
    const bool known = currentIdentity_().kind() != QVNetworkKindUnknown;
    std::shared_ptr<QVAdapterFactory> old;
    bool wasKnown = false;
    {
        std::lock_guard lock(mutex_);
        old = lastResolvedFactory_.lock();
        wasKnown = lastIdentityKnown_;
        lastIdentityKnown_ = known;
        if (now != old) lastResolvedFactory_ = now;
    }
    // A move into or out of an unknown network changes the member silently.
    if (now == old || !old || !now || !wasKnown || !known) return;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "%s ssid change %s -> %s", name.c_str(),
                 old->name.c_str(), now->name.c_str());
    postPrimaryAdapterChange("ssid", old, now);
}

std::vector<std::shared_ptr<QVAdapterFactory>> QVSSIDAdapterFactory::memberFactoriesForWalk() {
    std::vector<std::shared_ptr<QVAdapterFactory>> members;
    for (const auto& entry : entries_) members.push_back(entry->factory());
    members.push_back(defaultFactory_);
    members.push_back(cellularFactory_);
    return members;
}
