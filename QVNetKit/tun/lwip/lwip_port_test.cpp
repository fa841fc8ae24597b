// The port functions of the engine's lwIP: SipHash-2-4, the RFC 6528 initial
// sequence numbers built on it, the millisecond clock and the random source.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdint>
#include <set>
#include <vector>

#include "lwip/ip_addr.h"
#include "lwip/sys.h"
#include "qv_lwip_port.h"

namespace {

// The reference vectors of the SipHash paper: key 00 01 .. 0f, message
// 00 01 .. (n-1) for n = 0..63.
const uint64_t kSipHash24Vectors[64] = {
UINT64_C(0x726fdb47dd0e0e31), UINT64_C(0x74f839c593dc67fd), UINT64_C(0x0d6c8009d9a94f5a),
UINT64_C(0x85676696d7fb7e2d), UINT64_C(0xcf2794e0277187b7), UINT64_C(0x18765564cd99a68d),
UINT64_C(0xcbc9466e58fee3ce), UINT64_C(0xab0200f58b01d137), UINT64_C(0x93f5f5799a932462),
UINT64_C(0x9e0082df0ba9e4b0), UINT64_C(0x7a5dbbc594ddb9f3), UINT64_C(0xf4b32f46226bada7),
UINT64_C(0x751e8fbc860ee5fb), UINT64_C(0x14ea5627c0843d90), UINT64_C(0xf723ca908e7af2ee),
UINT64_C(0xa129ca6149be45e5), UINT64_C(0x3f2acc7f57c29bdb), UINT64_C(0x699ae9f52cbe4794),
UINT64_C(0x4bc1b3f0968dd39c), UINT64_C(0xbb6dc91da77961bd), UINT64_C(0xbed65cf21aa2ee98),
UINT64_C(0xd0f2cbb02e3b67c7), UINT64_C(0x93536795e3a33e88), UINT64_C(0xa80c038ccd5ccec8),
UINT64_C(0xb8ad50c6f649af94), UINT64_C(0xbce192de8a85b8ea), UINT64_C(0x17d835b85bbb15f3),
UINT64_C(0x2f2e6163076bcfad), UINT64_C(0xde4daaaca71dc9a5), UINT64_C(0xa6a2506687956571),
UINT64_C(0xad87a3535c49ef28), UINT64_C(0x32d892fad841c342), UINT64_C(0x7127512f72f27cce),
UINT64_C(0xa7f32346f95978e3), UINT64_C(0x12e0b01abb051238), UINT64_C(0x15e034d40fa197ae),
UINT64_C(0x314dffbe0815a3b4), UINT64_C(0x027990f029623981), UINT64_C(0xcadcd4e59ef40c4d),
UINT64_C(0x9abfd8766a33735c), UINT64_C(0x0e3ea96b5304a7d0), UINT64_C(0xad0c42d6fc585992),
UINT64_C(0x187306c89bc215a9), UINT64_C(0xd4a60abcf3792b95), UINT64_C(0xf935451de4f21df2),
UINT64_C(0xa9538f0419755787), UINT64_C(0xdb9acddff56ca510), UINT64_C(0xd06c98cd5c0975eb),
UINT64_C(0xe612a3cb9ecba951), UINT64_C(0xc766e62cfcadaf96), UINT64_C(0xee64435a9752fe72),
UINT64_C(0xa192d576b245165a), UINT64_C(0x0a8787bf8ecb74b2), UINT64_C(0x81b3e73d20b49b6f),
UINT64_C(0x7fa8220ba3b2ecea), UINT64_C(0x245731c13ca42499), UINT64_C(0xb78dbfaf3a8d83bd),
UINT64_C(0xea1ad565322a1a0b), UINT64_C(0x60e61c23a3795013), UINT64_C(0x6606d7e446282b93),
UINT64_C(0x6ca4ecb15c5f91e1), UINT64_C(0x9f626da15c9625f3), UINT64_C(0xe51b38608ef25f57),
UINT64_C(0x958a324ceb064572)};

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(SipHash24, MatchesThePublishedVectors) {
  uint8_t msg[64];
  for (int i = 0; i < 64; ++i) msg[i] = uint8_t(i);
  for (size_t n = 0; n < 64; ++n) {
    EXPECT_EQ(qv_siphash24(kKey, msg, n), kSipHash24Vectors[n]) << "length " << n;
  }
}

ip_addr_t ip(const char* text) {
  ip_addr_t a;
  EXPECT_TRUE(ipaddr_aton(text, &a)) << text;
  return a;
}

TEST(TcpIsnMessage, IsTypedAddressesThenBothPortsInNetworkOrder) {
  struct Case {
    const char* local;  // nullptr: no address
    const char* remote;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"203.0.113.5", "198.18.0.1",
       {4, 203, 0, 113, 5, 4, 198, 18, 0, 1, 0x01, 0xbb, 0xc3, 0x50}},
      {"2001:db8::7", "fd00::1",
       {6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
        6, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb, 0xc3, 0x50}},
      {nullptr, "198.18.0.1", {0, 4, 198, 18, 0, 1, 0x01, 0xbb, 0xc3, 0x50}},
      {"2001:db8::7", nullptr,
       {6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0x01, 0xbb, 0xc3, 0x50}},
  };
  for (const Case& c : cases) {
    ip_addr_t local, remote;
    if (c.local) local = ip(c.local);
    if (c.remote) remote = ip(c.remote);
    uint8_t out[QV_TCP_ISN_MESSAGE_MAX];
    size_t n = qv_tcp_isn_message(out, c.local ? &local : nullptr, 443,
                                  c.remote ? &remote : nullptr, 50000);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.expected)
        << (c.local ? c.local : "-") << " " << (c.remote ? c.remote : "-");
  }
}

TEST(TcpIsn, IsTheKeyedHashOfTheMessagePlusTheClock) {
  ip_addr_t local = ip("203.0.113.5"), remote = ip("198.18.0.1");
  uint8_t msg[QV_TCP_ISN_MESSAGE_MAX];
  size_t n = qv_tcp_isn_message(msg, &local, 443, &remote, 50000);
  const uint64_t hash = qv_siphash24(kKey, msg, n);
  EXPECT_EQ(qv_tcp_isn_at(kKey, 0, &local, 443, &remote, 50000), uint32_t(hash));
  // The sum wraps modulo 2^32.
  EXPECT_EQ(qv_tcp_isn_at(kKey, 0xffffffffull, &local, 443, &remote, 50000), uint32_t(hash - 1));
}

TEST(TcpIsn, OneSecondLaterTheSameFlowIsAheadBy250000) {
  const uint8_t key[16] = {0x9a, 0x11, 0x42, 0, 7, 0xfe, 3, 8, 9, 1, 2, 0x77, 5, 6, 0xc0, 0xde};
  ip_addr_t local = ip("2001:db8::7"), remote = ip("fd00::1");
  const uint64_t t = 123456789;  // 4-microsecond units
  const uint32_t first = qv_tcp_isn_at(key, t, &local, 8443, &remote, 50001);
  const uint32_t second = qv_tcp_isn_at(key, t + 250000, &local, 8443, &remote, 50001);
  EXPECT_EQ(uint32_t(second - first), 250000u);

  // Another port at the same moment is unrelated, not a small offset.
  const uint32_t otherPort = qv_tcp_isn_at(key, t, &local, 8443, &remote, 50002);
  const uint32_t distance = otherPort - first;
  EXPECT_GT(distance, 250000u * 60);
  EXPECT_LT(distance, 0u - 250000u * 60);

  // A different key gives another sequence for the same flow.
  uint8_t otherKey[16];
  std::copy(key, key + 16, otherKey);
  otherKey[0] ^= 1;
  EXPECT_NE(qv_tcp_isn_at(otherKey, t, &local, 8443, &remote, 50001), first);
}

TEST(TcpIsn, TheHookKeepsOneKeyAndAMonotonicClock) {
  ip_addr_t local = ip("203.0.113.5"), remote = ip("198.18.0.1");
  const uint32_t a = qv_tcp_isn_hook(&local, 443, &remote, 50000);
  const uint32_t b = qv_tcp_isn_hook(&local, 443, &remote, 50000);
  // Same key, the clock only moves forward: b is a (short) while after a.
  EXPECT_LT(uint32_t(b - a), 250000u * 60);
}

TEST(SysNow, IsTheWallClockInMilliseconds) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const uint32_t expected = uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
  EXPECT_LT(uint32_t(sys_now() - expected), 5000u);
}

TEST(LwipRand, DrawsDifferentNumbers) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(qv_lwip_rand());
  EXPECT_GT(seen.size(), 14u);
}

}  // namespace
