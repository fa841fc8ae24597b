/* Port functions of the engine's lwIP build; see qv_lwip_port.h. */
#include "qv_lwip_port.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/random.h>
#include <sys/time.h>
#include <time.h>

#include "lwip/sys.h"

/* Fills `buf` from the kernel's generator. It only fails on a kernel without
 * getrandom(2) (before 3.17), where the stack could not make safe sequence
 * numbers at all, so that ends the process. */
static void qv_random_bytes(void *buf, size_t len)
{
  uint8_t *p = (uint8_t *)buf;
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fprintf(stderr, "lwIP port: getrandom failed: %s\n", strerror(errno));
      abort();
    }
    p += n;
    len -= (size_t)n;
  }
}

uint32_t qv_lwip_rand(void)
{
  uint32_t v;
  qv_random_bytes(&v, sizeof v);
  return v;
}

/* lwIP's millisecond clock; only differences between two readings matter. */
u32_t sys_now(void)
{
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (u32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
}

static uint64_t rotl64(uint64_t x, int b)
{
  return (x << b) | (x >> (64 - b));
}

static uint64_t load_le64(const uint8_t *p)
{
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | p[i];
  }
  return v;
}

#define SIPROUND                                                               \
  do {                                                                         \
    v0 += v1;                                                                  \
    v1 = rotl64(v1, 13);                                                       \
    v1 ^= v0;                                                                  \
    v0 = rotl64(v0, 32);                                                       \
    v2 += v3;                                                                  \
    v3 = rotl64(v3, 16);                                                       \
    v3 ^= v2;                                                                  \
    v0 += v3;                                                                  \
    v3 = rotl64(v3, 21);                                                       \
    v3 ^= v0;                                                                  \
    v2 += v1;                                                                  \
    v1 = rotl64(v1, 17);                                                       \
    v1 ^= v2;                                                                  \
    v2 = rotl64(v2, 32);                                                       \
  } while (0)

uint64_t qv_siphash24(const uint8_t key[16], const void *msg, size_t len)
{
  const uint8_t *in = (const uint8_t *)msg;
  const uint64_t k0 = load_le64(key);
  const uint64_t k1 = load_le64(key + 8);
  uint64_t v0 = UINT64_C(0x736f6d6570736575) ^ k0;
  uint64_t v1 = UINT64_C(0x646f72616e646f6d) ^ k1;
  uint64_t v2 = UINT64_C(0x6c7967656e657261) ^ k0;
  uint64_t v3 = UINT64_C(0x7465646279746573) ^ k1;

  const size_t whole = len - (len % 8);
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = load_le64(in + i);
    v3 ^= m;
    SIPROUND;
    SIPROUND;
    v0 ^= m;
  }
  uint64_t b = (uint64_t)len << 56;
  for (size_t i = 0; i < len % 8; ++i) {
    b |= (uint64_t)in[whole + i] << (8 * i);
  }
  v3 ^= b;
  SIPROUND;
  SIPROUND;
  v0 ^= b;
  v2 ^= 0xff;
  SIPROUND;
  SIPROUND;
  SIPROUND;
  SIPROUND;
  return v0 ^ v1 ^ v2 ^ v3;
}

static size_t put_address(uint8_t *out, const ip_addr_t *addr)
{
  if (addr != NULL && IP_IS_V4(addr)) {
    out[0] = 4;
    memcpy(out + 1, &ip_2_ip4(addr)->addr, 4);
    return 1 + 4;
  }
  if (addr != NULL && IP_IS_V6(addr)) {
    out[0] = 6;
    memcpy(out + 1, ip_2_ip6(addr)->addr, 16);
    return 1 + 16;
  }
  out[0] = 0;
  return 1;
}

size_t qv_tcp_isn_message(uint8_t out[QV_TCP_ISN_MESSAGE_MAX],
                          const ip_addr_t *local_ip, uint16_t local_port,
                          const ip_addr_t *remote_ip, uint16_t remote_port)
{
  size_t n = put_address(out, local_ip);
  n += put_address(out + n, remote_ip);
  out[n++] = (uint8_t)(local_port >> 8);
  out[n++] = (uint8_t)local_port;
  out[n++] = (uint8_t)(remote_port >> 8);
  out[n++] = (uint8_t)remote_port;
  return n;
}

uint32_t qv_tcp_isn_at(const uint8_t key[16], uint64_t clock4us,
                       const ip_addr_t *local_ip, uint16_t local_port,
                       const ip_addr_t *remote_ip, uint16_t remote_port)
{
  uint8_t msg[QV_TCP_ISN_MESSAGE_MAX];
  size_t len = qv_tcp_isn_message(msg, local_ip, local_port, remote_ip, remote_port);
  return (uint32_t)(clock4us + qv_siphash24(key, msg, len));
}

static uint8_t isn_key[16];
static pthread_once_t isn_key_once = PTHREAD_ONCE_INIT;

static void draw_isn_key(void)
{
  qv_random_bytes(isn_key, sizeof isn_key);
}

uint32_t qv_tcp_isn_hook(const ip_addr_t *local_ip, uint16_t local_port,
                         const ip_addr_t *remote_ip, uint16_t remote_port)
{
  pthread_once(&isn_key_once, draw_isn_key);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t clock4us =
      ((uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u) / 4u;
  return qv_tcp_isn_at(isn_key, clock4us, local_ip, local_port, remote_ip, remote_port);
}
