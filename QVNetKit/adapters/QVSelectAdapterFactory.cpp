#include "QVSelectAdapterFactory.h"

std::shared_ptr<QVSelectAdapterFactory> QVSelectAdapterFactory::initWithFactories(
    Factories factories, int64_t defaultIndex) {
    std::erase(factories, nullptr);
    if (factories.empty()) return nullptr;
    auto group = std::make_shared<QVSelectAdapterFactory>();
    if (defaultIndex < 0 || defaultIndex >= int64_t(factories.size())) defaultIndex = 0;
    group->factories_ = std::move(factories);
    group->selected_ = defaultIndex;
    return group;
}

void QVSelectAdapterFactory::setSelectedIndex(int64_t index) {
    if (index < 0 || index >= int64_t(factories_.size())) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s Unknow selection", name.c_str());
        return;
    }
    const int64_t old = selected_.load();
    const auto& from = factories_[size_t(old)];
    const auto& to = factories_[size_t(index)];
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "%s select change %ld:%s -> %ld:%s", name.c_str(),
                 long(old), from->name.c_str(), long(index), to->name.c_str());
    // Observers that read the group during the notification still see the
    // old member.
    if (index != old) postPrimaryAdapterChange("select", from, to);
    selected_ = index;
}

std::shared_ptr<QVAdapterFactory> QVSelectAdapterFactory::applyFactory() {
    return factories_[size_t(selected_.load())];
}

std::vector<std::shared_ptr<QVAdapterFactory>> QVSelectAdapterFactory::memberFactoriesForWalk() {
    return factories_;
}
