// Fuzzes the terminator searches that split network bytes into delimiter
// reads: the search across the packet and the pre-buffer, and the search after
// a direct read. Each answer is checked against a plain search.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "GCDStreamSocketImpl.h"

using qv::detail::GCDStreamReadPacket;
using qv::detail::GCDStreamSocketPreBuffer;

namespace {

// First terminator occurrence ending after `from` bytes of `data`; the index
// just past it, or 0 when none.
size_t endOfFirstTermAfter(const std::vector<uint8_t>& data, const std::vector<uint8_t>& term,
                           size_t from) {
    for (size_t start = from >= term.size() ? from - term.size() + 1 : 0;
         start + term.size() <= data.size(); ++start) {
        if (std::equal(term.begin(), term.end(), data.begin() + start)) return start + term.size();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    size_t termLength = 1 + data[0] % 4;
    size_t packetLength = data[1];
    size_t maxChoice = data[2];
    bool direct = data[3] & 1;
    data += 4;
    size -= 4;
    if (size < termLength) return 0;
    std::vector<uint8_t> term(data, data + termLength);
    data += termLength;
    size -= termLength;
    packetLength = std::min(packetLength, size);
    std::vector<uint8_t> already(data, data + packetLength);
    std::vector<uint8_t> incoming(data + packetLength, data + size);
    // The bytes already in a packet never hold a whole terminator.
    if (endOfFirstTermAfter(already, term, 0) != 0) return 0;

    GCDStreamReadPacket packet;
    packet.term = term;
    packet.buffer = already;
    packet.bytesDone = already.size();
    std::vector<uint8_t> all = already;
    all.insert(all.end(), incoming.begin(), incoming.end());
    size_t expectedEnd = endOfFirstTermAfter(all, term, already.size());

    if (direct) {
        packet.ensureCapacityForAdditionalDataOfLength(incoming.size());
        std::copy(incoming.begin(), incoming.end(), packet.writePointer());
        int64_t overflow = packet.searchForTermAfterPreBuffering(incoming.size());
        if (expectedEnd == 0 ? overflow != -1
                             : overflow != static_cast<int64_t>(all.size() - expectedEnd))
            abort();
        return 0;
    }

    packet.maxLength = maxChoice == 0 ? 0 : already.size() + maxChoice;
    GCDStreamSocketPreBuffer pre(16);
    pre.ensureCapacityForWrite(incoming.size());
    std::copy(incoming.begin(), incoming.end(), pre.writeBuffer());
    pre.didWrite(incoming.size());
    bool found = false;
    uint64_t take = packet.readLengthForTermWithPreBuffer(pre, &found);
    if (take > incoming.size()) abort();
    uint64_t limit = packet.maxLength > 0 ? packet.maxLength - already.size() : incoming.size();
    bool reachable = expectedEnd != 0 && expectedEnd - already.size() <= limit;
    if (already.size() + incoming.size() < term.size()) {
        if (found || take != incoming.size()) abort();
    } else if (reachable) {
        if (!found || already.size() + take != expectedEnd) abort();
    } else if (found || take != std::min<uint64_t>(incoming.size(), limit)) {
        abort();
    }
    return 0;
}
