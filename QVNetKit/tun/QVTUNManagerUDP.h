#pragma once
// UDP from the machine in enhanced mode, handled without the user-space
// TCP/IP stack: each datagram read from the TUN device is parsed on the UDP
// queue and its payload goes where it belongs. DNS queries to the TUN's DNS
// addresses (198.18.0.2, fd12:1:1:1::2) or a hijacked server are answered by
// the fake-address DNS or the engine's resolver; everything else goes to the
// UDP relay, addressed by name when the destination is a fake address.
// Replies come back from the relay as payloads and leave as complete UDP
// packets into the TUN device; a flow the relay refuses is answered with an
// ICMP port unreachable.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "QVTUNUDPPacket.h"

class QVTUNUDP {
public:
    QVTUNUDP() = delete;

    // A UDP packet from the TUN device, on the UDP queue: false when it does
    // not parse (the caller logs it), else dispatched.
    static bool receivePacket(std::span<const uint8_t> packet);
    // The dispatch of one parsed datagram, on the UDP queue.
    static void processUDPData(std::span<const uint8_t> payload, const QVTUNBAddr& from,
                               const QVTUNBAddr& to);

    // Run by the TUN manager's start: makes the TUN path the UDP relay's
    // receiver of replies and installs the relay's reject handler.
    static void start();
    // Run by its stop: removes the reject handler. Replies still reach the
    // machine while anything is in flight.
    static void stop();

    // A reply from the relay for the client `toHost`:`toPort`, sent into the
    // TUN device on the calling queue.
    static void didReceiveData(std::span<const uint8_t> data, const std::string& fromHost,
                               int64_t fromPort, const std::string& toHost, int64_t toPort);
    // An ICMP port unreachable to the client for its datagrams to
    // `destHost`:`destPort`, queued on the UDP queue.
    static void rejectFlow(const std::string& clientHost, int64_t clientPort,
                           const std::string& destHost, int64_t destPort);
    // An ICMP "fragmentation needed" / ICMPv6 "packet too big" telling the
    // client that datagrams to `destHost`:`destPort` must fit `mtu`; for the
    // UDP adapters whose tunnel has a smaller MTU, run on the caller's queue.
    static void sendUDPPacketTooBig(const std::string& clientHost, int64_t clientPort,
                                    const std::string& destHost, int64_t destPort, int64_t mtu);
};
