// IP/TCP datagrams built and read byte by byte for the lwIP tests, with
// checksums computed here rather than by lwIP, so that what lwIP accepts and
// what it sends are both checked against an independent reading of the
// wire format.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace qv_lwip_test {

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct Segment {
  int version = 4;
  std::array<uint8_t, 16> src{};  // IPv4 uses the first 4 bytes
  std::array<uint8_t, 16> dst{};
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 65535;
  std::vector<uint8_t> options;   // raw option bytes, padded with NOPs when built
  std::vector<uint8_t> payload;
  uint8_t protocol = 6;           // 17 turns the body into a UDP datagram
};

inline std::array<uint8_t, 16> addr(const std::string& text) {
  std::array<uint8_t, 16> out{};
  if (text.find(':') != std::string::npos) {
    inet_pton(AF_INET6, text.c_str(), out.data());
  } else {
    inet_pton(AF_INET, text.c_str(), out.data());
  }
  return out;
}

inline std::string addrText(int version, const std::array<uint8_t, 16>& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(version == 6 ? AF_INET6 : AF_INET, a.data(), buf, sizeof buf);
  return buf;
}

inline uint32_t sumWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

inline uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

inline void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}
inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  put16(v, at, uint16_t(x >> 16));
  put16(v, at + 2, uint16_t(x));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t* p) { return (uint32_t(get16(p)) << 16) | get16(p + 2); }

// Checksum over the pseudo header and the transport bytes.
inline uint16_t transportChecksum(int version, const uint8_t* src, const uint8_t* dst,
                                  uint8_t protocol, const uint8_t* body, size_t len) {
  size_t alen = version == 6 ? 16 : 4;
  uint32_t sum = sumWords(src, alen);
  sum = sumWords(dst, alen, sum);
  sum += protocol;
  sum += uint32_t(len >> 16) + uint32_t(len & 0xffff);
  return fold(sumWords(body, len, sum));
}

inline std::vector<uint8_t> build(const Segment& s) {
  std::vector<uint8_t> body;
  if (s.protocol == 6) {
    std::vector<uint8_t> opts = s.options;
    while (opts.size() % 4) opts.push_back(1);  // NOP
    body.assign(20 + opts.size(), 0);
    put16(body, 0, s.sport);
    put16(body, 2, s.dport);
    put32(body, 4, s.seq);
    put32(body, 8, s.ack);
    body[12] = uint8_t(((20 + opts.size()) / 4) << 4);
    body[13] = s.flags;
    put16(body, 14, s.window);
    std::copy(opts.begin(), opts.end(), body.begin() + 20);
  } else {
    body.assign(8, 0);
    put16(body, 0, s.sport);
    put16(body, 2, s.dport);
    put16(body, 4, uint16_t(8 + s.payload.size()));
  }
  body.insert(body.end(), s.payload.begin(), s.payload.end());
  uint16_t csum = transportChecksum(s.version, s.src.data(), s.dst.data(), s.protocol,
                                    body.data(), body.size());
  put16(body, s.protocol == 6 ? 16 : 6, csum);

  std::vector<uint8_t> ip;
  if (s.version == 4) {
    ip.assign(20, 0);
    ip[0] = 0x45;
    put16(ip, 2, uint16_t(20 + body.size()));
    put16(ip, 6, 0x4000);  // DF
    ip[8] = 64;
    ip[9] = s.protocol;
    std::copy(s.src.begin(), s.src.begin() + 4, ip.begin() + 12);
    std::copy(s.dst.begin(), s.dst.begin() + 4, ip.begin() + 16);
    put16(ip, 10, fold(sumWords(ip.data(), 20)));
  } else {
    ip.assign(40, 0);
    ip[0] = 0x60;
    put16(ip, 4, uint16_t(body.size()));
    ip[6] = s.protocol;
    ip[7] = 64;
    std::copy(s.src.begin(), s.src.end(), ip.begin() + 8);
    std::copy(s.dst.begin(), s.dst.end(), ip.begin() + 24);
  }
  ip.insert(ip.end(), body.begin(), body.end());
  return ip;
}

// A TCP segment read back, with its options by kind; nullopt for anything
// that is not a well-formed TCP datagram with correct checksums.
struct Parsed {
  Segment seg;
  std::map<uint8_t, std::vector<uint8_t>> options;
};

inline std::optional<Parsed> parse(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  Parsed out;
  Segment& s = out.seg;
  s.version = pkt[0] >> 4;
  size_t hlen = 0;
  if (s.version == 4) {
    if (pkt.size() < 20) return std::nullopt;
    hlen = size_t(pkt[0] & 0x0f) * 4;
    if (hlen < 20 || get16(&pkt[2]) != pkt.size() || fold(sumWords(pkt.data(), hlen)) != 0) {
      return std::nullopt;
    }
    s.protocol = pkt[9];
    std::copy(pkt.begin() + 12, pkt.begin() + 16, s.src.begin());
    std::copy(pkt.begin() + 16, pkt.begin() + 20, s.dst.begin());
  } else if (s.version == 6) {
    if (pkt.size() < 40) return std::nullopt;
    hlen = 40;
    if (size_t(get16(&pkt[4])) + 40 != pkt.size()) return std::nullopt;
    s.protocol = pkt[6];
    std::copy(pkt.begin() + 8, pkt.begin() + 24, s.src.begin());
    std::copy(pkt.begin() + 24, pkt.begin() + 40, s.dst.begin());
  } else {
    return std::nullopt;
  }
  if (s.protocol != 6) return std::nullopt;
  const uint8_t* t = pkt.data() + hlen;
  size_t tlen = pkt.size() - hlen;
  if (tlen < 20) return std::nullopt;
  // Summed with its own checksum field, a correct segment folds to zero.
  if (transportChecksum(s.version, s.src.data(), s.dst.data(), 6, t, tlen) != 0) {
    return std::nullopt;
  }
  s.sport = get16(t);
  s.dport = get16(t + 2);
  s.seq = get32(t + 4);
  s.ack = get32(t + 8);
  size_t doff = size_t(t[12] >> 4) * 4;
  if (doff < 20 || doff > tlen) return std::nullopt;
  s.flags = t[13];
  s.window = get16(t + 14);
  for (size_t i = 20; i < doff;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff || t[i + 1] < 2 || i + t[i + 1] > doff) return std::nullopt;
    out.options[kind] = std::vector<uint8_t>(t + i + 2, t + i + t[i + 1]);
    i += t[i + 1];
  }
  s.payload.assign(t + doff, t + tlen);
  return out;
}

// Option bytes a client's SYN may carry.
inline std::vector<uint8_t> synOptions(bool windowScale, bool sack, uint8_t shift = 7) {
  std::vector<uint8_t> o = {2, 4, 0x05, 0xb4};  // MSS 1460
  if (windowScale) o.insert(o.end(), {1, 3, 3, shift});
  if (sack) o.insert(o.end(), {1, 1, 4, 2});
  return o;
}

}  // namespace qv_lwip_test
