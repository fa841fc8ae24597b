#pragma once
// One entry of the system routing table, decoded from a BSD-shaped routing
// message (an rt_msghdr2 header followed by its socket addresses) and
// rendered the way the classic network-status tool prints routes.
//
// Linux has no such messages: qv_route_netlink.h turns rtnetlink route
// messages into this form, so the record decodes and formats exactly one
// layout wherever the route came from.
//
// Socket addresses inside a message use the BSD layout: byte 0 is the
// address length, byte 1 the family (Linux AF_* numbers), the rest as the
// family's sockaddr from offset 2 on. Link-level addresses are
// qv_sockaddr_dl with family QV_AF_LINK.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct qv_rt_metrics {
    uint32_t rmx_locks;
    uint32_t rmx_mtu;
    uint32_t rmx_hopcount;
    int32_t rmx_expire;  // absolute wall-clock time in seconds, 0 for none
    uint32_t rmx_recvpipe;
    uint32_t rmx_sendpipe;
    uint32_t rmx_ssthresh;
    uint32_t rmx_rtt;
    uint32_t rmx_rttvar;
    uint32_t rmx_pksent;
    uint32_t rmx_state;
    uint32_t rmx_filler[3];
};

struct rt_msghdr2 {
    uint16_t rtm_msglen;  // header plus addresses
    uint8_t rtm_version;
    uint8_t rtm_type;
    uint16_t rtm_index;  // interface index
    int32_t rtm_flags;
    int32_t rtm_addrs;  // bit i set: address slot i follows
    int32_t rtm_refcnt;
    int32_t rtm_parentflags;
    int32_t rtm_reserved;
    int32_t rtm_use;
    uint32_t rtm_inits;
    qv_rt_metrics rtm_rmx;
};
static_assert(sizeof(rt_msghdr2) == 92, "routing message header layout");

// Link-level address: interface name (nlen bytes) followed by the address
// (alen bytes) in sdl_data, which runs on to sdl_len.
struct qv_sockaddr_dl {
    uint8_t sdl_len;
    uint8_t sdl_family;
    uint16_t sdl_index;
    uint8_t sdl_type;
    uint8_t sdl_nlen;
    uint8_t sdl_alen;
    uint8_t sdl_slen;
    char sdl_data[12];
};
static_assert(sizeof(qv_sockaddr_dl) == 20, "link-level address layout");

// Linux's link-level family stands in for the BSD one.
inline constexpr uint8_t QV_AF_LINK = AF_PACKET;

// Address slots of rtm_addrs.
enum : int32_t {
    QV_RTA_DST = 0x1,
    QV_RTA_GATEWAY = 0x2,
    QV_RTA_NETMASK = 0x4,
    QV_RTA_GENMASK = 0x8,
    QV_RTA_IFP = 0x10,
    QV_RTA_IFA = 0x20,
    QV_RTA_AUTHOR = 0x40,
    QV_RTA_BRD = 0x80,
};

// Route flags as the letters of `flags()` know them.
enum : int32_t {
    QV_RTF_UP = 0x1,
    QV_RTF_GATEWAY = 0x2,
    QV_RTF_HOST = 0x4,
    QV_RTF_REJECT = 0x8,
    QV_RTF_DYNAMIC = 0x10,
    QV_RTF_MODIFIED = 0x20,
    QV_RTF_CLONING = 0x100,
    QV_RTF_XRESOLVE = 0x200,
    QV_RTF_LLINFO = 0x400,
    QV_RTF_STATIC = 0x800,
    QV_RTF_BLACKHOLE = 0x1000,
    QV_RTF_PROTO2 = 0x4000,
    QV_RTF_PROTO1 = 0x8000,
    QV_RTF_PRCLONING = 0x10000,
    QV_RTF_WASCLONED = 0x20000,
    QV_RTF_PROTO3 = 0x40000,
    QV_RTF_BROADCAST = 0x400000,
    QV_RTF_MULTICAST = 0x800000,
    QV_RTF_IFSCOPE = 0x1000000,
    QV_RTF_IFREF = 0x4000000,
    QV_RTF_PROXY = 0x8000000,
    QV_RTF_ROUTER = 0x10000000,
};

class QVRouteRecord {
public:
    using SocketAddressSlot = std::array<uint8_t, 256>;

    // nullptr for an empty message or one shorter than its header. Address
    // slots whose socket address runs past the message end stay empty.
    static std::shared_ptr<QVRouteRecord> createWithRtm(std::span<const uint8_t> message);

    const std::array<SocketAddressSlot, 8>& rti_info() const { return rti_info_; }
    const rt_msghdr2& m_rtm() const { return m_rtm_; }

    // Recomputed from the stored message on every call.
    std::string destination() const;
    std::string gateway() const;
    std::string flags() const;
    int64_t refs() const;
    int64_t use() const;
    int64_t mtu() const;
    std::optional<std::string> netif() const;  // nullopt when the index names no interface
    int64_t expire() const;                    // seconds left, 0 when none or past

    std::string selfDescription() const;
    std::string description() const { return selfDescription(); }
    std::string debugDescription() const { return selfDescription(); }

private:
    QVRouteRecord() = default;

    std::array<SocketAddressSlot, 8> rti_info_{};
    rt_msghdr2 m_rtm_{};
};
