#pragma once
// The SOCKS5-style address in front of every Shadowsocks datagram (and of
// the Shadowsocks 2022 request and reply bodies): type 1 with 4 address
// bytes, type 3 with a length byte and a name, type 4 with 16 bytes; then
// the port, big-endian.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

enum class SSAddressRead { Ok, UnknownType, Truncated };

// Reads the address at `offset` and moves `offset` past it and its port.
// Names are taken as they are (UTF-8); addresses become their text form.
SSAddressRead ss_read_address(std::span<const uint8_t> data, size_t& offset, std::string& host,
                              int64_t& port);
