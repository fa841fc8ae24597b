#pragma once
// The policy group that chooses its member by the network the machine is
// on: the first entry whose selector matches the current network identity
// wins; without a match the default member applies on Wi-Fi and the
// cellular member on any other network. Every request evaluates the
// identity anew; a change of member between two known networks is
// announced with QVFactoryPrimaryAdapterChange. The current identity comes
// from whoever makes the group (the engine's system network manager).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "QVGroupAdapterFactory.h"
#include "QVNetworkSelector.h"

// One entry: which networks it applies to and the member used there.
class QVSSIDFactoryEntry {
public:
    // nullptr when either is missing.
    static std::shared_ptr<QVSSIDFactoryEntry> entryWithSelector(
        std::shared_ptr<const QVNetworkSelector> selector,
        std::shared_ptr<QVAdapterFactory> factory);

    const std::shared_ptr<const QVNetworkSelector>& selector() const { return selector_; }
    const std::shared_ptr<QVAdapterFactory>& factory() const { return factory_; }

private:
    std::shared_ptr<const QVNetworkSelector> selector_;
    std::shared_ptr<QVAdapterFactory> factory_;
};

class QVSSIDAdapterFactory : public QVGroupAdapterFactory {
public:
    using Entries = std::vector<std::shared_ptr<QVSSIDFactoryEntry>>;
    // Answers the network identity the machine is on now.
    using IdentitySource = std::function<QVNetworkIdentity()>;

    // nullptr without a default member or identity source; missing entries
    // are dropped; the cellular member defaults to the default member.
    static std::shared_ptr<QVSSIDAdapterFactory> initWithEntries(
        Entries entries, std::shared_ptr<QVAdapterFactory> defaultFactory,
        std::shared_ptr<QVAdapterFactory> cellularFactory, IdentitySource currentIdentity);
    // One entry per selector text, in ascending text order.
    static std::shared_ptr<QVSSIDAdapterFactory> initWithSSIDFactory(
        const std::map<std::string, std::shared_ptr<QVAdapterFactory>>& factories,
        std::shared_ptr<QVAdapterFactory> defaultFactory,
        std::shared_ptr<QVAdapterFactory> cellularFactory, IdentitySource currentIdentity);
    ~QVSSIDAdapterFactory() override;

    // The member for the current network identity.
    std::shared_ptr<QVAdapterFactory> getAdapterFactory();

    std::shared_ptr<QVAdapterFactory> applyFactory() override { return getAdapterFactory(); }
    // Every entry's member, then the default and the cellular member.
    std::vector<std::shared_ptr<QVAdapterFactory>> memberFactoriesForWalk() override;

    // Called for every QVNetworkIdentityChangedNotification.
    void _networkIdentityChanged();

protected:
    std::shared_ptr<QVAdapterFactory> memberForRequest() override { return getAdapterFactory(); }

private:
    Entries entries_;
    std::shared_ptr<QVAdapterFactory> defaultFactory_;
    std::shared_ptr<QVAdapterFactory> cellularFactory_;
    IdentitySource currentIdentity_;

    std::mutex mutex_;  // the last evaluation
    std::weak_ptr<QVAdapterFactory> lastResolvedFactory_;
    bool lastIdentityKnown_ = false;
    qv::NotificationCenter::Token observer_ = 0;
};
