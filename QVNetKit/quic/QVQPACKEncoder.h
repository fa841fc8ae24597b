#pragma once
// QPACK (RFC 9204) field sections without a dynamic table, on nghttp3's
// codec. Every section written decodes without encoder-stream instructions,
// and a section read must decode without them: this is what SETTINGS with
// QPACK_MAX_TABLE_CAPACITY 0 and QPACK_BLOCKED_STREAMS 0 promise the peer.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct nghttp3_qpack_encoder;

class QVQPACKEncoder {
public:
    // Ordered (name, value) pairs; names go out exactly as given, so callers
    // give them in lower case.
    using HeaderList = std::vector<std::pair<std::string, std::string>>;
    // A decoded section; of a name that occurs twice the later value is kept.
    using HeaderMap = std::map<std::string, std::string>;

    QVQPACKEncoder();
    ~QVQPACKEncoder();
    QVQPACKEncoder(const QVQPACKEncoder&) = delete;
    QVQPACKEncoder& operator=(const QVQPACKEncoder&) = delete;

    // One complete field section: the prefix 0x00 0x00, then one field line
    // per pair in list order, each a static-table reference or a literal.
    // nullopt when the encoder state could not be set up or nghttp3 fails.
    std::optional<std::vector<uint8_t>> encodeHeaders(const HeaderList& headers);

    // The fields of one whole field section that arrived on the request
    // stream `streamID` (0 to 2^62 - 1). nullopt when the bytes are empty,
    // do not form exactly one section, refer to the dynamic table, carry a
    // name or value that is not UTF-8, or the stream ID is out of range.
    // nghttp3 bounds each field: a name of more than 256 bytes or a value of
    // more than 65,536 bytes, as they stand on the wire, is refused too.
    std::optional<HeaderMap> decodeHeaders(std::span<const uint8_t> data, int64_t streamID) const;

private:
    nghttp3_qpack_encoder* encoder = nullptr;
    bool initialized = false;
};
