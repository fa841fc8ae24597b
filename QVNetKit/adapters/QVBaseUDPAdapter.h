#pragma once
// Base of every outbound UDP adapter: the adapter a policy hands out for
// datagrams. It owns what all protocols share: the ready and terminated
// flags, a bounded queue of the datagrams that arrive before the protocol's
// transport is ready (charged to the process-wide UDP budget), the flush of
// that queue in arrival order once the subclass declares itself connected,
// and the reports to its delegate (the UDP relay, or any other owner).
//
// A protocol overrides `_writeUDPData` (its own send of one datagram, called
// outside the adapter's lock once ready) and, when it owns a transport,
// `disconnect`. Tag -1 means that nothing is reported for that datagram.
//
// An adapter that was never given a delegate of its own reports to the
// process default: the UDP relay installs itself there when it is made
// (`setDefaultDelegate`). Until then replies addressed to the engine's
// internal endpoints ("198.18.0.7", see QVUDPInternalEndpoint.h) still reach
// them, and everything else is dropped.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "QVUDPSocketProtocol.h"

class QVAdapterFactory;
class QVBaseUDPAdapter;

// How an adapter reports to the UDP relay (or another owner).
class QVUDPAdapterDelegate {
public:
    virtual ~QVUDPAdapterDelegate() = default;
    // The datagram with this tag left the adapter.
    virtual void didSendUDPTag(int64_t tag) = 0;
    // The datagram with this tag was refused or lost before leaving.
    virtual void didNotSendUDPTag(int64_t tag) = 0;
    // A reply from `fromHost`:`fromPort` (the remote peer) for the local flow
    // whose datagrams were written with source `toHost`:`toPort`.
    virtual void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost,
                                int64_t fromPort, const std::string& toHost, int64_t toPort,
                                QVBaseUDPAdapter* by) = 0;
};

// How an adapter tells the factory that made it that it is up or gone.
class QVUDPAdapterFactoryDelegate {
public:
    virtual ~QVUDPAdapterFactoryDelegate() = default;
    // The adapter has given up for good.
    virtual void didDisconnect(QVBaseUDPAdapter* adapter) = 0;
    // The adapter's session is up.
    virtual void didConnect(QVBaseUDPAdapter* /*adapter*/) {}
};

// One datagram waiting in an adapter's queue.
struct QVBaseUDPRecord {
    std::vector<uint8_t> data;
    std::string fromHost;
    int64_t fromPort = 0;
    std::string toHost;
    int64_t toPort = 0;
    int64_t tag = -1;
};

class QVBaseUDPAdapter : public QVUDPSocketDelegate,
                         public std::enable_shared_from_this<QVBaseUDPAdapter> {
public:
    QVBaseUDPAdapter() = default;
    QVBaseUDPAdapter(const QVBaseUDPAdapter&) = delete;
    QVBaseUDPAdapter& operator=(const QVBaseUDPAdapter&) = delete;
    // Gives back the budget of every datagram still queued.
    ~QVBaseUDPAdapter() override;

    std::string name() const;
    void setName(std::string name);
    bool isReady() const;
    void setIsReady(bool ready);
    // True once the adapter can no longer send (after `disconnect`).
    bool isTerminated() const;

    // The delegate set on this adapter; the process default when none was.
    std::shared_ptr<QVUDPAdapterDelegate> delegate() const;
    // From now on only this delegate (an empty one: nobody) hears reports.
    void setDelegate(std::weak_ptr<QVUDPAdapterDelegate> delegate);
    // The delegate of every adapter that was not given one; the UDP relay
    // (QVUDPTunnelManager) installs itself when it is made.
    static void setDefaultDelegate(std::weak_ptr<QVUDPAdapterDelegate> delegate);
    static std::shared_ptr<QVUDPAdapterDelegate> defaultDelegate();

    // The one entry for sending a datagram: sent at once when ready, queued
    // within the limits while not, refused (and reported) otherwise.
    void writeUDPData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                      const std::string& toHost, int64_t toPort, int64_t tag);
    // The subclass's transport is ready: a live adapter becomes ready and
    // sends what was queued, in order.
    void connected();
    // Terminates the adapter, once: queued datagrams are reported not sent.
    virtual void disconnect();
    // A datagram socket of the adapter's sent, or failed to send, the
    // datagram with this tag: told to the delegate as the adapter's.
    void qv_udpSocketDidSendDataWithTag(QVUDPSocketProtocol* socket, int64_t tag) override;
    void qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol* socket, int64_t tag,
                                           const std::optional<QVError>& error) override;
    // The adapter's datagram socket closed: not ready until `connected`.
    void qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                              const std::optional<QVError>& error) override;

    virtual bool requiresIPDestination() const { return false; }
    virtual uint64_t maximumUnsentRecordCount() const;
    virtual uint64_t maximumUnsentRecordBytes() const;
    virtual bool reserveUnsentRecordBytes(uint64_t length);
    virtual void releaseUnsentRecordBytes(uint64_t length);
    uint64_t unsentRecordBytes() const;

    std::shared_ptr<QVAdapterFactory> underlyingProxyFactory() const;
    void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactory> factory);

protected:
    // The protocol's own send of one datagram; called outside the lock.
    virtual void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost,
                               int64_t fromPort, const std::string& toHost, int64_t toPort,
                               int64_t tag);
    // The same with the datagram's buffer handed over, for protocols that
    // keep it past the call (a send posted to their queue); by default it
    // lends the buffer to `_writeUDPData`.
    virtual void _writeUDPDataOwned(std::vector<uint8_t> data, const std::string& fromHost,
                                    int64_t fromPort, const std::string& toHost, int64_t toPort,
                                    int64_t tag);
    // `didNotSendUDPTag`, unless the tag is -1 or nobody listens.
    void reportNotSent(int64_t tag);
    // `didSendUDPTag`, unless the tag is -1 or nobody listens.
    void reportSent(int64_t tag);
    // `didReceiveData` with this adapter as carrier, when somebody listens.
    void reportReceived(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort);

private:
    std::vector<QVBaseUDPRecord> detachQueueLocked();

    mutable std::recursive_mutex mutex_;
    bool terminated_ = false;
    bool ready_ = false;
    std::string name_;
    std::weak_ptr<QVUDPAdapterDelegate> delegate_;
    bool delegateSet_ = false;
    std::shared_ptr<QVAdapterFactory> underlyingProxyFactory_;
    std::vector<QVBaseUDPRecord> unsendRecords_;
    uint64_t unsentRecordBytes_ = 0;
};
