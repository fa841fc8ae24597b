#pragma once
// The one place a policy's stream transport is stacked over its dialled
// socket. Every protocol, the stream UDP adapters, DNS over a policy and the
// policy checks take their stack from here, so a transport is one more layer
// in this file, never one more assembly site.
//
// Layers, bottom first, each only when the settings ask for it:
//   security   REALITY when the policy carries REALITY options; else, with
//              TLS on, the fingerprinted engine TLS layer when a client
//              fingerprint is set, the engine TLS layer when the policy
//              asks for an ALPN list or a certificate pin (the socket's TLS
//              flag carries neither), and otherwise the dialled socket's own TLS
//              (the same TLS session, with no layer between)
//   gRPC       in place of WebSocket: one gRPC call over HTTP/2, on a
//              security layer that is always an engine TLS layer offering
//              only "h2" (the fingerprinted one when a fingerprint is set;
//              no REALITY, no ECH)
//   WebSocket  binary frames, Host the TLS server name (ALPN http/1.1 on an engine TLS layer below)
//   Mux.Cool   one session carried in Mux.Cool frames
//   protocol   a protocol's own security layer (VLESS's XTLS), on top
// An unknown fingerprint name gives a layer that refuses the connection, so
// the leg fails closed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QVTCPSocketProtocol.h"

class QVPolicyTransferOptions;

struct QVTransportSettings {
    std::string serverHost;
    int64_t serverPort = 0;
    bool tfo = false;

    bool tls = false;
    // TLS server name and WebSocket host: the option `sni`, else the server host.
    std::string serverName;
    // Protocols to offer; empty offers none (WebSocket asks for http/1.1).
    std::vector<std::string> alpn;
    bool skipVerify = false;
    // SHA-256 of the server's leaf certificate, hex; empty for none. Checked
    // on top of the chain, or alone under `skipVerify`.
    std::string certFingerprint;
    // The dialled socket cannot run TLS itself (a policy's socket, an adapter
    // presented as a stream): TLS on is always a layer over it.
    bool tlsLayer = false;
    std::string fingerprint;  // client fingerprint name; empty or "none" for none
    bool ech = false;
    std::string echConfig;
    std::string echPublicName;

    bool reality = false;
    std::string realityServerName;  // `server-name`, else the TLS server name
    std::string realityPublicKey;
    std::string realityShortId;
    std::string realitySpiderX;

    bool webSocket = false;
    std::string webSocketPath = "/";  // always starts with "/"
    std::map<std::string, std::string> webSocketHeader;

    bool muxCool = false;

    bool grpc = false;
    std::string grpcServiceName;
    bool grpcMultiMode = false;

    // The transport options of a policy line for a server at host:port. TLS
    // is on when the line says so or `forceTLS` (types whose TLS follows
    // from the type); Mux.Cool is left to the types that carry it.
    static QVTransportSettings fromOptions(std::string host, int64_t port,
                                           const QVPolicyTransferOptions& options,
                                           bool forceTLS = false);
};

// Wraps the top of the stack in a protocol's own security layer.
using QVTransportSecurityLayer =
    std::function<std::shared_ptr<QVTCPSocketProtocol>(std::shared_ptr<QVTCPSocketProtocol>)>;

struct QVTransportStack {
    // What the owner connects, reads and writes: the top layer, or the
    // dialled socket itself when no layer was stacked.
    std::shared_ptr<QVTCPSocketProtocol> top;
    // The dialled socket runs TLS itself (the TLS flag of `connect`).
    bool socketTLS = false;

    // Null `top` without a socket.
    static QVTransportStack build(std::shared_ptr<QVTCPSocketProtocol> socket,
                                  const QVTransportSettings& settings,
                                  const QVTransportSecurityLayer& protocolLayer = nullptr);

    // Connects the top to the settings' server; the owner is the top's
    // delegate by then.
    void connect(const QVTransportSettings& settings) const;

    // For a socket that dials through a policy and cannot run TLS itself:
    // with `tls`, the engine TLS layer over it, which takes its server name
    // and verification from the caller's connect; otherwise the socket.
    static std::shared_ptr<QVTCPSocketProtocol> overPolicySocket(
        std::shared_ptr<QVTCPSocketProtocol> socket, bool tls);

    // ShadowTLS v3 over `socket`, which it dials with TLS off: the layer
    // runs the cover site's TLS 1.3 handshake itself, with the browser
    // ClientHello `fingerprint` names, and from then on carries the owner's
    // bytes in records tagged with `password`. Null without a socket.
    static std::shared_ptr<QVTCPSocketProtocol> shadowTLSOver(
        std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& password,
        const std::string& serverName, const std::string& fingerprint, bool skipVerify);

    // Where the fingerprinted TLS layer finds the ECH configuration of a
    // policy that asks for ECH without one (the resolver lives above this
    // layer): (domain, completion with the list as base64, empty for none).
    // Process-wide; without it ECH is left out with a warning.
    using ECHConfigLookup = std::function<void(const std::string& domain,
                                               std::function<void(std::string base64)> complete)>;
    static void setECHConfigLookup(ECHConfigLookup lookup);
};

// The transport the options ask for that this build cannot carry yet
// ("XHTTP"), or empty.
std::string QVTransportUnavailable(const QVPolicyTransferOptions& options);
