// HTTP/2 header blocks of any content (pseudo-header fields in any number,
// repeated and connection fields, long lists) made into an HTTP/1 head and
// back: nothing crashes, a head either is refused or reads back as the same
// request or response, and what goes back to HTTP/2 carries no line breaks,
// no upper-case names and no connection fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QVHTTP2HeaderConverter.h"
#include "QVHTTPHeader.h"

namespace {

using Pseudo = QVHTTP2HeaderConverter::PseudoHeaders;
using Fields = QVHTTP2HeaderConverter::HeaderFields;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string text(size_t length) {
        length = std::min(length, size_ - std::min(at_, size_));
        std::string out(reinterpret_cast<const char*>(data_ + at_), length);
        at_ += length;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Names the fuzzer would find only by luck.
const char* const kPseudo[] = {":method", ":path", ":scheme", ":authority", ":status"};
const char* const kKnown[] = {
    "cookie",     "host",          "connection",        "keep-alive",
    "te",         "upgrade",       "transfer-encoding", "proxy-connection",
    "set-cookie", "content-length"};

void checkH2(const Pseudo& pseudo, const Fields& fields, bool isResponse) {
    auto clean = [](const std::string& s) {
        return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
    };
    for (const auto& [name, value] : pseudo)
        if (!clean(value)) abort();
    for (const auto& [name, value] : fields) {
        if (name.empty() || !clean(name) || !clean(value)) abort();
        for (char c : name)
            if (c >= 'A' && c <= 'Z') abort();
        if (name == "host" || name == "connection" || name == "keep-alive" ||
            name == "proxy-connection" || name == "transfer-encoding" || name == "upgrade")
            abort();
        if (name == "te" && value != "trailers") abort();
    }
    if (isResponse
            ? !pseudo.count(":status")
            : (!pseudo.count(":method") || !pseudo.count(":path") || !pseudo.count(":scheme")))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const bool isResponse = in.byte() & 1;
    Pseudo pseudo;
    Fields fields;
    while (!in.empty()) {
        const uint8_t kind = in.byte();
        std::string name;
        if (kind < 0x20)
            name = kPseudo[kind % 5];
        else if (kind < 0x40)
            name = kKnown[kind % 10];
        else
            name = in.text(kind & 0x3f);
        const size_t length = size_t(in.byte()) << 8 | in.byte();
        std::string value = in.text(length);
        if (kind < 0x20)
            pseudo[name] = std::move(value);
        else
            fields.emplace_back(std::move(name), std::move(value));
    }

    auto head = QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(pseudo, fields, isResponse);
    if (!head) return 0;
    if (head->isResponse != isResponse) abort();
    Pseudo outPseudo;
    Fields outFields;
    QVHTTP2HeaderConverter::convertHTTP1Header(*head, &outPseudo, &outFields);
    checkH2(outPseudo, outFields, isResponse);

    // What goes out reads back as the same message.
    auto again =
        QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(outPseudo, outFields, isResponse);
    if (!again) abort();
    if (isResponse) {
        if (again->code != head->code) abort();
    } else {
        // The authority may come from the target itself when no Host was
        // given; it then names the same host.
        if (again->method != head->method || again->path != head->path ||
            again->host != head->host || again->SSL != head->SSL)
            abort();
        if (head->hasHeaderKey("Host") && again->headerForKey("Host") != head->headerForKey("Host"))
            abort();
    }
    return 0;
}
