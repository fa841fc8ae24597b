#include "QVQPACKEncoder.h"

#include <nghttp3/nghttp3.h>

#include <memory>
#include <string_view>

#include "QVUtils.h"

namespace {

constexpr int64_t kMaxStreamID = (int64_t{1} << 62) - 1;

// nghttp3 buffers grown by the encoder; freed with the allocator they came from.
struct OwnedBuf {
    nghttp3_buf buf;
    OwnedBuf() { nghttp3_buf_init(&buf); }
    ~OwnedBuf() { nghttp3_buf_free(&buf, nghttp3_mem_default()); }
    OwnedBuf(const OwnedBuf&) = delete;
    OwnedBuf& operator=(const OwnedBuf&) = delete;
    std::span<const uint8_t> bytes() const { return {buf.pos, nghttp3_buf_len(&buf)}; }
};

struct DecoderDelete {
    void operator()(nghttp3_qpack_decoder* d) const { nghttp3_qpack_decoder_del(d); }
};
struct StreamContextDelete {
    void operator()(nghttp3_qpack_stream_context* c) const { nghttp3_qpack_stream_context_del(c); }
};
struct RcbufRelease {
    void operator()(nghttp3_rcbuf* b) const { nghttp3_rcbuf_decref(b); }
};
using RcbufRef = std::unique_ptr<nghttp3_rcbuf, RcbufRelease>;

std::string_view textOf(const nghttp3_rcbuf* rcbuf) {
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(rcbuf);
    return {reinterpret_cast<const char*>(v.base), v.len};
}

}  // namespace

QVQPACKEncoder::QVQPACKEncoder() {
    // Hard maximum 0: no dynamic table can ever be announced or used.
    initialized = nghttp3_qpack_encoder_new(&encoder, 0, nghttp3_mem_default()) == 0;
    if (!initialized) encoder = nullptr;
}

QVQPACKEncoder::~QVQPACKEncoder() {
    if (initialized) nghttp3_qpack_encoder_del(encoder);
}

std::optional<std::vector<uint8_t>> QVQPACKEncoder::encodeHeaders(const HeaderList& headers) {
    if (!initialized) return std::nullopt;
    std::vector<nghttp3_nv> fields;
    fields.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        fields.push_back({reinterpret_cast<const uint8_t*>(name.data()),
                          reinterpret_cast<const uint8_t*>(value.data()), name.size(), value.size(),
                          NGHTTP3_NV_FLAG_NONE});
    }
    OwnedBuf prefix;
    OwnedBuf lines;
    // Encoder-stream instructions; with no table there are none, and they
    // are dropped either way.
    OwnedBuf instructions;
    if (nghttp3_qpack_encoder_encode(encoder, &prefix.buf, &lines.buf, &instructions.buf, 0,
                                     fields.data(), fields.size()) != 0) {
        return std::nullopt;
    }
    // Required Insert Count 0 and Delta Base 0: the section stands alone.
    const auto head = prefix.bytes();
    if (head.size() != 2 || head[0] != 0 || head[1] != 0) return std::nullopt;
    std::vector<uint8_t> out(head.begin(), head.end());
    const auto body = lines.bytes();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<QVQPACKEncoder::HeaderMap> QVQPACKEncoder::decodeHeaders(
    std::span<const uint8_t> data, int64_t streamID) const {
    if (data.empty() || streamID < 0 || streamID > kMaxStreamID) return std::nullopt;

    nghttp3_qpack_decoder* rawDecoder = nullptr;
    if (nghttp3_qpack_decoder_new(&rawDecoder, 0, 0, nghttp3_mem_default()) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<nghttp3_qpack_decoder, DecoderDelete> decoder(rawDecoder);
    nghttp3_qpack_stream_context* rawContext = nullptr;
    if (nghttp3_qpack_stream_context_new(&rawContext, streamID, nghttp3_mem_default()) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<nghttp3_qpack_stream_context, StreamContextDelete> context(rawContext);

    HeaderMap fields;
    size_t offset = 0;
    for (;;) {
        const size_t left = data.size() - offset;
        nghttp3_qpack_nv nv{};
        uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
        const nghttp3_ssize read = nghttp3_qpack_decoder_read_request(
            decoder.get(), context.get(), &nv, &flags, data.data() + offset, left, 1);
        if (read < 0 || static_cast<size_t>(read) > left) return std::nullopt;
        offset += static_cast<size_t>(read);
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
            const RcbufRef name(nv.name);
            const RcbufRef value(nv.value);
            const std::string_view nameText = textOf(name.get());
            const std::string_view valueText = textOf(value.get());
            if (!QVUtils::isValidUTF8(nameText) || !QVUtils::isValidUTF8(valueText)) {
                return std::nullopt;
            }
            fields.insert_or_assign(std::string(nameText), std::string(valueText));
        }
        // Nothing can unblock a section when there is no table to wait for.
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) return std::nullopt;
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
        if (read == 0) return std::nullopt;
    }
    if (offset != data.size()) return std::nullopt;
    return fields;
}
