#pragma once
// The fixture of the tests of the resolver's upstreams against real peers:
// dnsdist (DNS over TLS and HTTPS) in front of dnsmasq, with the process's
// test CA, and the resolver with a policy registry of the test's own (empty
// until a test registers policies in it).

#include <string>
#include <string_view>
#include <vector>

#include "DNSResolverFixture.h"
#include "PolicyDirectoryTestSupport.h"
#include "qv_policy.h"

namespace dnstest {

// Names dnsmasq answers for the upstream tests.
inline const std::vector<std::string> kUpstreamNames = {
    "host-record=tls.veyra.test,127.0.0.31",
    "host-record=check.veyra.test,127.0.0.1",
    "address=/many.veyra.test/127.0.0.32",
    "local=/veyra.test/",
};

// dnsmasq with kUpstreamNames (and `extra`) behind dnsdist.
struct EncryptedPeers {
    explicit EncryptedPeers(std::vector<std::string> extra = {})
        : dnsmasq([&] {
              auto lines = kUpstreamNames;
              lines.insert(lines.end(), extra.begin(), extra.end());
              return lines;
          }()),
          dnsdist(dnsmasq.port(), sockettest::sharedPKI().serverChain,
                  sockettest::sharedPKI().serverKey, "check.veyra.test") {}
    bool ready() const { return sockettest::sharedPKI().ok && dnsmasq.ready() && dnsdist.ready(); }
    std::string dot(const std::string& peerName = "") const {
        return "127.0.0.1:" + std::to_string(dnsdist.tlsPort()) +
               (peerName.empty() ? "" : ":" + peerName);
    }

    Dnsmasq dnsmasq;
    Dnsdist dnsdist;
};

class Upstreams : public Resolver {
protected:
    void SetUp() override {
        Resolver::SetUp();
        // Names are policy keys, as in the registry: spaces and quotes do not count.
        registry->setKeyOf([](std::string_view name) { return qv_policy_clean_value(name); });
    }

    policytest::ScopedPolicyDirectory registry;
};

}  // namespace dnstest
