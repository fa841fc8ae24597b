#pragma once
// The servers behind the multiplexing tests' policies: v2ray's VLESS, VMess
// and Trojan inbounds, one protocol for each framing (VLESS carries the XTLS
// framing, VMess SMUX, Trojan the engine's own). Their freedom outbound takes
// the framed stream to wherever the session points, our demultiplexer.

#include <memory>
#include <string>

#include "MuxTestDemultiplexer.h"
#include "QVTrojanAdapterFactory.h"
#include "QVVLESSAdapterFactory.h"
#include "QVVMessAdapterFactory.h"
#include "UpstreamTestPeers.h"

namespace muxtest {

class PooledPolicyPeers {
public:
    explicit PooledPolicyPeers(std::string uuid)
        : uuid_(std::move(uuid)),
          vless_(upstreamtest::sharedPKI(), "vless", uuid_),
          vmess_(upstreamtest::sharedPKI(), "vmess", uuid_),
          trojan_(upstreamtest::sharedPKI(), "trojan", kTrojanPassword) {}

    // Empty when all three serve, else the log of one that does not.
    std::string notReady() const {
        for (const auto* peer : {&vless_, &vmess_, &trojan_})
            if (!peer->ready()) return peer->log();
        return {};
    }

    // A multiplexing policy named `name` of the protocol that speaks
    // `framing`.
    std::shared_ptr<QVAdapterFactory> policyFor(Framing framing, const std::string& name) const {
        using upstreamtest::V2RayPeer;
        auto options =
            V2RayPeer::optionsFor(framing == Framing::Own ? V2RayPeer::TLS : V2RayPeer::TCP);
        options.mux = true;
        std::shared_ptr<QVAdapterFactory> factory;
        switch (framing) {
            case Framing::XTLS:
                factory = QVVLESSAdapterFactory::initHost(
                    "127.0.0.1", vless_.portOf(V2RayPeer::TCP), uuid_, options);
                break;
            case Framing::SMUX:
                factory = QVVMessAdapterFactory::initHost(
                    "127.0.0.1", vmess_.portOf(V2RayPeer::TCP), "auto", uuid_, options);
                break;
            case Framing::Own:
                factory = QVTrojanAdapterFactory::initHost(
                    "127.0.0.1", trojan_.portOf(V2RayPeer::TLS), kTrojanPassword, options);
                break;
        }
        factory->name = name;
        return factory;
    }

private:
    static constexpr const char* kTrojanPassword = "pooled";
    const std::string uuid_;
    upstreamtest::V2RayPeer vless_, vmess_, trojan_;
};

}  // namespace muxtest
