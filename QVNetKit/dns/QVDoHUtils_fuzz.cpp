// DoH replies of any content. The first byte picks the form: a wire reply
// checked against the query it answers (a fixed question for
// "test.veyra.example" A, or the input's own first message when the input
// holds two, cut at its first "\n@@@\n"), or an "application/dns-json" body
// read for A or AAAA answers. A wire reply passes only when its ID and
// question are the query's, and then as it came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "QVDNSObject.h"
#include "QVDoHUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 128 * 1024) return 0;
    const uint8_t mode = data[0];
    // A copy of the exact size, so that a read past it is caught.
    const std::vector<uint8_t> body(data + 1, data + size);
    if (mode & 1) {
        int64_t ttl = 0;
        (void)QVDoHUtils::addressesFromJSONReply(body, mode & 2, &ttl);
        return 0;
    }
    std::vector<uint8_t> query, reply;
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (const size_t cut = text.find("\n@@@\n"); (mode & 2) && cut != std::string_view::npos) {
        query.assign(body.begin(), body.begin() + ptrdiff_t(cut));
        reply.assign(body.begin() + ptrdiff_t(cut + 5), body.end());
    } else {
        static const std::vector<uint8_t> kQuery = [] {
            auto message = QVDNSObject::initWithDomain("test.veyra.example", false);
            message->setId_num(0x1234);
            return message->toData();
        }();
        query = kQuery;
        reply = body;
    }
    QVError error;
    const auto valid = QVDoHUtils::_validatedWireResponseData(reply, query, &error);
    if (!valid) {
        if (error.message.empty()) std::abort();
        return 0;
    }
    if (*valid != reply) std::abort();
    const auto q = QVDNSObject::initWithData(query);
    const auto r = QVDNSObject::initWithData(reply);
    if (!q || !r || q->id_num() != r->id_num() || r->type != 1) std::abort();
    return 0;
}
