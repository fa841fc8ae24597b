#pragma once
// The client's side of a SOCKS5 exchange (RFC 1928) as bytes, for every leg
// that speaks it: the greeting, the CONNECT request, and the reading of the
// server's CONNECT reply. The SOCKS5 leg reads each reply piece by piece with
// exact lengths; a leg over a stream that hands over whatever it holds
// (ShadowTLS) collects the bytes and asks how many of them are the reply.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// 05 01 00 (no authentication), or 05 02 00 02 when username/password is
// offered as well.
std::vector<uint8_t> QVSocks5Greeting(bool offerUsernamePassword);

// 05 01 00, the destination as a SOCKS5 address (IPv4, IPv6 or name), the
// port big-endian. Empty when it cannot be written: a port outside 1..65535,
// a name longer than the 255 octets the request carries.
std::vector<uint8_t> QVSocks5ConnectRequest(const std::string& host, int64_t port);

struct QVSocks5ReplyScan {
    enum Outcome {
        NeedMore,            // the reply is not complete yet
        BadHeader,           // version not 5, or the reserved byte not 0
        UnknownAddressType,  // byte 3 names no address type
        Complete,            // the first `length` bytes are the reply
    };
    Outcome outcome = NeedMore;
    size_t length = 0;
};

// Examines the start of `collected` as a CONNECT reply, in this order: the
// 4-byte head (version, reply code, reserved, address type), then nothing
// before the 10 bytes of the shortest reply, then the length the address
// type gives (IPv4 10, IPv6 22, a name its length + 7). The reply code is the
// caller's to judge once the reply is complete.
QVSocks5ReplyScan QVSocks5ScanConnectReply(std::span<const uint8_t> collected);
