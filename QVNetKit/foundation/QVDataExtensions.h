#pragma once
// Byte-buffer helpers that wire formats, logs and identifiers use everywhere:
// bounded search and slicing, hex in and out, UUID bytes from text, message
// digests and a shared zero-copy buffer for sends.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QVRange.h"

// Bounded access.
// The first occurrence of `needle` lying wholly inside `range` of `data`, or
// {QVNotFound, 0}. The range is cut to the end of the data; an absent or
// empty needle, or a range starting beyond the data, finds nothing.
QVRange forwardSearchRangeOfdata(std::span<const uint8_t> data,
                                 std::optional<std::span<const uint8_t>> needle, QVRange range);
// The bytes of `range`, or nullopt when the range does not lie inside the data.
std::optional<std::vector<uint8_t>> safeSubDataWithRange(std::span<const uint8_t> data,
                                                         QVRange range);

// Construction.
// Strict: even length, only hex digit pairs; nullopt otherwise.
std::optional<std::vector<uint8_t>> dataWithHexString(std::string_view text);
// 16 bytes: the UUID's own bytes when the text (dashes removed) is 32 hex
// digits, else a name-based version-5 UUID of the text in the all-zero namespace.
std::vector<uint8_t> dataWithUUIDString(std::optional<std::string_view> text);

// Texts of data.
std::string HEXString(std::span<const uint8_t> data);   // upper-case, no separators
std::string HEXDebug(std::span<const uint8_t> data);    // always empty
std::string BYTEString(std::span<const uint8_t> data);  // "0"/"1" per bit, MSB first
std::string sha1String(std::span<const uint8_t> data);  // lower-case hex SHA-1

// Digests.
std::vector<uint8_t> md2(std::span<const uint8_t> data);
std::vector<uint8_t> md4(std::span<const uint8_t> data);
std::vector<uint8_t> md5(std::span<const uint8_t> data);
std::vector<uint8_t> sha1(std::span<const uint8_t> data);
std::vector<uint8_t> sha224(std::span<const uint8_t> data);
std::vector<uint8_t> sha256(std::span<const uint8_t> data);
std::vector<uint8_t> sha384(std::span<const uint8_t> data);
std::vector<uint8_t> sha512(std::span<const uint8_t> data);

// A shared, immutable buffer that sends and queued writes pass around
// without copying the bytes. Move the data in to avoid the copy.
using QVDispatchData = std::shared_ptr<const std::vector<uint8_t>>;
QVDispatchData dispatchData(std::vector<uint8_t> data);
