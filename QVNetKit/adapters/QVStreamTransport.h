#pragma once
// The stream transport of the V2Ray-family policies (Trojan, VMess, VLESS):
// the settings every leg of such a policy carries, and the one place that
// stacks WebSocket and the engine's TLS client over a leg's base socket and
// connects the stack.
//
// Stacks, top first:
//   TLS, browser fingerprint            engine TLS over the base socket
//   TLS, no fingerprint ("none")        the base socket, TLS by the socket layer
//   WebSocket and TLS, fingerprint      WebSocket over engine TLS (ALPN http/1.1)
//   WebSocket and TLS, no fingerprint   WebSocket over the base socket's TLS
//   WebSocket without TLS               WebSocket over the base socket
// An unknown fingerprint name gives a TLS layer that refuses the connection,
// so the leg fails closed. A protocol may put one more security layer of its
// own on top (VLESS's XTLS). The gRPC, XHTTP and REALITY transports are
// refused by the factories until the stream transports exist.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "QVTCPSocketProtocol.h"

class QVAdapterSocket;
class QVLogProtocol;
class QVPolicyTransferOptions;

struct QVStreamTransportSettings {
    std::string serverHost;
    int64_t serverPort = 0;
    bool enableTLS = false;
    // TLS server name and WebSocket host: the option `sni`, else the server host.
    std::string peerName;
    bool skipVerify = false;
    bool tfo = false;
    bool wsEnable = false;
    std::string wsPath;
    std::map<std::string, std::string> wsHeader;
    std::string fingerprint;
    bool ech = false;
    std::string echConfig;
    std::string echPublicName;

    // The transport options of a policy line for a server at host:port.
    void takeOptions(std::string host, int64_t port, const QVPolicyTransferOptions& options);
};

// Wraps the top of the stack in a protocol's own security layer.
using QVStreamSecurityLayer =
    std::function<std::shared_ptr<QVTCPSocketProtocol>(std::shared_ptr<QVTCPSocketProtocol>)>;

// Stacks the transport over `adapter`'s socket, makes the adapter the
// delegate and the owner of the top layer, and connects the top layer to the
// server (with TLS left to the socket layer when no TLS layer was stacked).
// Nothing happens without a socket.
void QVStreamTransportConnect(QVAdapterSocket& adapter, const QVStreamTransportSettings& settings,
                              const QVStreamSecurityLayer& securityLayer = nullptr);

// The transport the options ask for that this build cannot carry yet
// ("gRPC", "XHTTP", and with `realityCounts` "REALITY"), or empty.
std::string QVStreamTransportUnavailable(const QVPolicyTransferOptions& options,
                                         bool realityCounts);

// The inert leg a factory hands out for a policy whose transport is
// unavailable, named after the policy, with a warning in `factory`'s section.
std::shared_ptr<QVAdapterSocket> QVStreamTransportRefusal(const QVLogProtocol& factory,
                                                          const char* protocol,
                                                          const std::string& policyName,
                                                          const std::string& transport);
