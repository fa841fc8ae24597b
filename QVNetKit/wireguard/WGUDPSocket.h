#pragma once
// A small non-blocking UDP endpoint for a device that owns its port: one
// IPv4 socket and one IPv6-only socket on the same port number, with peers
// named by endpoint text ("1.2.3.4:51820", "[fd00::1]:51820").
//
// Not thread-safe: its owner serialises calls.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class WGUDPSocket {
public:
    // Binds both families to `port` (0: the system picks one, shared by
    // both). Null when the IPv4 socket cannot be bound, the IPv6 socket
    // cannot be made, or either cannot be made non-blocking. When only the
    // IPv6 bind fails the socket runs on IPv4 alone.
    static std::unique_ptr<WGUDPSocket> initWithPort(uint16_t port);
    ~WGUDPSocket();
    WGUDPSocket(const WGUDPSocket&) = delete;
    WGUDPSocket& operator=(const WGUDPSocket&) = delete;

    uint16_t port() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    int fd4() const { return fd4_; }
    int fd6() const { return fd6_; }
    // The socket owns the descriptor it is given and closes the one it had.
    void setFd4(int fd);
    void setFd6(int fd);

    // Sends one datagram to an address-literal endpoint, IPv4 on the IPv4
    // socket and IPv6 on the IPv6 one. False for a bad endpoint, a host name,
    // a family without a socket, or a refused send.
    bool sendData(const uint8_t* data, size_t dataLen, std::string_view endpoint);
    // One waiting datagram, IPv4 first: its length (cut to bufferLen), with
    // the sender's endpoint text; -1 when neither socket has one.
    int64_t receiveIntoBuffer(uint8_t* buffer, size_t bufferLen, std::string* endpoint);

    // "host:port" (split at the last colon) or "[host]:port"; the port must
    // be 1 to 65535 in decimal digits. Outputs are written only on success.
    static bool parseEndpoint(std::string_view text, std::string* host, uint16_t* port);
    static std::string formatEndpoint4(const sockaddr_in& address);
    static std::string formatEndpoint6(const sockaddr_in6& address);

    void close();

private:
    WGUDPSocket() = default;

    uint16_t port_ = 0;
    int fd4_ = -1;
    int fd6_ = -1;
};
