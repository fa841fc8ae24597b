#pragma once
// An ICMP echo client (IPv4 and IPv6) for latency probes: opens an ICMP
// socket to a literal address (an unprivileged datagram ICMP socket where the kernel
// allows one, else a raw socket, which needs CAP_NET_RAW), sends an echo
// request every `pingPeriod` seconds and reports each reply with its round
// trip time, or its time-out after `timeout` seconds. Events reach the
// delegate on the pinger's own serial queue; the descriptor is watched by
// the socket layer's event loop, so no thread waits for a reply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"

inline constexpr const char* QVICMPPingerErrorDomain = "QVICMPPingerErrorDomain";

namespace qv::detail {
class FDWatcher;
}

class QVICMPPinger;

struct QVICMPPingSummary {
    uint16_t sequence = 0;
    // Round-trip time in seconds; 0 until a reply.
    double roundTripTime = 0;
};

class QVICMPPingerDelegate {
public:
    virtual ~QVICMPPingerDelegate() = default;
    // Set-up finished: the address is known and the socket open.
    virtual void pingDidStart(QVICMPPinger*) {}
    // Set-up or the socket failed; the pinger has stopped.
    virtual void pingDidFailWithError(QVICMPPinger*, const QVError&) {}
    virtual void pingDidSendPing(QVICMPPinger*, const QVICMPPingSummary&) {}
    virtual void pingDidFailToSendPing(QVICMPPinger*, const QVICMPPingSummary&, const QVError&) {}
    virtual void pingDidReceiveReply(QVICMPPinger*, const QVICMPPingSummary&) {}
    // An echo reply meant for this pinger that matches no request sent.
    virtual void pingDidReceiveUnexpectedReply(QVICMPPinger*, const QVICMPPingSummary&) {}
    virtual void pingDidTimeout(QVICMPPinger*, const QVICMPPingSummary&) {}
};

class QVICMPPinger : public std::enable_shared_from_this<QVICMPPinger> {
public:
    // `host` is an IPv4 or IPv6 address literal (names are resolved by the caller).
    static std::shared_ptr<QVICMPPinger> create(std::string host);
    ~QVICMPPinger();

    const std::string& host() const { return host_; }
    double timeout = 1.0;
    double pingPeriod = 0.9;
    void setDelegate(std::weak_ptr<QVICMPPingerDelegate> delegate);

    // Opens the socket; reports pingDidStart, or pingDidFailWithError for a
    // host that is no address or a socket that cannot be had.
    void setup();
    // Sends the first request now and then one per period.
    void startPinging();
    // No event follows.
    void stop();
    // Whether the socket is a raw one (set once started).
    bool usesRawSocket() const { return raw_.load(); }

    // The sequence number of a received packet that is an echo reply for a
    // pinger of `family` (AF_INET or AF_INET6) with that socket kind and,
    // on a raw socket, identifier; none for any other packet. Raw IPv4
    // packets begin with their IP header.
    static std::optional<uint16_t> echoReplySequence(const uint8_t* data, size_t length, int family,
                                                     bool raw, uint16_t identifier);

private:
    explicit QVICMPPinger(std::string host);
    void fail(QVError error);
    void sendPing();
    void readReplies();
    void handlePacket(const uint8_t* data, size_t length);
    std::shared_ptr<QVICMPPingerDelegate> delegate() const;

    const std::string host_;
    const qv::dispatch::QueuePtr queue_;
    std::atomic<bool> raw_{false};
    // State below lives on queue_.
    std::weak_ptr<QVICMPPingerDelegate> delegate_;
    mutable std::mutex delegateMutex_;
    int fd_ = -1;
    int family_ = 0;
    std::vector<uint8_t> sockaddr_;  // the destination
    uint16_t identifier_ = 0;
    uint16_t nextSequence_ = 0;
    bool stopped_ = false;
    std::unique_ptr<qv::detail::FDWatcher> watcher_;
    std::shared_ptr<qv::dispatch::TimerSource> periodTimer_;
    // Requests in flight: sequence -> time sent.
    std::map<uint16_t, std::chrono::steady_clock::time_point> outstanding_;
};
