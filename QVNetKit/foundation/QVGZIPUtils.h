#pragma once
// Whole-buffer gzip, zlib-wrapped deflate and raw deflate. Every operation
// takes a complete buffer and returns a complete buffer; nothing streams.
//
// Results are std::nullopt when zlib fails. The operations that pass
// unsuitable input through (empty data, data that is already gzip, data
// that is not gzip) return a copy of the input instead.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class QVGZIPUtils {
public:
    using Bytes = std::vector<uint8_t>;
    using View = std::span<const uint8_t>;

    // At least two bytes long and starting with 0x1F 0x8B.
    static bool isGzippedData(View data);

    // `level` below 0 is zlib's default level; 0...1 maps onto zlib's 0...9
    // (rounded half away from zero). Anything that maps above 9 fails.
    static std::optional<Bytes> gzippedData(View data, float level);
    static std::optional<Bytes> gzippedData(View data);
    static std::optional<Bytes> gunzippedData(View data);

    // raw: no zlib header (window bits -15); otherwise zlib-wrapped (15).
    static std::optional<Bytes> deflatedData(View data, bool raw);
    static std::optional<Bytes> deflatedData(View data);

    // Tries zlib-wrapped first, then raw. `raw`, when given, receives false
    // after zlib-wrapped success and true after raw success; it is left
    // alone when both fail.
    static std::optional<Bytes> inflatedData(View data, bool* raw);
    static std::optional<Bytes> inflatedData(View data);

    // Inflates one complete stream (window bits as zlib takes them: 15
    // zlib-wrapped, -15 raw, 31 gzip) into at most `limit` bytes. A stream
    // that needs more fails like a broken one, so a small bomb costs no more
    // than the limit; bytes after the end of the stream are ignored.
    static std::optional<Bytes> boundedInflatedData(View data, int windowBits, size_t limit);

    static std::optional<Bytes> _deflatedData(View data, int windowBits);
    static std::optional<Bytes> _inflatedData(View data, int windowBits);
};
