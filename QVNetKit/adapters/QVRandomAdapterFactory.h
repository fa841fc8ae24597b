#pragma once
// The select group with random selection: every request that resolves the
// group draws a member anew, uniformly. It can ride an upstream only when
// every member can.

#include <memory>
#include <vector>

#include "QVGroupAdapterFactory.h"

class QVRandomAdapterFactory : public QVGroupAdapterFactory {
public:
    using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;

    // nullptr for an empty member list.
    static std::shared_ptr<QVRandomAdapterFactory> initWithFactories(Factories factories);

    const Factories& selectableFactories() const { return factories_; }
    // A uniformly drawn element; the REJECT factory for an empty list.
    static std::shared_ptr<QVAdapterFactory> _randomFactoryFrom(const Factories& factories);
    std::shared_ptr<QVAdapterFactory> _randomFactory() { return _randomFactoryFrom(factories_); }
    // The members that can carry UDP, in order.
    Factories _udpFactories();

    std::shared_ptr<QVAdapterFactory> applyFactory() override;
    std::shared_ptr<QVAdapterFactory> applyFactoryForSessionHost(const std::string& host) override;
    bool udpAvailable() override;
    bool effectiveUDPAvailable() override { return udpAvailable(); }
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;
    void getUDPAdapterAsync(QVUDPAdapterCompletion completion) override;
    bool effectiveProxyChainingSupported() override { return proxyChainingSupported; }
    bool effectiveConnectionChainingSupported() override;
    std::vector<std::shared_ptr<QVAdapterFactory>> memberFactoriesForWalk() override;

protected:
    std::shared_ptr<QVAdapterFactory> memberForRequest() override { return _randomFactory(); }

private:
    Factories factories_;
};
