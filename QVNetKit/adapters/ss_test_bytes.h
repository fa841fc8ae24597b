#pragma once
// Byte helpers shared by the Shadowsocks tests.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ss_cipher.h"

namespace sstest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Reproducible pseudo-random bytes.
inline Bytes pattern(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Puts the bytes into a cipher-layer buffer.
inline void fill(buffer* b, const Bytes& data) {
    ASSERT_GE(buffer_reserve(b, data.size(), 16), 0);
    if (!data.empty()) std::memcpy(b->data, data.data(), data.size());
    b->len = data.size();
}

inline Bytes take(const buffer& b) { return Bytes(b.data, b.data + b.len); }

}  // namespace sstest
