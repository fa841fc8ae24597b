#pragma once
// The flows of an outbound UDP adapter that carries many local flows over
// state of its own: a datagram socket per flow, a session per source, or a
// channel that several flows share.
//
// - QVUDPAdapterFlows: the flows in a store charged to the process-wide UDP
//   budget, bounded in number (the least recently active flow makes room
//   for a new one) and swept for idle flows on the engine heartbeat for as
//   long as it lives. Destroying it leaves the flows still held to the
//   store, unflushed.
// - QVUDPIndexedFlows: each flow with one state of its own, found again by
//   what that state's replies arrive with (its socket, a session id); the
//   owner's release runs for the state of every flow that leaves.
// - QVUDPSocketFlows: each flow with a datagram socket of its own to the
//   server, opened through the adapter's upstream policy and closed with
//   the flow.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "Dispatch.h"
#include "QVLogManager.h"
#include "QVUDPFlowStore.h"

class QVBaseUDPAdapter;
class QVUDPSocketProtocol;

class QVUDPAdapterFlows {
public:
    using SessionPtr = std::shared_ptr<QVUDPFlowSession>;

    QVUDPAdapterFlows(std::string label, double idleTimeout, uint64_t maximumFlows);
    QVUDPAdapterFlows(const QVUDPAdapterFlows&) = delete;
    QVUDPAdapterFlows& operator=(const QVUDPAdapterFlows&) = delete;
    // Ends the heartbeat sweep.
    virtual ~QVUDPAdapterFlows();

    const std::shared_ptr<QVUDPFlowStore>& store() const { return store_; }
    uint64_t count() const { return store_->count(); }
    // As active as of the engine clock now.
    void touch(const SessionPtr& session) const;
    // Closes the flow (when the store still holds it).
    void remove(const SessionPtr& session) const;
    void removeAll() const;

    // The engine clock.
    static double now();

private:
    const std::shared_ptr<QVUDPFlowStore> store_;
    uint64_t sweepObserver_ = 0;
};

template <class State, class Carrier>
class QVUDPIndexedFlows : public QVUDPAdapterFlows {
public:
    // What a flow's replies arrive with, read from its state.
    using CarrierOf = std::function<Carrier(State&)>;
    // Told of the state of every flow that leaves, on the removing thread,
    // after the flow left the index.
    using Release = std::function<void(const std::shared_ptr<State>&)>;

    QVUDPIndexedFlows(std::string label, double idleTimeout, uint64_t maximumFlows,
                      CarrierOf carrierOf, Release release = {})
        : QVUDPAdapterFlows(std::move(label), idleTimeout, maximumFlows),
          carrierOf_(std::move(carrierOf)) {
        // The index outlives its owner for as long as a sweep still runs.
        store()->setOnRemoval([index = index_, carrierOf = carrierOf_,
                               release = std::move(release)](const SessionPtr& session, uint64_t) {
            auto state = session->protocolStateAs<State>();
            if (!state) return;
            index->erase(carrierOf(*state));
            if (release) release(state);
        });
    }

    // The state of the key's live flow, which counts as active; else a new
    // flow (evicting the least recently active one at the limit) with the
    // state `make()` gives. None when the budget refuses the new flow
    // (logged as `refusal` in the section of `log`) or `make` gives none
    // (the new flow is closed). One lookup or creation at a time.
    template <class Make>
    std::shared_ptr<State> stateForKey(const QVUDPFlowKey& key, const QVLogProtocol& log,
                                       const char* refusal, Make&& make) {
        std::lock_guard turn(turnLock_);
        const double at = now();
        if (auto session = store()->existingSessionForKey(key)) {
            store()->touchSession(session, at);
            if (auto state = session->template protocolStateAs<State>()) return state;
        }
        auto session = store()->sessionForKey(key, 0, at);
        if (!session) {
            QVLOG_SOURCE(log, QVLogLevelWarning, "%s", refusal);
            return nullptr;
        }
        std::shared_ptr<State> state = make();
        if (!state) {
            store()->removeSession(session, QVUDPFlowRemovalReasonClosed);
            return nullptr;
        }
        session->setProtocolState(state);
        index_->add(carrierOf_(*state), session);
        return state;
    }

    // The live flow whose replies arrive with `carrier`; null when none.
    SessionPtr flowOf(const Carrier& carrier) const { return index_->find(carrier); }

private:
    class Index {
    public:
        void add(const Carrier& carrier, SessionPtr session) {
            std::lock_guard lock(lock_);
            flows_[carrier] = std::move(session);
        }
        void erase(const Carrier& carrier) {
            std::lock_guard lock(lock_);
            flows_.erase(carrier);
        }
        SessionPtr find(const Carrier& carrier) const {
            std::lock_guard lock(lock_);
            auto it = flows_.find(carrier);
            return it == flows_.end() ? nullptr : it->second;
        }

    private:
        mutable std::mutex lock_;
        std::unordered_map<Carrier, SessionPtr> flows_;
    };

    const std::shared_ptr<Index> index_ = std::make_shared<Index>();
    const CarrierOf carrierOf_;
    // Held across a lookup and the creation that may follow it. The index
    // locks on its own: an eviction inside a creation removes from it.
    std::mutex turnLock_;
};

class QVUDPSocketFlows : public QVUDPIndexedFlows<QVUDPSocketProtocol, QVUDPSocketProtocol*> {
public:
    // Connects a new flow's socket to the server; false when it cannot.
    using Connect = std::function<bool(QVUDPSocketProtocol& socket)>;

    QVUDPSocketFlows(std::string label, double idleTimeout, uint64_t maximumFlows);

    // The socket of the key's flow; else a new flow with a socket through
    // `owner`'s upstream policy, delivering to `owner` on `queue`, connected
    // by `connect`. None when the budget refuses (logged as `refusal` in the
    // section of `log`) or the socket cannot be made or connected.
    std::shared_ptr<QVUDPSocketProtocol> socketForFlow(
        const QVUDPFlowKey& key, QVBaseUDPAdapter& owner, const qv::dispatch::QueuePtr& queue,
        const Connect& connect, const QVLogProtocol& log, const char* refusal);
    SessionPtr flowOfSocket(QVUDPSocketProtocol* socket) const { return flowOf(socket); }
};
