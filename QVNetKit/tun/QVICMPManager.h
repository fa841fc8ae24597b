#pragma once
// The TUN stack's ICMP handler. ICMP and ICMPv6 packets from the machine do
// not enter the user-space TCP/IP stack: QVTUNManager offers each one here,
// on its ICMP queue.
//
// Echo requests are answered locally by default (every pinged address
// answers at once, reachable or not). With local replies off, and for every
// other ICMP message, the message is re-sent towards its real destination
// from the manager's own datagram ICMP sockets, pinned to the physical
// egress so that it does not come back into the TUN device; a fake address
// is first turned back into its name and resolved. Those sockets are only
// written: in that mode no answer from the network reaches the machine's
// application.
//
// Process-wide; created on first use and never destroyed. The sockets are
// opened once, in the network namespace of the thread that first uses the
// manager. Re-sending and binding run on the serial queue
// "QV.ICMP.queryQueue".

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVICMPPacket.h"

class QVICMPManager {
public:
    static QVICMPManager& sharedInstance();

    // The local answer to an echo request (ICMP type 8, ICMPv6 type 128): the
    // request with its addresses exchanged, a TTL / hop limit of 64, the
    // reply type and both checksums computed again (the ICMPv6 one over the
    // pseudo-header). None for anything else.
    static std::optional<std::vector<uint8_t>> echoReplyForRequestData(
        std::span<const uint8_t> packet);

    // One packet from the TUN device (on the TUN ICMP queue): true when it
    // was answered or queued for re-sending, false when it is not taken.
    bool checkAndRevceiveData(std::span<const uint8_t> packet);

    // ---- Switches (set by the engine at start and reload; read per packet)
    // Whether ICMP is taken at all.
    bool pingSupport() const { return pingSupport_.load(); }
    void setPingSupport(bool on) { pingSupport_ = on; }
    // Whether echo requests get local replies (the profile's
    // "icmp-auto-reply").
    bool icmpAutoReply() const { return icmpAutoReply_.load(); }
    void setICMPAutoReply(bool on) { icmpAutoReply_ = on; }

    // Whether the address bytes lie in the TUN networks: 198.18.0.0/15 for
    // IPv4, fd00::/10 for IPv6.
    static bool isTUNIPData(std::span<const uint8_t> address, bool IPv6);
    // Socket addresses (port 0) of address bytes or address text (brackets
    // and a zone allowed for IPv6); none when they do not fit the version.
    static std::optional<std::vector<uint8_t>> sockaddrFromIPData(std::span<const uint8_t> address,
                                                                  bool IPv6);
    static std::optional<std::vector<uint8_t>> sockaddrFromIPString(const std::string& address,
                                                                    bool IPv6);

    // ---- Test seams
    // Replaces the socket write of a re-send (message, socket address,
    // IPv6); nullptr: the sockets again.
    using Sender = std::function<void(const std::vector<uint8_t>& message,
                                      const std::vector<uint8_t>& sockaddr, bool IPv6)>;
    void setSenderForTesting(Sender sender);
    qv::dispatch::QueuePtr queryQueue() const { return queryQueue_; }
    int socketForTesting(bool IPv6) const { return IPv6 ? socket6_ : socket_; }

private:
    QVICMPManager();

    void queryWithPacket(const QVICMPPacket& packet);
    void send(const std::vector<uint8_t>& message,
              const std::optional<std::vector<uint8_t>>& address, bool IPv6,
              const std::string& destination);
    void initSocket();
    void ensureBoundToPhysicalInterface();

    qv::dispatch::QueuePtr queryQueue_;
    // Query queue only.
    uint32_t boundInterfaceIndex4_ = 0;
    uint32_t boundInterfaceIndex6_ = 0;
    // Set once by the constructor.
    int socket_ = -1;
    int socket6_ = -1;
    std::atomic<bool> pingSupport_{true};
    std::atomic<bool> icmpAutoReply_{true};
    std::mutex senderMutex_;
    Sender sender_;
};
