// Feeds arbitrary bytes, as a proxy's answer on a CONNECT stream, to the
// response-head parse in arrivals of a size the first byte picks. Whatever
// arrives, the parse only ever removes a prefix of the buffer, accepts only a
// well-formed 2xx head, and stops for good at its first verdict.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QVMASQUEFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = size_t{1} + data[0] % 17;
    const std::vector<uint8_t> input(data + 1, data + size);
    std::vector<uint8_t> buffer;
    for (size_t at = 0; at < input.size(); at += chunk) {
        const size_t n = std::min(chunk, input.size() - at);
        buffer.insert(buffer.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(at + n));
        const std::vector<uint8_t> before = buffer;
        const QVMASQUEResponseHead head = qv_masque_parse_response_head(buffer, 0);
        if (head.removed > before.size() || buffer.size() != before.size() - head.removed)
            std::abort();
        if (!std::equal(buffer.begin(), buffer.end(),
                        before.begin() + static_cast<std::ptrdiff_t>(head.removed)))
            std::abort();
        switch (head.result) {
            case QVMASQUEHeadResult::Incomplete:
                if (head.status != -1) std::abort();
                break;
            case QVMASQUEHeadResult::Accepted:
                if (head.status < 200 || head.status > 299 || head.malformed) std::abort();
                return 0;
            case QVMASQUEHeadResult::Rejected:
                if (head.status >= 200 && head.status <= 299 && !head.malformed) std::abort();
                return 0;
        }
    }
    return 0;
}
