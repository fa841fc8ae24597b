#pragma once
// The manual select group: the member is chosen by the user (menu, control
// API, scripts) and stays until changed. A change is announced with
// QVFactoryPrimaryAdapterChange before it takes effect.

#include <atomic>
#include <memory>
#include <vector>

#include "QVGroupAdapterFactory.h"

class QVSelectAdapterFactory : public QVGroupAdapterFactory {
public:
    using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;

    // nullptr for an empty member list; an index out of range selects 0.
    static std::shared_ptr<QVSelectAdapterFactory> initWithFactories(Factories factories,
                                                                     int64_t defaultIndex = 0);

    const Factories& selectableFactories() const { return factories_; }
    int64_t selectedIndex() const { return selected_.load(); }
    // Refuses an index out of range with a warning; logs every accepted
    // change and announces it when the member really changes.
    void setSelectedIndex(int64_t index);

    std::shared_ptr<QVAdapterFactory> applyFactory() override;
    std::vector<std::shared_ptr<QVAdapterFactory>> memberFactoriesForWalk() override;

protected:
    std::shared_ptr<QVAdapterFactory> memberForRequest() override { return applyFactory(); }

private:
    Factories factories_;
    std::atomic<int64_t> selected_{0};
};
