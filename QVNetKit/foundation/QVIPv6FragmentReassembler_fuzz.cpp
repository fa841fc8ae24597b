// Feeds a sequence of arbitrary packets to the extension-header walker, the
// reassembler and the time-exceeded builder. The input is cut into records:
// one byte that moves the clock (seconds / 4), one that picks the flow
// namespace, a 16-bit big-endian length and that many packet bytes.
// Whatever is put together or built must stay inside the limits.
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "QVIPv6ExtensionHeaders.h"
#include "QVIPv6FragmentReassembler.h"

namespace {

// Also read by the sweep on the expiry queue.
std::atomic<double> gNow{0};

void checkWalk(const uint8_t* data, size_t size) {
    ipv6_fragment_info info;
    const bool ok = ipv6_parse_extension_headers(data, size, &info);
    if (ok != ipv6_parse_extension_headers(data, size, nullptr)) abort();
    if (!ok) return;
    if (info.packet_length > size || info.packet_length < 40) abort();
    if (info.payload_offset > info.packet_length) abort();
    if (info.is_fragment && !info.has_fragment_header) abort();
    if (info.has_fragment_header &&
        (info.fragment_payload_offset != info.fragment_header_offset + 8 ||
         info.fragment_payload_offset > info.packet_length ||
         info.previous_next_header_offset >= info.fragment_header_offset)) {
        abort();
    }
}

void checkTimeExceeded(const std::vector<uint8_t>& packet) {
    auto message = icmpv6_reassembly_time_exceeded(packet);
    if (!message) return;
    if (message->size() > 1280) abort();
    ipv6_fragment_info info;
    if (!ipv6_parse_extension_headers(message->data(), message->size(), &info)) abort();
    if (info.next_header != 58 || info.payload_offset != 40) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QVIPv6FragmentReassembler* reassembler = [] {
        auto* r = new QVIPv6FragmentReassembler();
        r->setClockForTesting([] { return gNow.load(); });
        r->setOnReassemblyTimeout(
            [](const std::vector<uint8_t>& first, const std::optional<std::string>&) {
                checkTimeExceeded(first);
            });
        return r;
    }();
    reassembler->removeAllFragments();
    gNow = 0;

    static const std::optional<std::string> kSpaces[] = {std::nullopt, std::string("a"),
                                                         std::string("b")};
    size_t at = 0;
    std::vector<uint8_t> storage;
    while (at + 4 <= size) {
        gNow = gNow.load() + data[at] / 4.0;
        const auto& space = kSpaces[data[at + 1] % 3];
        const size_t length = std::min<size_t>((size_t(data[at + 2]) << 8) | data[at + 3],
                                               size - at - 4);
        const uint8_t* packet = data + at + 4;
        at += 4 + length;

        checkWalk(packet, length);
        // A copy, so reads past the packet are caught even inside the input.
        const std::vector<uint8_t> copy(packet, packet + length);
        checkTimeExceeded(copy);
        bool wasFragment = false;
        auto out = reassembler->processPacket(copy, space, storage, &wasFragment);
        if (out && out->data() != copy.data()) {
            // Rebuilt: whole, with no fragment header left to walk into.
            if (!wasFragment || out->data() != storage.data()) abort();
            if (out->size() > 40 + QVIPv6FragmentReassembler::kMaxPayload) abort();
            const size_t field = (size_t((*out)[4]) << 8) | (*out)[5];
            if (field + 40 != out->size()) abort();
        }
        if (reassembler->entryCount() > QVIPv6FragmentReassembler::kMaxEntries) abort();
        if (reassembler->bufferedBytes() > QVIPv6FragmentReassembler::kMaxBufferedBytes) abort();
    }
    return 0;
}
