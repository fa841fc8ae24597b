#pragma once
// The engine's location-and-length pair.

#include <cstdint>

// A location and a length, the engine's range of bytes or UTF-16 code units.
struct QVRange {
    uint64_t location = 0;
    uint64_t length = 0;

    friend bool operator==(const QVRange&, const QVRange&) = default;
};

// The location of a range that found nothing: the largest signed 64-bit value.
inline constexpr uint64_t QVNotFound = static_cast<uint64_t>(INT64_MAX);
