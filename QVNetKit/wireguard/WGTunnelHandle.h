#pragma once
// A flat, buffer-in/buffer-out handle over one peer's tunnel: callers pass
// raw bytes and get back a signed length and an operation code (1 send to
// the peer, 4 or 6 deliver an IPv4 or IPv6 packet, 0 nothing). Lengths: -1
// bad pointer or short buffer, -2 key or handshake refused, -3 decryption
// failed, -4 session expired, -5 any other protocol error.

#include <cstddef>
#include <cstdint>

struct boringtun_tunnel;

struct wgtun_statistics {
    uint64_t txBytes;
    uint64_t rxBytes;
    uint64_t handshakeAttempts;
    double timeSinceLastHandshake;
    double lastHandshakeRTT;
    float estimatedLoss;
};

// AmneziaWG parameters, read during new_tunnel_amnezia only. A null text
// counts as empty; the values are checked by the tunnel's configuration.
struct wgtun_amnezia_params {
    uint16_t junkCount;
    uint16_t junkMinSize;
    uint16_t junkMaxSize;
    uint16_t paddings[4];
    const char* headerSpecs[4];
    const char* ipacketSpecs[5];
};

// Keys are raw 32-byte values; preshared may be null. Null when a key
// pointer is null or the tunnel refuses the keys.
boringtun_tunnel* new_tunnel(const uint8_t* static_private, const uint8_t* peer_public,
                             const uint8_t* preshared, uint16_t keepalive, uint32_t peer_index);
// The same under AmneziaWG when params is not null; refused parameters give
// null and an error log line.
boringtun_tunnel* new_tunnel_amnezia(const uint8_t* static_private, const uint8_t* peer_public,
                                     const uint8_t* preshared, uint16_t keepalive,
                                     uint32_t peer_index, const wgtun_amnezia_params* params);

int32_t wgtun_seal(boringtun_tunnel* handle, const uint8_t* packet, size_t packet_len, uint8_t* dst,
                   size_t dst_len, int32_t* op);
int32_t wgtun_open(boringtun_tunnel* handle, const uint8_t* datagram, size_t datagram_len,
                   uint8_t* dst, size_t dst_len, int32_t* op);
int32_t wgtun_tick(boringtun_tunnel* handle, uint8_t* dst, size_t dst_len, int32_t* op);
int32_t wgtun_start_handshake(boringtun_tunnel* handle, uint8_t* dst, size_t dst_len, int32_t* op);
int32_t wgtun_next_staged(boringtun_tunnel* handle, uint8_t* dst, size_t dst_len, int32_t* op);
uint64_t wgtun_obfuscation_length(boringtun_tunnel* handle);
int32_t wgtun_take_obfuscation(boringtun_tunnel* handle, uint8_t* dst, size_t dst_len);
void wgtun_stats(boringtun_tunnel* handle, wgtun_statistics* out);
void wgtun_set_keepalive(boringtun_tunnel* handle, uint16_t seconds);
void wgtun_set_static_key(boringtun_tunnel* handle, const uint8_t* static_private,
                          const uint8_t* preshared);
void wgtun_release(boringtun_tunnel* handle);
