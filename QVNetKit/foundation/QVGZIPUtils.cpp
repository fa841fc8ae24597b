#include "QVGZIPUtils.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

using Bytes = QVGZIPUtils::Bytes;
using View = QVGZIPUtils::View;

constexpr size_t kDeflateChunk = 16384;

// zlib counts in 32-bit units; buffers beyond 4 GiB are fed in slices.
uInt clampToUInt(size_t n) { return static_cast<uInt>(std::min<size_t>(n, UINT_MAX)); }

// Hands zlib the next slice of input once it has consumed the previous one.
struct InputFeeder {
    View data;
    size_t offered = 0;

    void refill(z_stream& s) {
        if (s.avail_in != 0 || offered >= data.size()) return;
        uInt n = clampToUInt(data.size() - offered);
        // zlib never writes through next_in; the cast only satisfies its
        // pre-const prototype.
        s.next_in = const_cast<Bytef*>(data.data() + offered);
        s.avail_in = n;
        offered += n;
    }
    bool allOffered() const { return offered >= data.size(); }
};

// Runs deflate to the end of the stream over the whole input, growing the
// output by 16 KiB whenever it is full. Ends the stream in every case.
std::optional<Bytes> runDeflate(z_stream& s, View data) {
    Bytes out(kDeflateChunk);
    size_t produced = 0;
    InputFeeder in{data};
    bool ok = false;
    for (;;) {
        if (produced >= out.size()) out.resize(out.size() + kDeflateChunk);
        s.next_out = out.data() + produced;
        uInt offeredOut = clampToUInt(out.size() - produced);
        s.avail_out = offeredOut;
        in.refill(s);
        int flush = in.allOffered() ? Z_FINISH : Z_NO_FLUSH;
        int ret = deflate(&s, flush);
        produced += offeredOut - s.avail_out;
        if (ret == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) break;
        // No room was the only acceptable reason to stop short.
        if (ret == Z_BUF_ERROR && s.avail_out != 0 && s.avail_in == 0 && in.allOffered()) break;
    }
    deflateEnd(&s);
    if (!ok) return std::nullopt;
    out.resize(produced);
    return out;
}

// Runs inflate with Z_SYNC_FLUSH while it makes progress. Success needs the
// end of the stream; trailing bytes after it are ignored. Ends the stream in
// every case.
std::optional<Bytes> runInflate(z_stream& s, View data, size_t initial, size_t grow) {
    Bytes out(initial);
    size_t produced = 0;
    InputFeeder in{data};
    int ret = Z_OK;
    for (;;) {
        if (produced >= out.size()) out.resize(out.size() + grow);
        s.next_out = out.data() + produced;
        uInt offeredOut = clampToUInt(out.size() - produced);
        s.avail_out = offeredOut;
        in.refill(s);
        ret = inflate(&s, Z_SYNC_FLUSH);
        produced += offeredOut - s.avail_out;
        if (ret == Z_OK) continue;
        // Input exhausted while slices remain: go on with the next one.
        if (ret == Z_BUF_ERROR && s.avail_in == 0 && !in.allOffered()) continue;
        break;
    }
    int endRet = inflateEnd(&s);
    if (ret != Z_STREAM_END || endRet != Z_OK) return std::nullopt;
    out.resize(produced);
    return out;
}

Bytes copyOf(View data) { return Bytes(data.begin(), data.end()); }

}  // namespace

bool QVGZIPUtils::isGzippedData(View data) {
    return data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B;
}

std::optional<QVGZIPUtils::Bytes> QVGZIPUtils::gzippedData(View data, float level) {
    if (data.empty() || isGzippedData(data)) return copyOf(data);

    int zlevel = Z_DEFAULT_COMPRESSION;
    if (!(level < 0)) {
        double scaled = static_cast<double>(level) * 9.0;
        // NaN and anything that rounds above 9 are levels zlib refuses;
        // answering here also keeps lround away from out-of-range values.
        if (std::isnan(scaled) || scaled >= 9.5) return std::nullopt;
        zlevel = static_cast<int>(std::lround(scaled));
    }

    z_stream s{};
    if (deflateInit2(&s, zlevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    return runDeflate(s, data);
}

std::optional<QVGZIPUtils::Bytes> QVGZIPUtils::gzippedData(View data) {
    return gzippedData(data, -1.0f);
}

std::optional<QVGZIPUtils::Bytes> QVGZIPUtils::gunzippedData(View data) {
    if (data.empty() || !isGzippedData(data)) return copyOf(data);

    z_stream s{};
    if (inflateInit2(&s, 15 + 32) != Z_OK) return std::nullopt;
    size_t step = std::max<size_t>(data.size() / 2, 1);
    return runInflate(s, data, data.size() * 2, step);
}

std::optional<QVGZIPUtils::Bytes> QVGZIPUtils::deflatedData(View data, bool raw) {
    if (data.empty()) return copyOf(data);
    return _deflatedData(data, raw ? -15 : 15);
}

std::optional<QVGZIPUtils::Bytes> QVGZIPUtils::deflatedData(View data) {
    return deflatedData(data, false);
}

std::optional<QVGZIPUtils::Bytes> QVGZIPUtils::inflatedData(View data, bool* raw) {
    if (data.empty()) {
        if (raw) *raw = false;
        return copyOf(data);
    }
    if (auto out = _inflatedData(data, 15)) {
        if (raw) *raw = false;
        return out;
    }
    if (auto out = _inflatedData(data, -15)) {
        if (raw) *raw = true;
        return out;
    }
    return std::nullopt;
}

std::optional<QVGZIPUtils::Bytes> QVGZIPUtils::inflatedData(View data) {
    return inflatedData(data, nullptr);
}

std::optional<QVGZIPUtils::Bytes> QVGZIPUtils::_deflatedData(View data, int windowBits) {
    z_stream s{};
    if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return std::nullopt;
    return runDeflate(s, data);
}

std::optional<QVGZIPUtils::Bytes> QVGZIPUtils::_inflatedData(View data, int windowBits) {
    z_stream s{};
    if (inflateInit2(&s, windowBits) != Z_OK) return std::nullopt;
    size_t step = std::max<size_t>(kDeflateChunk, data.size() * 2);
    return runInflate(s, data, step, step);
}

std::optional<QVGZIPUtils::Bytes> QVGZIPUtils::boundedInflatedData(View data, int windowBits,
                                                                  size_t limit) {
    if (data.size() > UINT_MAX) return std::nullopt;
    z_stream s{};
    if (inflateInit2(&s, windowBits) != Z_OK) return std::nullopt;
    Bytes out;
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = uInt(data.size());
    uint8_t chunk[16384];
    int ret = Z_OK;
    for (;;) {
        s.next_out = chunk;
        s.avail_out = sizeof chunk;
        ret = inflate(&s, Z_NO_FLUSH);
        const size_t produced = sizeof chunk - s.avail_out;
        if (out.size() + produced > limit) {
            ret = Z_MEM_ERROR;
            break;
        }
        out.insert(out.end(), chunk, chunk + produced);
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK) break;
        if (produced == 0 && s.avail_in == 0) {
            ret = Z_BUF_ERROR;  // truncated stream
            break;
        }
    }
    inflateEnd(&s);
    if (ret != Z_STREAM_END) return std::nullopt;
    return out;
}
