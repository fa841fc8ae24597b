#pragma once
// The contract between the resolver and its upstream clients (UDP, TLS and
// TCP, QUIC). A client sends DNS messages to servers and hands messages that
// come back to its delegate (the UDP client only those that answer a query
// of the socket they arrive on); it never reports a failure: the resolver
// matches each reply to its attempt by message ID, source and question and
// runs its own time-outs.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class QVDNDServerProtocol;

class QVDNDServerDelegate {
public:
    virtual ~QVDNDServerDelegate() = default;

    // One complete DNS message (no framing) from the server at host:port.
    virtual void service(QVDNDServerProtocol* service, std::vector<uint8_t> data,
                         const std::string& host, int64_t port) = 0;
    // The stream clients add the TLS name and the route key the query was
    // sent with; a delegate that does not care gets the shorter form.
    virtual void service(QVDNDServerProtocol* service, std::vector<uint8_t> data,
                         const std::string& host, int64_t port, const std::string& /*peerName*/) {
        this->service(service, std::move(data), host, port);
    }
    virtual void service(QVDNDServerProtocol* service, std::vector<uint8_t> data,
                         const std::string& host, int64_t port, const std::string& peerName,
                         const std::string& /*routeKey*/) {
        this->service(service, std::move(data), host, port, peerName);
    }
};

class QVDNDServerProtocol {
public:
    virtual ~QVDNDServerProtocol() = default;

    // One DNS message, unframed, to a server; `peerName` is the TLS name to
    // present and verify (empty: none). Returns at once.
    virtual void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                          const std::string& peerName) = 0;
    // Called by the resolver once a second with the engine time.
    virtual void expiredCheckWithTime(double time) = 0;
    // Drops every connection: the network path changed.
    virtual void networkChanged() = 0;
    virtual std::shared_ptr<QVDNDServerDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<QVDNDServerDelegate> delegate) = 0;

    // Optional operations; clients that have no use for one leave it empty.
    // Certificate checks of the encrypted clients.
    virtual void setSkipCertVerify(bool /*flag*/) {}
    // A query to that server timed out (the UDP client's health count).
    virtual void reportTimeoutForHost(const std::string& /*host*/, int64_t /*port*/) {}
    // A query of the QUIC client timed out; answers whether the client
    // offers cancelling (false: nothing was done).
    virtual bool cancelRequestWithID(int64_t /*requestID*/, const std::string& /*host*/,
                                     int64_t /*port*/, const std::string& /*peerName*/,
                                     const std::string& /*routeKey*/) {
        return false;
    }
};
