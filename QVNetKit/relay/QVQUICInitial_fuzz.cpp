// Fuzz target for the QUIC Initial reader: any datagram as a protected
// Initial; any bytes as the frames of an unprotected one; and the bytes as
// CRYPTO data sealed into real Initials, so the assembler's reassembly and
// the ClientHello reading run past the packet protection.
#include <cstddef>
#include <cstdint>
#include <span>

#include "QVProtocolSniffer.h"
#include "QVQUICClientHelloAssembler.h"
#include "QVQUICInitial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    (void)QVProtocolSniffer::serverNameFromQUICInitial(input);

    qv::quic::CryptoStream stream;
    if (qv::quic::walkFrames(input, stream)) (void)qv::quic::extractServerName(stream);

    // First byte: where the split falls; the rest: the CRYPTO stream, sent
    // as two Initials (second first when the byte is odd).
    if (size < 2) return 0;
    const auto crypto = input.subspan(1);
    const size_t split = 1 + size_t(data[0]) * crypto.size() / 256;
    const uint8_t dcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto first = qv::quic::buildClientInitial(dcid, {}, 0, 0, crypto.first(split), 1200);
    const auto second = split < crypto.size() ? qv::quic::buildClientInitial(
                                                    dcid, {}, 1, split, crypto.subspan(split), 1200)
                                              : std::nullopt;
    QVQUICClientHelloAssembler assembler;
    if (data[0] & 1) {
        if (second) (void)assembler.serverNameByAddingInitial(*second);
        if (first) (void)assembler.serverNameByAddingInitial(*first);
    } else {
        if (first) (void)assembler.serverNameByAddingInitial(*first);
        if (second) (void)assembler.serverNameByAddingInitial(*second);
    }
    return 0;
}
