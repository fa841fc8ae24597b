#include "QVRouteRecord.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

using Slot = QVRouteRecord::SocketAddressSlot;

// Offsets inside BSD-layout socket addresses.
constexpr size_t kSinAddr = 4;       // sockaddr_in: 4-byte address
constexpr size_t kSin6Flowinfo = 4;  // sockaddr_in6
constexpr size_t kSin6Addr = 8;      // 16-byte address
constexpr size_t kSin6ScopeId = 24;  // host-order 32-bit scope
constexpr size_t kSdlData = 8;       // qv_sockaddr_dl

struct FlagLetter {
    int32_t bit;
    char letter;
};

// Order matters: it is the order the letters are printed in.
constexpr FlagLetter kFlagLetters[] = {
    {QV_RTF_UP, 'U'},        {QV_RTF_GATEWAY, 'G'},   {QV_RTF_HOST, 'H'},
    {QV_RTF_REJECT, 'R'},    {QV_RTF_DYNAMIC, 'D'},   {QV_RTF_MODIFIED, 'M'},
    {QV_RTF_CLONING, 'C'},   {QV_RTF_XRESOLVE, 'X'},  {QV_RTF_LLINFO, 'L'},
    {QV_RTF_STATIC, 'S'},    {QV_RTF_BLACKHOLE, 'B'}, {QV_RTF_PROTO3, '3'},
    {QV_RTF_PROTO2, '2'},    {QV_RTF_PROTO1, '1'},    {QV_RTF_PRCLONING, 'c'},
    {QV_RTF_WASCLONED, 'W'}, {QV_RTF_BROADCAST, 'b'}, {QV_RTF_IFSCOPE, 'I'},
    {QV_RTF_IFREF, 'i'},     {QV_RTF_MULTICAST, 'm'}, {QV_RTF_ROUTER, 'r'},
    {QV_RTF_PROXY, 'Y'},
};

uint32_t readBE32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string format(const char* fmt, auto... args) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, fmt, args...);
    return std::string(buf, n > 0 ? std::min<size_t>(n, sizeof buf - 1) : 0);
}

// The part of the host name after its first ".", worked out once.
const std::optional<std::string>& localDomain() {
    static const std::optional<std::string> domain = []() -> std::optional<std::string> {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
        const char* dot = std::strchr(host, '.');
        if (!dot) return std::nullopt;
        return std::string(dot + 1);
    }();
    return domain;
}

std::optional<std::string> networkName(uint32_t net) {
    std::vector<char> buf(1024);
    for (int attempt = 0; attempt < 6; ++attempt) {
        netent entry{};
        netent* found = nullptr;
        int herr = 0;
        int rc = getnetbyaddr_r(net, AF_INET, &entry, buf.data(), buf.size(), &found, &herr);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->n_name) return std::nullopt;
        return std::string(found->n_name);
    }
    return std::nullopt;
}

std::string stripLocalDomain(std::string name) {
    const auto& domain = localDomain();
    if (!domain) return name;
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
        if (strcasecmp(name.c_str() + dot + 1, domain->c_str()) == 0) {
            name.resize(dot);
            break;
        }
    }
    return name;
}

// Network text of an IPv4 address `a` with mask `m`, both host order.
std::string ipv4NetText(uint32_t a, uint32_t m) {
    uint32_t classMask;
    if ((a & 0x80000000u) == 0)
        classMask = 0xff000000u;
    else if ((a & 0xc0000000u) == 0x80000000u)
        classMask = 0xffff0000u;
    else
        classMask = 0xffffff00u;

    std::string text;
    if (a != 0) {
        auto name = networkName(a);
        if (!name && (a & classMask) != a) name = networkName(a & classMask);
        if (name) {
            text = stripLocalDomain(std::move(*name));
            if (text.size() > 255) text.resize(255);
        }
    }
    if (text.empty()) {
        bool classA = (a & 0x80000000u) == 0;
        bool classB = (a & 0xc0000000u) == 0x80000000u;
        bool classC = (a & 0xe0000000u) == 0xc0000000u;
        unsigned b0 = a >> 24, b1 = (a >> 16) & 0xff, b2 = (a >> 8) & 0xff, b3 = a & 0xff;
        if (classA && (a & 0xffffff) == 0)
            text = format("%u", b0);
        else if ((classA || classB) && (a & 0xffff) == 0)
            text = format("%u.%u", b0, b1);
        else if ((classA || classB || classC) && (a & 0xff) == 0)
            text = format("%u.%u.%u", b0, b1, b2);
        else
            text = format("%u.%u.%u.%u", b0, b1, b2, b3);
    }

    if (m != 0 && m != classMask) {
        uint32_t lowest = m & (~m + 1);
        bool contiguous = (m | (lowest - 1)) == 0xffffffffu;
        if (contiguous)
            text += format("/%d", std::popcount(m));
        else
            text += format("&0x%x", m);
    }
    return text;
}

// Numeric text of a BSD-layout IPv6 socket address, with its scope.
std::string ipv6NumericHost(const uint8_t* sa) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_flowinfo, sa + kSin6Flowinfo, 4);
    std::memcpy(&sin6.sin6_addr, sa + kSin6Addr, 16);
    std::memcpy(&sin6.sin6_scope_id, sa + kSin6ScopeId, 4);
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0)
        return host;
    return "?";
}

std::string ipv6NetText(const uint8_t* sa, const uint8_t* mask) {
    int length;
    if (!mask) {
        length = 128;
    } else if (mask[0] == 0) {
        length = 0;
    } else {
        length = 0;
        for (size_t i = 0; i < 16; ++i) {
            switch (mask[kSin6Addr + i]) {
                case 0xff:
                    length += 8;
                    break;
                case 0xfe:
                    length += 7;
                    break;
                case 0xfc:
                    length += 6;
                    break;
                case 0xf8:
                    length += 5;
                    break;
                case 0xf0:
                    length += 4;
                    break;
                case 0xe0:
                    length += 3;
                    break;
                case 0xc0:
                    length += 2;
                    break;
                case 0x80:
                    length += 1;
                    break;
                default:
                    break;
            }
        }
    }
    if (length == 0) {
        bool zero = true;
        for (size_t i = 0; i < 16; ++i) zero = zero && sa[kSin6Addr + i] == 0;
        if (zero) return "default";
    }
    return ipv6NumericHost(sa) + format("/%d", length);
}

std::string linkText(const Slot& sa) {
    uint8_t nlen = sa[5], alen = sa[6], slen = sa[7];
    if (nlen == 0 && alen == 0 && slen == 0) {
        uint16_t index;
        std::memcpy(&index, sa.data() + 2, 2);
        return format("link#%d", index);
    }
    // The name, a ":" when an address follows, then the address bytes in
    // hex without leading zeros, "." separated; the dots then become ":".
    static const char kHex[] = "0123456789abcdef";
    size_t room = sa.size() - kSdlData;
    size_t nameLen = std::min<size_t>(nlen, room);
    size_t addrLen = std::min<size_t>(alen, room - nameLen);
    std::string text(reinterpret_cast<const char*>(sa.data() + kSdlData), nameLen);
    if (nameLen > 0 && addrLen > 0) text += ':';
    const uint8_t* addr = sa.data() + kSdlData + nameLen;
    for (size_t i = 0; i < addrLen; ++i) {
        if (i > 0) text += '.';
        if (addr[i] > 0xf) text += kHex[addr[i] >> 4];
        text += kHex[addr[i] & 0xf];
    }
    for (auto& c : text)
        if (c == '.') c = ':';
    return text;
}

std::string otherFamilyText(const Slot& sa) {
    std::string text = format("(%d)", sa[1]);
    size_t end = sa[0];
    for (size_t i = 2; i < end && text.size() < 122; i += 2) {
        text += format(" %02x", sa[i]);
        if (i + 1 < end) text += format("%02x", sa[i + 1]);
    }
    return text;
}

// Formats a socket address copy; `sa` may be changed (IPv6 scope handling).
std::string formatAddress(Slot& sa, const Slot* mask, int32_t flags) {
    switch (sa[1]) {
        case AF_INET6: {
            uint8_t* a = sa.data() + kSin6Addr;
            bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
            bool ifaceLocalMc = a[0] == 0xff && (a[1] & 0x0f) == 0x01;
            bool linkLocalMc = a[0] == 0xff && (a[1] & 0x0f) == 0x02 && (a[1] & 0xf0) != 0x30;
            if (linkLocal || ifaceLocalMc || linkLocalMc) {
                uint32_t scope = (uint32_t{a[2]} << 8) | a[3];
                std::memcpy(sa.data() + kSin6ScopeId, &scope, 4);
                a[2] = a[3] = 0;
            }
            if (flags & QV_RTF_HOST) return ipv6NumericHost(sa.data());
            return ipv6NetText(sa.data(), mask ? mask->data() : nullptr);
        }
        case QV_AF_LINK:
            return linkText(sa);
        case AF_INET: {
            uint32_t a = readBE32(sa.data() + kSinAddr);
            uint32_t m = mask ? readBE32(mask->data() + kSinAddr) : 0;
            if (mask && a == 0 && (m == 0 || (*mask)[0] == 0)) return "default";
            if (flags & QV_RTF_HOST)
                return format("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
            return ipv4NetText(a, m);
        }
        default:
            return otherFamilyText(sa);
    }
}

// A zeroed buffer holding as many bytes of the slot as its length byte says.
Slot copyOfSlot(const Slot& slot) {
    Slot copy{};
    std::memcpy(copy.data(), slot.data(), slot[0]);
    return copy;
}

}  // namespace

std::shared_ptr<QVRouteRecord> QVRouteRecord::createWithRtm(std::span<const uint8_t> message) {
    if (message.size() < sizeof(rt_msghdr2)) return nullptr;
    std::shared_ptr<QVRouteRecord> record(new QVRouteRecord());
    std::memcpy(&record->m_rtm_, message.data(), sizeof(rt_msghdr2));

    size_t limit = message.size();
    uint16_t declared = record->m_rtm_.rtm_msglen;
    if (declared >= sizeof(rt_msghdr2) && declared < limit) limit = declared;

    size_t offset = sizeof(rt_msghdr2);
    for (int i = 0; i < 8; ++i) {
        if (!(record->m_rtm_.rtm_addrs & (1 << i))) continue;
        if (offset >= limit) break;
        size_t len = message[offset];
        if (len > limit - offset) break;  // truncated: keep what came before
        std::memcpy(record->rti_info_[i].data(), message.data() + offset, len);
        offset += len == 0 ? 4 : (len + 3) & ~size_t{3};
    }
    return record;
}

std::string QVRouteRecord::destination() const {
    Slot dst{}, mask{};
    if (m_rtm_.rtm_addrs & QV_RTA_DST) dst = copyOfSlot(rti_info_[0]);
    if (m_rtm_.rtm_addrs & QV_RTA_NETMASK) mask = copyOfSlot(rti_info_[2]);
    return formatAddress(dst, &mask, m_rtm_.rtm_flags);
}

std::string QVRouteRecord::gateway() const {
    Slot gw{};
    if (m_rtm_.rtm_addrs & QV_RTA_GATEWAY) gw = copyOfSlot(rti_info_[1]);
    return formatAddress(gw, nullptr, QV_RTF_HOST);
}

std::string QVRouteRecord::flags() const {
    std::string letters;
    for (const auto& f : kFlagLetters)
        if (m_rtm_.rtm_flags & f.bit) letters += f.letter;
    return letters;
}

int64_t QVRouteRecord::refs() const { return m_rtm_.rtm_refcnt; }

int64_t QVRouteRecord::use() const { return m_rtm_.rtm_use; }

int64_t QVRouteRecord::mtu() const { return m_rtm_.rtm_rmx.rmx_mtu; }

std::optional<std::string> QVRouteRecord::netif() const {
    char name[IF_NAMESIZE + 1] = {};
    if (!if_indextoname(m_rtm_.rtm_index, name)) return std::nullopt;
    return std::string(name);
}

int64_t QVRouteRecord::expire() const {
    int64_t at = m_rtm_.rtm_rmx.rmx_expire;
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    return at > now ? at - now : 0;
}

std::string QVRouteRecord::selfDescription() const {
    auto ifname = netif();
    char head[64];
    std::snprintf(head, sizeof head, "<QVRouteRecord %p>", static_cast<const void*>(this));
    return std::string(head) + " dst:" + destination() + ", gateway:" + gateway() +
           ", flags:" + flags() + ", refs:" + std::to_string(refs()) +
           ", use:" + std::to_string(use()) + ", mtu:" + std::to_string(mtu()) +
           ", netif:" + (ifname ? *ifname : std::string("(null)")) +
           ", expire:" + std::to_string(expire());
}
