#pragma once
// The engine's own TLS client, as protocols ask for it: a TLS layer over any
// stream socket, shaped after a named browser's ClientHello.
//
// So far this is its least form. Browser-shaped handshakes, Encrypted Client
// Hello and the hybrid key shares come with the TLS camouflage protocols;
// until then a recognised browser name gets the platform TLS layer
// (QVOSTLSSocket) over the socket, with the same server name, verification
// and ALPN list. The decisions callers rely on already hold: no layer for an
// empty, "none" or "unsafe" name (the caller leaves TLS to the socket layer),
// and a layer that refuses the connection for a name nobody can honour.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QVError.h"
#include "QVLogManager.h"
#include "QVTCPSocketProtocol.h"
#include "QVTransportErrors.h"


class QVuTLSSocket {
public:
    QVuTLSSocket() = delete;

    // A TLS client layer over `socket` for `peerName`, or null when the
    // fingerprint name leaves TLS to the socket layer. The layer handshakes
    // once its `connectTo` (TLS flag off) has connected the socket below.
    // `certificatePin` as for QVOSTLSSocket: the leaf's SHA-256 in hex.
    static std::shared_ptr<QVTCPSocketProtocol> socketWrapping(
        std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& peerName, bool skipVerify,
        const std::string& fingerprintName, std::optional<std::vector<std::string>> alpn,
        bool echEnabled, const std::string& echConfigBase64, const std::string& echPublicName,
        const std::string& certificatePin = {});

    // Logs the refusal of an unsupported fingerprint name and answers its
    // error (domain "QVuTLS", code 105).
    static QVError refuseConnectionForFingerprintName(const std::string& name,
                                                      const std::string& host);

    static int64_t logSectionOfClass() { return QVLogSectionTLSOS; }
};
