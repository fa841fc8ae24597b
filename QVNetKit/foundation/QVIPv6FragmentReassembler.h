#pragma once
// Puts fragmented IPv6 datagrams back together before anyone looks at their
// transport header (RFC 8200 section 4.5). Each reader of raw IPv6 packets
// (the TUN device, a WireGuard or Tailscale peer) owns one and passes every
// incoming packet through processPacket.
//
// A datagram with overlapping fragments is discarded whole (RFC 5722), so a
// crafted overlap can never rewrite a header that was already looked at.
// Memory is bounded: at most 256 datagrams and 4 MiB of fragment data are
// held; beyond that the least recently updated datagrams go. A datagram
// that stops receiving fragments is dropped after the time-out (30 s); when
// its first fragment was seen, the time-out callback gets that fragment so
// the owner can answer with ICMPv6 Time Exceeded.
//
// The flow namespace is part of a datagram's key: fragments of different
// peers never combine, even with the same addresses and identification.
//
// Threads: any; the state is guarded by one lock. The time-out callback runs
// outside it: on the caller's thread after processPacket, or on the serial
// queue "QVNE.ipv6.reassembly.expiry" after a sweep.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QVIPv6FragmentReassembler {
public:
    static constexpr double kDefaultReassemblyTimeout = 30;
    static constexpr size_t kMaxEntries = 256;
    static constexpr uint64_t kMaxBufferedBytes = 4 * 1024 * 1024;
    // Payload length field limit: prefix after the fixed header plus data.
    static constexpr size_t kMaxPayload = 65535;
    // Fragment offset plus fragment length.
    static constexpr size_t kMaxFragmentEnd = 65535;
    static constexpr size_t kMaxTimeoutsPerPass = 16;

    using TimeoutCallback = std::function<void(const std::vector<uint8_t>& firstFragment,
                                               const std::optional<std::string>& flowNamespace)>;

    QVIPv6FragmentReassembler();
    ~QVIPv6FragmentReassembler();
    QVIPv6FragmentReassembler(const QVIPv6FragmentReassembler&) = delete;
    QVIPv6FragmentReassembler& operator=(const QVIPv6FragmentReassembler&) = delete;

    // The packet to go on with, or none when it is to be dropped (refused, or
    // buffered until its datagram completes). The result views `packet`
    // itself when nothing had to change (not IPv6, no fragment header): no
    // copy is made. A datagram that was rebuilt (completed, or an atomic
    // fragment without its fragment header) is written into `storage` and
    // the result views that. `wasFragment` (may be null) tells whether the
    // packet carried a fragment header.
    std::optional<std::span<const uint8_t>> processPacket(
        std::span<const uint8_t> packet, const std::optional<std::string>& flowNamespace,
        std::vector<uint8_t>& storage, bool* wasFragment = nullptr);

    // Forgets every datagram and stops the sweep; no callbacks.
    void removeAllFragments();

    void setOnReassemblyTimeout(TimeoutCallback callback);
    double reassemblyTimeout() const;
    void setReassemblyTimeout(double seconds);

    // Bytes of fragment data held now, over all datagrams.
    uint64_t bufferedBytes() const;
    // Datagrams being reassembled now.
    size_t entryCount() const;

    // ---- Test seams ---------------------------------------------------------
    // Seconds of uptime used as now (nullptr: the monotonic clock).
    void setClockForTesting(std::function<double()> uptimeSeconds);
    bool sweepScheduledForTesting() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};
