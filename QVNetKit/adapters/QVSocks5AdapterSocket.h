#pragma once
// The outbound leg of a SOCKS5 policy: connects to the SOCKS5 server (over
// TLS for SOCKS5-TLS), runs the client side of the RFC 1928 handshake with
// the optional RFC 1929 username/password step, asks for a CONNECT to the
// session's destination (a name is sent as a name and resolved by the
// server) and, once the server reports success, relays bytes unchanged.
// Every handshake read asks for an exact byte count, so bytes the server
// sends after its reply reach the owner only through its own reads.

#include <memory>
#include <string>

#include "QVAdapterSocket.h"
#include "QVProxyLegSettings.h"

class QVSocks5AdapterSocket : public QVAdapterSocket {
public:
    // Handshake states, each with the exact number of bytes it reads.
    enum InternalStatus : uint64_t {
        Created = 0,
        Connecting = 1,
        AwaitingAuthStatus = 2,    // 2 bytes
        AwaitingMethod = 3,        // 2 bytes
        AwaitingReplyHead = 4,     // 4 bytes
        AwaitingDomainLength = 5,  // 1 byte
        AwaitingBoundAddress = 6,  // 6, 18, or the domain length + 2
        Established = 7,
    };

    static std::shared_ptr<QVSocks5AdapterSocket> initHost(std::string host, int64_t port,
                                                           std::string username,
                                                           std::string password, bool enableTLS,
                                                           std::string peerName, bool skipVerify,
                                                           bool tfo);
    static std::shared_ptr<QVSocks5AdapterSocket> initHost(std::string host, int64_t port,
                                                           QVProxyLegSettings leg);

    uint64_t internalStatus() const { return internalStatus_.load(); }

    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    // Writes the greeting and reads the method selection.
    void startAdapter() override;
    void write(std::vector<uint8_t> data) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    bool noNETCP() const override { return leg_.enableTLS || leg_.tfo; }
    // Past the handshake the stream is the payload.
    bool carriesHalfClose() const override { return true; }
    // An end of stream inside the handshake fails the leg.
    void didCloseReadStreamWith(QVTCPSocketProtocol* socket) override;

    // The greeting: 05 01 00, or 05 02 00 02 when credentials are set.
    std::vector<uint8_t> _helloData() const;

    static int64_t logSectionOfClass() { return QVLogSectionSocks5Proxy; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    void _sendSessionInfoData();
    void writeHandshake(std::vector<uint8_t> bytes);
    void warnAndClose(const char* format, int value);

    std::string serverHost_;
    int64_t serverPort_ = 0;
    QVProxyLegSettings leg_;
    std::atomic<uint64_t> internalStatus_{Created};
};
