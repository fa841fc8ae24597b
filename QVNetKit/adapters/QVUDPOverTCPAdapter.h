#pragma once
// UDP over TCP (versions 1 and 2): each UDP flow rides its own stream of a
// proxy policy, opened to the protocol's magic destination host (port 0)
// instead of the real destination, with the datagrams length-prefixed
// inside it.
//
//   version 1, both ways   address (types 0 IPv4, 1 IPv6, 2 name) | port |
//                          length | payload
//   version 2              preamble 0x01 | destination (SOCKS5 form), once;
//                          then, both ways, length | payload
//
// The streams come from a provider of the policy that owns the adapter, so
// they use the policy's cipher and transport. A destination whose name does
// not fit the address forms (255 bytes) is refused; so is a datagram of
// 65,536 bytes or more. Replies are attributed to the flow's destination.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVStreamUDPAdapter.h"

class QVUDPOverTCPAdapter : public QVStreamUDPAdapter {
public:
    using StreamProvider =
        std::function<std::shared_ptr<QVAdapterSocket>(const std::string& host, int64_t port)>;

    static constexpr const char* kMagicHostV1 = "sp.udp-over-tcp.arpa";
    static constexpr const char* kMagicHostV2 = "sp.v2.udp-over-tcp.arpa";
    // The longest datagram a record's 16-bit length can carry.
    static constexpr size_t kMaximumDatagramLength = 65535;

    // Version 1 stays 1; any other becomes 2. Labelled "uot-v1" or "uot-v2".
    static std::shared_ptr<QVUDPOverTCPAdapter> initWithVersion(int64_t version,
                                                                StreamProvider streamProvider);
    QVUDPOverTCPAdapter(int64_t version, StreamProvider streamProvider);

    int64_t version() const { return version_; }

    static std::string magicHostForVersion(int64_t version);
    // The version-2 preamble: 0x01 and the destination in SOCKS5 form; none
    // when the destination cannot be written.
    static std::optional<std::vector<uint8_t>> requestForHost(const std::string& host,
                                                              int64_t port);
    // One record; none for a datagram of 65,536 bytes or more, or a version-1
    // destination that cannot be written.
    static std::optional<std::vector<uint8_t>> frameDatagram(std::span<const uint8_t> datagram,
                                                             int64_t version,
                                                             const std::string& host, int64_t port);
    // The whole records at the front of `buffer` (removed from it), in order;
    // `malformed` for an unknown version-1 address type.
    static std::vector<std::vector<uint8_t>> datagramsFromBuffer(std::vector<uint8_t>& buffer,
                                                                 int64_t version, bool& malformed);

    std::shared_ptr<QVAdapterSocket> newStreamSocketForHost(const std::string& host,
                                                            int64_t port) override;
    std::optional<std::vector<uint8_t>> framedDatagram(std::span<const uint8_t> datagram,
                                                       const std::string& host,
                                                       int64_t port) override;
    std::shared_ptr<QVConnectSession> streamSessionForHost(const std::string& host,
                                                           int64_t port) override;
    std::optional<std::vector<uint8_t>> streamPreambleForHost(const std::string& host,
                                                              int64_t port) override;
    bool splitsReplyStream() const override { return true; }
    std::vector<std::vector<uint8_t>> datagramsFromReplyBuffer(std::vector<uint8_t>& buffer,
                                                               bool& malformed) override;

private:
    const int64_t version_;
    const StreamProvider streamProvider_;
};
