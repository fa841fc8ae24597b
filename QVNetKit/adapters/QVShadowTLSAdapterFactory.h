#pragma once
// The policy factory of a ShadowTLS policy (TCP only). Every connection gets
// a ShadowTLS adapter socket: a ShadowTLS v3 stream to the policy's server,
// with a SOCKS5 exchange inside it for the connection's destination.
//
// The cover site's certificate is checked against the `sni` option. Without
// one there is no name to check it against (the server host is the relay,
// not the cover site): verification is then skipped, and the first
// connection of the policy says so in a warning unless `skip-cert-verify`
// already asked for exactly that.

#include <memory>
#include <mutex>
#include <string>

#include "QVAdapterFactory.h"

class QVShadowTLSAdapterFactory : public QVAdapterFactory {
public:
    static std::shared_ptr<QVShadowTLSAdapterFactory> initWithHost(
        std::string host, int64_t port, std::string password,
        const QVPolicyTransferOptions& transfterOption);

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    bool udpAvailable() override { return false; }

    const std::string& password() const { return password_; }
    // The TLS server name: the `sni` option, else the server host.
    const std::string& peerName() const { return peerName_; }
    // The effective fingerprint option, else "chrome".
    const std::string& fingerprint() const { return fingerprint_; }
    bool tfo() const { return tfo_; }
    bool skipVerify() const { return skipVerify_; }
    // Verification is skipped only because no `sni` option was given.
    bool skipBecauseNoSNI() const { return skipBecauseNoSNI_; }

    static int64_t logSectionOfClass() { return QVLogSectionShadowTLS; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    std::string password_;
    std::string peerName_;
    std::string fingerprint_;
    bool tfo_ = false;
    bool skipVerify_ = false;
    bool skipBecauseNoSNI_ = false;
    std::once_flag noSNIWarningToken_;
};
