#pragma once
// Test-only QUIC pieces: a TLS ClientHello of a chosen size with a server
// name, client Initials carrying parts of it, and the first datagrams of a
// real QUIC client (ngtcp2's gtlsclient) caught on a loopback UDP socket.
// Shared by the QUIC reader's tests and the UDP relay's; no GoogleTest here.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QVQUICInitial.h"
#include "SocketTestPeers.h"

namespace quictest {

// A ClientHello handshake message (no record header) naming `serverName`
// (none when empty), padded with a padding extension to about `size` bytes.
inline std::vector<uint8_t> clientHello(const std::string& serverName, size_t size = 300) {
    std::vector<uint8_t> extensions;
    const auto put16 = [](std::vector<uint8_t>& out, size_t value) {
        out.push_back(uint8_t(value >> 8));
        out.push_back(uint8_t(value));
    };
    if (!serverName.empty()) {
        put16(extensions, 0);  // server_name
        put16(extensions, serverName.size() + 5);
        put16(extensions, serverName.size() + 3);
        extensions.push_back(0);  // host_name
        put16(extensions, serverName.size());
        extensions.insert(extensions.end(), serverName.begin(), serverName.end());
    }
    std::vector<uint8_t> body{0x03, 0x03};
    for (int i = 0; i < 32; ++i) body.push_back(uint8_t(i * 7));
    body.push_back(0);                                  // no session id
    body.insert(body.end(), {0x00, 0x02, 0x13, 0x01});  // TLS_AES_128_GCM_SHA256
    body.insert(body.end(), {0x01, 0x00});              // null compression
    const size_t fixed = 4 + body.size() + 2 + extensions.size() + 4;
    put16(extensions, 21);  // padding
    const size_t padding = size > fixed ? size - fixed : 0;
    put16(extensions, padding);
    extensions.insert(extensions.end(), padding, 0);
    put16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());
    std::vector<uint8_t> hello{0x01, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
                               uint8_t(body.size())};
    hello.insert(hello.end(), body.begin(), body.end());
    return hello;
}

inline const std::vector<uint8_t>& defaultDCID() {
    static const std::vector<uint8_t> id{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    return id;
}
inline const std::vector<uint8_t>& defaultSCID() {
    static const std::vector<uint8_t> id{0xc1, 0x01, 0x02, 0x03};
    return id;
}

// A client Initial of 1200 bytes carrying `hello[from, to)` at offset `from`.
inline std::vector<uint8_t> initial(const std::vector<uint8_t>& hello, size_t from, size_t to,
                                    uint32_t packetNumber,
                                    const std::vector<uint8_t>& scid = defaultSCID(),
                                    uint32_t version = qv::quic::kVersion1) {
    std::vector<uint8_t> fragment(hello.begin() + ptrdiff_t(from), hello.begin() + ptrdiff_t(to));
    return qv::quic::buildClientInitial(defaultDCID(), scid, packetNumber, from, fragment, 1200,
                                        version)
        .value_or(std::vector<uint8_t>());
}

// Starts gtlsclient against a UDP socket of ours on 127.0.0.1 and returns
// the first `count` datagrams it sends (fewer when it stops first, none
// when it is not installed). It never gets an answer, so it only repeats
// its Initials until its handshake time-out.
inline std::vector<std::vector<uint8_t>> captureGtlsclientDatagrams(size_t count) {
    std::vector<std::vector<uint8_t>> datagrams;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return datagrams;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return datagrams;
    }
    const std::string port = std::to_string(ntohs(address.sin_port));
    {
        sockettest::Process client({"gtlsclient", "-q", "--handshake-timeout=3s", "--timeout=3s",
                                    "localhost", port, "https://localhost:" + port + "/"},
                                   "");
        if (!client.started()) {
            ::close(fd);
            return datagrams;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (datagrams.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            std::vector<uint8_t> buffer(65536);
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            buffer.resize(size_t(n));
            datagrams.push_back(std::move(buffer));
        }
    }
    ::close(fd);
    return datagrams;
}

}  // namespace quictest
