// DNS messages from the network: every raw packet the resolver is handed and
// every upstream reply goes through this parser first.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "QVDNSObject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    // The question a reply must echo stays inside the message, and for a
    // message that parses it is exactly its one question.
    const auto wire = qv_dns_question_wire(bytes);
    if (!wire.empty() && (wire.data() != data + 12 || wire.size() > size - 12)) abort();
    auto message = QVDNSObject::initWithData(bytes);
    if (!message) return 0;
    if (!wire.empty() && int64_t(wire.size()) != message->questions.front().dataLen) abort();
    // A parsed message forwards byte for byte, with a new ID when asked.
    if (message->toData() != QVDNSBytes(bytes.begin(), bytes.end())) abort();
    if (message->questions.size() != size_t(message->qdCount)) abort();
    for (const auto& q : message->questions)
        if (q.qname.size() > 253) abort();
    // A name read is the name on the wire: written back as it was read, it
    // gives the question's bytes again (a label with a dot inside would
    // come back as two labels, an overlong name shortened).
    if (!wire.empty()) {
        QVDNSBytes written;
        message->questions.front().appendEchoData(written);
        if (!std::equal(written.begin(), written.end(), wire.begin(), wire.end())) abort();
    }
    message->setId_num(0x4242);
    auto renumbered = message->toData();
    if (renumbered.size() != size || renumbered[0] != 0x42 || renumbered[1] != 0x42) abort();
    // Rebuilding with a client subnet never fails, and the questions it
    // writes read back.
    message->ecsSubnet = "192.0.2.1";
    auto rebuilt = message->toData();
    if (rebuilt.size() < 12) abort();
    for (const auto& q : message->questions) {
        auto wire = q.toData();
        int64_t cursor = 0;
        QVDNSQuestion back;
        if (!qv_dns_read_question(wire, &cursor, &back) || cursor != int64_t(wire.size())) abort();
    }
    return 0;
}
