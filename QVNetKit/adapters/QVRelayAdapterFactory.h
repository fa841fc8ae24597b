#pragma once
// One hop of a relay policy group. A relay chains its members: a connection
// goes from the engine to the first member's server, through it to the
// second member's server, and so on; the last member talks to the
// destination. Each hop's upstream is the hop for the members before it, so
// a relay needs no transport of its own: the top hop dials the last member
// through a policy socket that dials the member before it, down to the entry
// hop, which dials the first member directly (or through that member's own
// upstream). At most 8 hops.
//
// A later member that cannot be given the earlier hops per connection, or
// that currently resolves to another relay, gets an inert fail socket;
// nothing falls back to a direct connection.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"

class QVRelayAdapterFactory : public QVAdapterFactory, public QVUDPAdapterFactoryDelegate {
public:
    using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;

    static constexpr size_t kMaximumHops = 8;
    // No new relayed UDP adapter is made this long after one ended.
    static constexpr double kUDPRebuildDelay = 5;

    // `hops` is the member list reversed (last member first). The hop for
    // `index`, building the later hops; nullptr unless index < count,
    // index <= 7 and count <= 8.
    static std::shared_ptr<QVRelayAdapterFactory> initWithHops(const Factories& hops,
                                                               size_t index = 0);

    // The members in configured order (entry first).
    const Factories& relayMembers() const { return relayMembers_; }
    std::string sessionHost() const;
    void setSessionHost(std::string host);
    bool isEntryHop() const { return !nextFactory_; }

    std::shared_ptr<QVAdapterFactory> applyFactory() override;
    std::shared_ptr<QVAdapterFactory> applyFactoryForSessionHost(const std::string& host) override;
    std::string endpointName() override;
    std::shared_ptr<QVAdapterFactory> relayMemberForWalk() override { return memberFactory_; }
    std::shared_ptr<QVAdapterFactory> relayEntryMemberForWalk() override;
    std::vector<std::shared_ptr<QVAdapterFactory>> memberFactoriesForWalk() override;
    bool effectiveProxyChainingSupported() override;
    bool effectiveConnectionChainingSupported() override;
    void prepareForSessionHost(const std::string& host) override;
    // Unchanged: the hops are attached while dialling.
    std::shared_ptr<QVAdapterSocket> prepareAdapterSocket(
        std::shared_ptr<QVAdapterSocket> socket) override;
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    void getAdapterSocketAsync(QVAdapterSocketCompletion completion) override;
    bool udpAvailable() override;
    bool effectiveUDPAvailable() override;
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;
    void getUDPAdapterAsync(QVUDPAdapterCompletion completion) override;

    // From the UDP adapter made through the earlier hops.
    void didDisconnect(QVBaseUDPAdapter* adapter) override;

private:
    // The member for this request, resolved for the session host.
    std::shared_ptr<QVAdapterFactory> memberForRequest();
    std::shared_ptr<QVAdapterFactory> _currentMemberLeaf();
    std::shared_ptr<QVAdapterSocket> _refusalBeforeDialing(
        const std::shared_ptr<QVAdapterFactory>& member);
    std::shared_ptr<QVAdapterSocket> _attachHopsTo(std::shared_ptr<QVAdapterSocket> socket,
                                                   const std::shared_ptr<QVAdapterFactory>& member);
    std::shared_ptr<QVAdapterSocket> _adapterSocketFromMember(
        const std::shared_ptr<QVAdapterFactory>& member);
    std::shared_ptr<QVBaseUDPAdapter> _relayUDPAdapter();
    std::shared_ptr<QVAdapterSocket> failSocketFor(const std::shared_ptr<QVAdapterFactory>& member);
    void nameSocket(const std::shared_ptr<QVAdapterSocket>& socket);

    std::shared_ptr<QVAdapterFactory> memberFactory_;
    std::shared_ptr<QVRelayAdapterFactory> nextFactory_;
    Factories relayMembers_;

    mutable std::mutex lock_;  // the hop's lock
    std::string sessionHost_;
    std::shared_ptr<QVBaseUDPAdapter> udpAdapter_;
    std::shared_ptr<QVAdapterFactory> udpAdapterLeaf_;
    double udpRebuildAfter_ = 0;
};
