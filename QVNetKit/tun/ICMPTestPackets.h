#pragma once
// Tests: ICMP and ICMPv6 packets as the machine sends them into the TUN
// device, with correct lengths and checksums unless a test spoils them.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "QVICMPSocket.h"

namespace icmptest {

using Bytes = std::vector<uint8_t>;

inline Bytes address(const std::string& text) {
    uint8_t bytes[16] = {};
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return {bytes, bytes + 4};
    ::inet_pton(AF_INET6, text.c_str(), bytes);
    return {bytes, bytes + 16};
}

inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline Bytes icmpMessage(uint8_t type, uint8_t code, uint16_t id, uint16_t seq,
                         const Bytes& payload) {
    Bytes m(8, 0);
    m[0] = type;
    m[1] = code;
    put16(&m[4], id);
    put16(&m[6], seq);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

struct V4 {
    std::string src = "10.9.0.2";
    std::string dst = "8.8.8.8";
    uint8_t ttl = 63;
    uint16_t ipId = 0x1234;
    Bytes options;  // a multiple of 4 bytes
};

inline V4 toV4(std::string dst) {
    V4 v;
    v.dst = std::move(dst);
    return v;
}

inline V4 withOptions(Bytes options) {
    V4 v;
    v.options = std::move(options);
    return v;
}

inline Bytes icmp4(uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const Bytes& payload,
                   const V4& v = {}) {
    Bytes m = icmpMessage(type, code, id, seq, payload);
    put16(&m[2], qv::icmp::checksum(m));
    const size_t header = 20 + v.options.size();
    Bytes p(header, 0);
    p[0] = uint8_t(0x40 | (header / 4));
    put16(&p[2], uint16_t(header + m.size()));
    put16(&p[4], v.ipId);
    p[8] = v.ttl;
    p[9] = 1;
    const Bytes s = address(v.src), d = address(v.dst);
    std::copy(s.begin(), s.end(), p.begin() + 12);
    std::copy(d.begin(), d.end(), p.begin() + 16);
    std::copy(v.options.begin(), v.options.end(), p.begin() + 20);
    put16(&p[10], qv::icmp::checksum(p));
    p.insert(p.end(), m.begin(), m.end());
    return p;
}

struct V6 {
    std::string src = "fd00:5e::1";
    std::string dst = "2001:db8::7";
    uint8_t hopLimit = 63;
};

inline V6 toV6(std::string dst) {
    V6 v;
    v.dst = std::move(dst);
    return v;
}

inline Bytes icmp6(uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const Bytes& payload,
                   const V6& v = {}) {
    Bytes m = icmpMessage(type, code, id, seq, payload);
    Bytes p(40, 0);
    p[0] = 0x60;
    put16(&p[4], uint16_t(m.size()));
    p[6] = 58;
    p[7] = v.hopLimit;
    const Bytes s = address(v.src), d = address(v.dst);
    std::copy(s.begin(), s.end(), p.begin() + 8);
    std::copy(d.begin(), d.end(), p.begin() + 24);
    Bytes pseudo(p.begin() + 8, p.begin() + 40);
    const uint32_t length = uint32_t(m.size());
    pseudo.insert(pseudo.end(), {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                                 uint8_t(length), 0, 0, 0, 58});
    put16(&m[2], qv::icmp::checksum(m, qv::icmp::partialSum(pseudo)));
    p.insert(p.end(), m.begin(), m.end());
    return p;
}

inline Bytes withByte(Bytes p, size_t at, uint8_t value) {
    p[at] = value;
    return p;
}

inline Bytes truncatedBy(Bytes p, size_t by) {
    p.resize(p.size() - by);
    return p;
}

inline Bytes paddedBy(Bytes p, size_t by) {
    p.resize(p.size() + by, 0);
    return p;
}

// The ICMP checksum of a packet whose ICMP header starts at `icmpOffset`,
// made wrong.
inline Bytes spoiledChecksumFor(Bytes p, size_t icmpOffset) {
    p[icmpOffset + 2] ^= 0x5A;
    return p;
}

inline Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
    return b;
}

}  // namespace icmptest
