#pragma once
// The inbound leg of one SOCKS5 client (RFC 1928, with the RFC 1929
// user name and password sub-negotiation). Every field of the handshake is
// read with an exact-length read, so each read step gets exactly its bytes.
// A login is answered only once its password is read, and an unknown name
// gets the same refusal as a wrong password. CONNECT reports the
// destination to the tunnel and answers success once the outbound side is
// ready. A refused request is answered with a whole reply before the close:
// 07 for BIND and unknown commands (judged once the request is read), 08 for
// an unknown address type, 01 for anything else. UDP ASSOCIATE is answered only
// when the listener's UDP relay server runs: the reply names the local
// address this connection reached and the relay's port, and the association
// lasts as long as this TCP connection (datagrams never pass through it).
// The destination is dialled before CONNECT is answered, so an upstream that
// cannot be reached gets the reply code of its failure (03 network
// unreachable, 04 host unreachable, 05 refused, 06 timed out, an upstream
// SOCKS5 server's own code, 01 for the rest) instead of a success.
//
// Read states: 0 before `openSocket`, 1 greeting header, 2 method list,
// 3 authentication header, 4 user name and PLEN, 5 password, 6 request
// header, 7 IPv4 address, 8 domain length, 9 domain name, 10 IPv6 address,
// 11 port, 12 relay, 13 association (what arrives is dropped; the read
// stays pending only to see the connection end).
// Write states: 0 negotiation replies, 1 UDP ASSOCIATE reply, 2 CONNECT
// reply, 3 relaying, 4 a failure reply (close once written), 5 closed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVProxySocket.h"

class QVUDPProxyServer;

class QVSocks5ProxySocket : public QVProxySocket {
public:
    static std::shared_ptr<QVSocks5ProxySocket> create(
        std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& serverHost,
        int64_t serverPort, std::shared_ptr<QVAuthArray> authArray,
        std::weak_ptr<QVUDPProxyServer> udpServer = {});

    void openSocket() override;
    void respondTo() override;
    void write(std::vector<uint8_t> data) override;
    // Reply 0x02, "connection not allowed by ruleset".
    void refuseLoop() override;
    bool answerUpstreamFailure(const QVUpstreamFailure& failure) override;
    // The RFC 1928 reply code of a failure.
    static uint8_t replyCodeFor(const QVUpstreamFailure& failure);
    QVProxySocketKind proxySocketKind() const override { return QVProxySocketKind::SOCKS5; }

    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    void disconnect() override;
    void forceDisconnect() override;
    void abortWithReset() override;

    int64_t logSection() const override { return logSectionOfClass(); }
    static int64_t logSectionOfClass() { return QVLogSectionSocks5Server; }

    uint64_t readStatus() const { return readStatus_; }
    uint64_t writeStatus() const { return writeStatus_; }
    bool isUDPAssociate() const { return isUDPAssociate_; }
    const std::string& destinationHost() const { return destinationHost_; }
    int64_t destinationPort() const { return destinationPort_; }
    std::shared_ptr<QVUDPProxyServer> udpServer() const { return udpServer_.lock(); }

private:
    using QVProxySocket::QVProxySocket;

    // One handshake step on the bytes of the current read state.
    void step(const std::vector<uint8_t>& data);
    void expect(uint64_t state, int64_t length);
    void reply(std::vector<uint8_t> bytes);
    void refuse(std::vector<uint8_t> bytes);
    void refuseRequest(uint8_t code);
    void checkLogin(const std::string& password);
    void reportRequest(int64_t port);
    void answerAssociation();
    void endAssociation();

    uint8_t command_ = 0;
    bool isUDPAssociate_ = false;
    std::string destinationHost_;
    int64_t destinationPort_ = 0;
    std::atomic<uint64_t> readStatus_{0};
    std::atomic<uint64_t> writeStatus_{0};
    std::string tmpUsername_;
    size_t userLength_ = 0;
    std::weak_ptr<QVUDPProxyServer> udpServer_;
    std::mutex associationLock_;
    std::shared_ptr<void> association_;
};
