#pragma once
// The WebSocket transport of a Shadowsocks policy: the settings the factory
// reads once from the policy line, and the stacking of the layers over a
// connection's raw socket, top first:
//   Mux.Cool (optional)   one session carried in Mux.Cool frames
//   WebSocket             the engine's WebSocket client, binary frames
//   TLS (optional)        the engine's TLS client with ALPN http/1.1, or,
//                         when it offers no layer for the fingerprint, the
//                         raw socket's own TLS
// The adapter above connects the top layer and never knows how many lie
// below it.

#include <map>
#include <memory>
#include <string>

#include "QVTCPSocketProtocol.h"

class QVShadowsocksWebSocketTransport {
public:
    using Header = std::map<std::string, std::string>;

    // A path without a leading "/" gets one; an empty path is "/".
    static std::shared_ptr<const QVShadowsocksWebSocketTransport> initWithPath(
        const std::string& path, const Header& header, bool muxCool, bool tls,
        const std::string& peerName, bool skipVerify, const std::string& fingerprint, bool ech,
        const std::string& echConfig, const std::string& echPublicName);

    // The socket the adapter connects, stacked over `raw`; `platformTLS`
    // (when given) answers whether `raw` must run TLS itself.
    std::shared_ptr<QVTCPSocketProtocol> socketWrapping(std::shared_ptr<QVTCPSocketProtocol> raw,
                                                        bool* platformTLS) const;

    const std::string& path() const { return path_; }
    const Header& header() const { return header_; }
    bool muxCool() const { return muxCool_; }
    bool tls() const { return tls_; }
    const std::string& peerName() const { return peerName_; }
    bool skipVerify() const { return skipVerify_; }
    const std::string& fingerprint() const { return fingerprint_; }

private:
    std::string fingerprint_;
    bool ech_ = false;
    std::string echConfig_;
    std::string echPublicName_;
    bool muxCool_ = false;
    bool tls_ = false;
    bool skipVerify_ = false;
    std::string path_;
    Header header_;
    std::string peerName_;
};
