/*
 * Port functions the engine supplies to lwIP: the keyed initial sequence
 * number of new TCP connections (RFC 6528) and the SipHash-2-4 it is built
 * on. sys_now() and LWIP_RAND (arch/cc.h) live beside them in
 * qv_lwip_port.c. This header is also lwIP's hook file (LWIP_HOOK_FILENAME).
 */
#ifndef VEYRA_QV_LWIP_PORT_H
#define VEYRA_QV_LWIP_PORT_H

#include <stddef.h>
#include <stdint.h>

#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SipHash-2-4 of `len` bytes with a 16-byte key (k0 = bytes 0..7, k1 = bytes
 * 8..15, both little-endian). */
uint64_t qv_siphash24(const uint8_t key[16], const void *msg, size_t len);

/* Longest ISN message: two IPv6 addresses with their type bytes, two ports. */
#define QV_TCP_ISN_MESSAGE_MAX (2 * (1 + 16) + 2 + 2)

/* The message the ISN hashes: for the local then the remote address a type
 * byte and the address (4 + 4 bytes, 6 + 16 bytes, or the single byte 0 when
 * there is no address), then both ports in network byte order. Ports are in
 * host byte order, as lwIP keeps them. Returns the message length. */
size_t qv_tcp_isn_message(uint8_t out[QV_TCP_ISN_MESSAGE_MAX],
                          const ip_addr_t *local_ip, uint16_t local_port,
                          const ip_addr_t *remote_ip, uint16_t remote_port);

/* The ISN for a 4-microsecond clock value `clock4us` and a key: the clock
 * plus SipHash-2-4 of the message, modulo 2^32. */
uint32_t qv_tcp_isn_at(const uint8_t key[16], uint64_t clock4us,
                       const ip_addr_t *local_ip, uint16_t local_port,
                       const ip_addr_t *remote_ip, uint16_t remote_port);

/* LWIP_HOOK_TCP_ISN: qv_tcp_isn_at() with the process's key (drawn once from
 * the kernel's generator) and the monotonic clock in 4-microsecond units. */
uint32_t qv_tcp_isn_hook(const ip_addr_t *local_ip, uint16_t local_port,
                         const ip_addr_t *remote_ip, uint16_t remote_port);

#ifdef __cplusplus
}
#endif

#endif /* VEYRA_QV_LWIP_PORT_H */
