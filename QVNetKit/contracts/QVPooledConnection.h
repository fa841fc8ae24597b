#pragma once
// The contract between a shareable upstream connection (a multiplexed
// adapter socket, a QUIC-family pooled connection, a multiplex connection)
// and the connection pool that shares it among proxied connections.
//
// So far its least form: the interfaces the pool relies on. The
// connections and their streams come with the multiplexing transports.

#include <cstdint>
#include <memory>
#include <string>

#include "QVSocketProtocol.h"

class QVPooledConnection;

// One logical stream of a shared connection, used by a tunnel exactly like
// an outbound adapter leg.
class QVMuxStream : public QVSocketProtocol {};

// Told by a pooled connection when it closes and when one of its streams
// ends.
class QVPooledConnectionDelegate {
public:
    virtual ~QVPooledConnectionDelegate() = default;
    virtual void pooledConnectionDidClose(QVPooledConnection* connection) = 0;
    virtual void pooledConnection(QVPooledConnection* connection, QVMuxStream* streamDidClose) = 0;
};

// The same reports from a multiplex connection, which reports as the pooled
// connection it is.
class QVMultiplexConnectionDelegate {
public:
    virtual ~QVMultiplexConnectionDelegate() = default;
    virtual void multiplexConnectionDidClose(QVPooledConnection* connection) = 0;
    virtual void multiplexConnection(QVPooledConnection* connection,
                                     QVMuxStream* streamDidClose) = 0;
};

class QVPooledConnection {
public:
    virtual ~QVPooledConnection() = default;

    // The pool key given at creation.
    virtual std::string endpointKey() const = 0;
    // A new stream, or null when the connection is not ready or full.
    virtual std::shared_ptr<QVMuxStream> openStream() = 0;
    virtual uint64_t activeStreamCount() const = 0;
    virtual bool canAcceptMoreStreams() const = 0;
    virtual void forceDisconnect() = 0;
    // Weak: the pool outlives nothing it does not own.
    virtual std::shared_ptr<QVPooledConnectionDelegate> poolDelegate() const = 0;
    virtual void setPoolDelegate(std::weak_ptr<QVPooledConnectionDelegate> delegate) = 0;
    // The pool's network generation when the connection started dialling;
    // 0 when not recorded.
    virtual uint64_t networkGenerationAtDial() const { return 0; }
};
