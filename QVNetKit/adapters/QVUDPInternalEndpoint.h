#pragma once
// The engine's own UDP users (policy datagram sockets: the per-flow sockets
// of the SOCKS5 and ShadowsocksR UDP adapters, QUIC clients, the Shadowsocks
// 2022 server socket) send through a policy's shared UDP adapter like any
// relayed flow. Each registers here for a port under the fixed local host
// "198.18.0.7" and writes its datagrams with that source; the adapter's
// replies come back addressed to the same pair, and the UDP relay hands them
// to the endpoint by port.
//
// The ports are labels inside the engine, not system ports: 1 to 65535,
// handed out in turn and wrapping, skipping ports whose endpoint still lives.
// Endpoints are held weakly, so one that goes away without unregistering
// frees its port.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class QVBaseUDPAdapter;

// The local host of every internal endpoint.
inline constexpr const char* QVUDPInternalEndpointHost = "198.18.0.7";

class QVUDPInternalEndpoint {
public:
    virtual ~QVUDPInternalEndpoint() = default;
    // A reply from `fromHost`:`fromPort`, carried by `adapter`; on the
    // adapter's thread.
    virtual void internalEndpointDidReceiveData(std::vector<uint8_t> data,
                                                const std::string& fromHost, int64_t fromPort,
                                                QVBaseUDPAdapter* adapter) = 0;
};

// The table of internal ports. The UDP relay's `registerInternalEndpoint`,
// `unregisterInternalEndpointPort` and reply routing use the shared one.
class QVUDPInternalEndpoints {
public:
    static QVUDPInternalEndpoints& sharedInstance();

    // The endpoint's port, or 0 when none is free (or there is no endpoint).
    int64_t registerInternalEndpoint(const std::shared_ptr<QVUDPInternalEndpoint>& endpoint);
    // Frees the port when it is empty or still holds this endpoint; a port
    // that another endpoint took since stays with it.
    void unregisterInternalEndpointPort(int64_t port, const QVUDPInternalEndpoint* endpoint);
    // The live endpoint of the port, or null.
    std::shared_ptr<QVUDPInternalEndpoint> endpointForPort(int64_t port) const;
    uint64_t internalEndpointCountForTesting() const;

    // A reply addressed to `toHost`:`toPort`: true when `toHost` is the
    // internal host (then the endpoint of the port, if any, has it; a reply
    // without payload or for a port without endpoint is dropped), false when
    // it is for someone else.
    bool deliverReply(std::vector<uint8_t>& data, const std::string& fromHost, int64_t fromPort,
                      const std::string& toHost, int64_t toPort, QVBaseUDPAdapter* adapter);

    QVUDPInternalEndpoints() = default;
    QVUDPInternalEndpoints(const QVUDPInternalEndpoints&) = delete;
    QVUDPInternalEndpoints& operator=(const QVUDPInternalEndpoints&) = delete;

private:
    mutable std::mutex lock_;
    std::unordered_map<int64_t, std::weak_ptr<QVUDPInternalEndpoint>> endpoints_;
    int64_t nextInternalPort_ = 1;
};
