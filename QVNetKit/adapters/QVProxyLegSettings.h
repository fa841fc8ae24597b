#pragma once
// What the legs of a proxy-protocol policy (HTTP or HTTPS, SOCKS5 or
// SOCKS5-TLS) need besides the server's address: the credentials they send
// and how they reach the server.

#include <cstdint>
#include <string>
#include <vector>

#include "QVPolicyTransferOptions.h"

struct QVProxyLegSettings {
    std::string username;
    std::string password;
    std::string peerName;  // the TLS server name
    bool enableTLS = false;
    bool skipVerify = false;
    bool tfo = false;

    // The RFC 1929 username/password request of these credentials.
    std::vector<uint8_t> socks5AuthRequest() const {
        std::vector<uint8_t> request{0x01, uint8_t(username.size())};
        request.insert(request.end(), username.begin(), username.end());
        request.push_back(uint8_t(password.size()));
        request.insert(request.end(), password.begin(), password.end());
        return request;
    }

    // A policy's settings: TLS from the options' `tls`; the TLS server name
    // is the options' `sni` when set, else the host.
    static QVProxyLegSettings ofPolicy(const std::string& host, std::string username,
                                       std::string password,
                                       const QVPolicyTransferOptions& options) {
        return {std::move(username), std::move(password), options.sni.empty() ? host : options.sni,
                options.tls,         options.skipVerify,  options.fastOpen};
    }
};
