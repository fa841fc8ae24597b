#pragma once
// HTTPS interception for a TCP flow of the TUN stack: the middler takes the
// client's side of the byte stream, ends the client's TLS with a certificate
// of its own and talks to the server through the flow's outbound leg, which
// the flow's inbound leg keeps carrying for it.
//
// The inbound leg holds the middler only through this interface and learns
// of its needs through the delegate. A middler's calls come from its own
// queues.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QVConnectSession;
class QVProxySocketRecord;
class QVTCPSocketProtocol;
class QVTUNTLSMiddler;

class QVTUNTLSMiddlerDelegate {
public:
    virtual ~QVTUNTLSMiddlerDelegate() = default;
    // The interception failed; the flow is to close.
    virtual void tunTLSMiddlerDidFail(QVTUNTLSMiddler* middler) = 0;
    // The server the middler means to reach.
    virtual void tunTLSMiddler(QVTUNTLSMiddler* middler, const std::string& host, int64_t port) = 0;
    // Bytes for the server.
    virtual void tunTLSMiddler(QVTUNTLSMiddler* middler, std::vector<uint8_t> data) = 0;
    // The middler wants more bytes from the server.
    virtual void tunTLSMiddlerRequestForwardRead(QVTUNTLSMiddler* middler) = 0;
};

class QVTUNTLSMiddler {
public:
    virtual ~QVTUNTLSMiddler() = default;

    // The middler of one flow whose client connected to `peerName`; none when
    // the flow cannot be intercepted, and it then stays in plain relay.
    // Declines every flow for now: the certificates and TLS termination that
    // interception needs are not built yet. The middler reads the
    // certificate-check switch from the interception manager itself.
    static std::shared_ptr<QVTUNTLSMiddler> create(
        std::shared_ptr<QVTCPSocketProtocol> clientSocket, const std::string& peerName,
        std::shared_ptr<QVConnectSession> session, std::shared_ptr<QVProxySocketRecord> record,
        int64_t tunnelId);

    virtual void setDelegate(std::weak_ptr<QVTUNTLSMiddlerDelegate> delegate) = 0;
    // Reads more from the client, through the interception.
    virtual void pumpForwardConnection() = 0;
    // Bytes the client sent.
    virtual void receiveClientData(std::vector<uint8_t> data) = 0;
    // Bytes the server sent.
    virtual void receiveServerData(std::vector<uint8_t> data) = 0;
    // What the middler last wrote to the client has gone out.
    virtual void didWriteToClient() = 0;
    // The server's side ended; true when the middler still delivers an answer
    // to the client and closes the flow itself afterwards.
    virtual bool upstreamDidClose() = 0;
    virtual void close() = 0;
};
