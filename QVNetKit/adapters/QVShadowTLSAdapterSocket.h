#pragma once
// The outbound TCP leg of a ShadowTLS policy. It wraps its base socket in a
// ShadowTLS v3 layer (see QVTransportStack.h), which dials the ShadowTLS
// server and runs the cover site's TLS handshake; inside that stream it asks
// the SOCKS5 server behind the ShadowTLS server (no authentication) for a
// CONNECT to the session's destination, and from then on relays bytes
// unchanged.
//
// The ShadowTLS layer hands over whatever it holds on each read, so the
// SOCKS5 replies are collected until complete. Bytes that arrive behind the
// CONNECT reply are the connection's first bytes: they are kept and answer
// the owner's first read, since an owner may not read before it is ready
// itself (a listener still answering its client).
//
// Every SOCKS5 failure logs a warning and closes the leg; failures of the
// ShadowTLS layer (a refused fingerprint, the certificate, the tags) reach
// the owner with the disconnect.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVAdapterSocket.h"

class QVShadowTLSAdapterSocket : public QVAdapterSocket {
public:
    enum InternalStatus : uint64_t {
        Created = 0,
        Opening = 1,  // dial and TLS handshake
        Socks5 = 2,   // the SOCKS5 exchange
        Forwarding = 3,
    };

    static std::shared_ptr<QVShadowTLSAdapterSocket> initHost(std::string host, int64_t port,
                                                              std::string password,
                                                              std::string serverName,
                                                              std::string fingerprint,
                                                              bool skipVerify, bool tfo);

    const std::string& serverHost() const { return serverHost_; }
    int64_t serverPort() const { return serverPort_; }
    const std::string& serverName() const { return serverName_; }
    const std::string& fingerprint() const { return fingerprint_; }
    bool skipVerify() const { return skipVerify_; }
    bool tfo() const { return tfo_; }

    uint64_t _internalStatus() const;
    void _setInternalStatus(uint64_t status);
    bool _socks5GreetingSent() const;
    void _setSocks5GreetingSent(bool sent);

    // Wraps the base socket in the ShadowTLS layer and connects it.
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    // Writes the SOCKS5 greeting.
    void startAdapter() override;
    // The bytes that came behind the CONNECT reply, when there were any and
    // they are still waiting; else a read of the ShadowTLS layer.
    void readData() override;
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    bool noNETCP() const override { return true; }

    static int64_t logSectionOfClass() { return QVLogSectionShadowTLS; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    void _sendSOCKS5Connect();
    void _processSOCKS5Response(const std::vector<uint8_t>& data);
    // A write of the SOCKS5 exchange; its completion is the leg's own.
    void writeHandshake(std::vector<uint8_t> bytes);
    void warnAndDisconnect(const char* format, unsigned first, unsigned second = 0);

    std::string serverHost_;
    std::string password_;
    std::string serverName_;
    std::string fingerprint_;
    int64_t serverPort_ = 0;
    bool tfo_ = false;
    bool skipVerify_ = false;

    mutable std::mutex statusLock_;  // guards the fields below
    uint64_t internalStatus_ = Created;
    bool socks5GreetingSent_ = false;
    uint64_t handshakeWritesInFlight_ = 0;
    std::vector<uint8_t> firstBytes_;

    // Only the ShadowTLS layer's read callbacks, on its queue, touch it.
    std::vector<uint8_t> socks5Buf_;
};
