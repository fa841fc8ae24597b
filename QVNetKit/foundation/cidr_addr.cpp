#include "cidr_addr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "QVStringExtensions.h"

namespace {

constexpr size_t kMaxTextLength = 65536;

// The only characters any accepted form can contain: digits, hex letters,
// the "0x" marker, the separators and the letters of "in-addr", "ip6",
// "arpa" and "int".
struct CharTable {
    bool allowed[256] = {};
    constexpr CharTable() {
        for (const char* p = "0123456789abcdefABCDEFxX.:/in-rpt"; *p; ++p)
            allowed[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr CharTable kChars;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isHexOrX(char c) { return isHex(c) || c == 'x' || c == 'X'; }
unsigned hexValue(char c) {
    if (isDigit(c)) return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}
bool hasHexPrefix(std::string_view s) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Digit accumulation that sticks at the top instead of wrapping, so that an
// absurdly long number is simply "too large" for every range check below.
uint64_t accumulate(uint64_t value, unsigned base, unsigned digit) {
    if (value > (UINT64_MAX - digit) / base) return UINT64_MAX;
    return value * base + digit;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (qv::detail::asciiLower(tail[i]) != suffix[i]) return false;
    }
    return true;
}

uint64_t loadBE64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

uint32_t loadBE32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Leading one bits of a 32-bit mask word; -1 when a one follows a zero.
int leadingOnes32(uint32_t m) {
    const int n = m == UINT32_MAX ? 32 : __builtin_clz(~m);
    if (n < 32 && (m << n) != 0) return -1;
    return n;
}

// The same over a 128-bit mask given as two big-endian words.
int leadingOnes128(uint64_t hi, uint64_t lo) {
    if (hi != UINT64_MAX) {
        const int n = __builtin_clzll(~hi);
        if ((hi << n) != 0 || lo != 0) return -1;
        return n;
    }
    if (lo == UINT64_MAX) return 128;
    const int n = __builtin_clzll(~lo);
    if ((lo << n) != 0) return -1;
    return 64 + n;
}

// Prefix length without touching errno; -1 for a mask with a hole, -2 for
// a family that is neither IPv4 nor IPv6.
int prefixLength(const cidr_addr* a) {
    if (a->family == CIDR_ADDR_IPV4) return leadingOnes32(loadBE32(a->mask + 12));
    if (a->family == CIDR_ADDR_IPV6)
        return leadingOnes128(loadBE64(a->mask), loadBE64(a->mask + 8));
    return -2;
}

void setMask(cidr_addr* r, int bits) {
    std::memset(r->mask, 0, sizeof r->mask);
    int at = 0;
    if (r->family == CIDR_ADDR_IPV4) {
        std::memset(r->mask, 0xff, 12);
        at = 12;
    }
    for (; bits >= 8; bits -= 8) r->mask[at++] = 0xff;
    if (bits > 0) r->mask[at] = static_cast<uint8_t>(0xff00 >> bits);
}

// One part of a forward IPv4 text: hexadecimal after "0x", octal after a
// leading zero, decimal otherwise; an empty part is 0.
bool readIPv4Part(std::string_view part, uint64_t* out) {
    uint64_t v = 0;
    if (hasHexPrefix(part)) {
        if (part.size() == 2) return false;
        for (char c : part.substr(2)) {
            if (!isHex(c)) return false;
            v = accumulate(v, 16, hexValue(c));
        }
    } else if (!part.empty() && part[0] == '0') {
        for (char c : part) {
            if (!isOctal(c)) return false;
            v = accumulate(v, 8, static_cast<unsigned>(c - '0'));
        }
    } else {
        for (char c : part) {
            if (!isDigit(c)) return false;
            v = accumulate(v, 10, static_cast<unsigned>(c - '0'));
        }
    }
    *out = v;
    return true;
}

// One IPv6 group: hexadecimal with an optional "0x", at most 0xffff; an
// empty group is 0.
bool readGroup(std::string_view g, unsigned* out) {
    if (hasHexPrefix(g)) {
        if (g.size() == 2) return false;
        g.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : g) {
        if (!isHex(c)) return false;
        v = accumulate(v, 16, hexValue(c));
    }
    if (v > 0xffff) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// The decimal number at the start of a text; what follows its digits is
// ignored, and a text without digits reads as 0.
uint64_t leadingDecimal(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) {
        if (!isDigit(c)) break;
        v = accumulate(v, 10, static_cast<unsigned>(c - '0'));
    }
    return v;
}

// A prefix length: the decimal digits at the start; anything after them is
// ignored. -1 for a negative length, which would otherwise read as /0 and
// make a block of every address.
int64_t readPrefixLength(std::string_view s) {
    if (!s.empty() && s[0] == '-') return -1;
    const uint64_t v = leadingDecimal(s);
    return v > 1000 ? 1000 : static_cast<int64_t>(v);
}

// 4 or 6 from the opening characters of a forward text, 0 when neither.
int forwardFamily(std::string_view s) {
    for (size_t i = 0; i < s.size() && i < 6; ++i)
        if (s[i] == ':') return 6;
    for (size_t i = 0; i < s.size() && i < 5; ++i)
        if (s[i] == '.') return 4;
    std::string_view number = s.substr(0, s.find('/'));
    if (number.empty()) return 0;
    if (hasHexPrefix(number)) {
        number.remove_prefix(2);
        if (number.empty()) return 0;
        for (char c : number)
            if (!isHex(c)) return 0;
        return 4;
    }
    // A leading zero followed by octal digits is a run of decimal digits too.
    for (char c : number)
        if (!isDigit(c)) return 0;
    return 4;
}

// Forward IPv4 address part, read from its right end.
bool readIPv4(std::string_view a, uint8_t* address) {
    size_t dots = 0;
    for (char c : a) dots += c == '.';
    if (dots > 3) return false;
    address[10] = address[11] = 0xff;

    size_t pos = a.size();
    size_t start = pos;
    while (start > 0 && isHexOrX(a[start - 1])) --start;
    uint64_t value = 0;
    if (!readIPv4Part(a.substr(start, pos - start), &value)) return false;
    // The rightmost part fills every byte the parts to its left leave.
    const uint64_t limits[] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
    if (value > limits[dots]) return false;
    for (int i = 15; i >= 12 + static_cast<int>(dots); --i) {
        address[i] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
    for (int next = 11 + static_cast<int>(dots); next >= 12; --next) {
        if (start == 0) return false;
        pos = start - 1;
        if (a[pos] != '.' && a[pos] != '/') return false;
        start = pos;
        while (start > 0 && isHexOrX(a[start - 1])) --start;
        if (!readIPv4Part(a.substr(start, pos - start), &value) || value > 255) return false;
        address[next] = static_cast<uint8_t>(value);
    }
    // Byte 12 is filled; whatever stands further left is not examined.
    return true;
}

// An embedded IPv4 tail of an IPv6 text: exactly four decimal parts.
bool readIPv4Tail(std::string_view tail, uint8_t* address) {
    int parts = 0;
    while (true) {
        const size_t dot = tail.find('.');
        const std::string_view part = tail.substr(0, dot);
        if (parts == 4) return false;
        const uint64_t v = leadingDecimal(part);
        if (v > 255) return false;
        address[12 + parts++] = static_cast<uint8_t>(v);
        if (dot == std::string_view::npos) break;
        tail.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// Forward IPv6 address part, read group by group from its right end.
bool readIPv6(std::string_view a, uint8_t* address) {
    int filled = 0;
    size_t pos = a.size();
    bool first = true;
    for (;;) {
        size_t start = pos;
        while (start > 0 && a[start - 1] != ':') --start;
        const std::string_view group = a.substr(start, pos - start);
        if (first && group.find('.') != std::string_view::npos) {
            if (!readIPv4Tail(group, address)) return false;
            filled = 4;
        } else {
            unsigned v = 0;
            if (!readGroup(group, &v)) return false;
            address[15 - filled] = static_cast<uint8_t>(v & 0xff);
            address[14 - filled] = static_cast<uint8_t>(v >> 8);
            filled += 2;
        }
        first = false;
        if (filled == 16) return true;  // anything further left is not examined
        if (start == 0) return false;   // ran out before 16 bytes
        const size_t colon = start - 1;
        if (colon >= 1 && a[colon - 1] == ':') {
            // "::" — the groups to its left fill the address from byte 0.
            const size_t gap = colon - 1;
            if (gap == 0) return true;
            if (!isHex(a[0])) return false;
            size_t p = 0;
            for (int byte = 0;; byte += 2) {
                const size_t q = a.find(':', p);  // never beyond `gap`
                if (byte >= 16) return false;
                unsigned v = 0;
                if (!readGroup(a.substr(p, q - p), &v)) return false;
                address[byte] = static_cast<uint8_t>(v >> 8);
                address[byte + 1] = static_cast<uint8_t>(v & 0xff);
                if (q == gap) return true;
                p = q + 1;
            }
        }
        pos = colon;
    }
}

// "x.x.x....ip6.arpa" / ".ip6.int": one nibble per label, least significant first.
bool readIPv6Reverse(std::string_view body, cidr_addr* r) {
    r->family = CIDR_ADDR_IPV6;
    if (body.empty()) return true;  // ::/0
    auto hexRun = [&](ptrdiff_t from) {
        uint64_t v = 0;
        for (size_t i = static_cast<size_t>(from); i < body.size() && isHex(body[i]); ++i)
            v = accumulate(v, 16, hexValue(body[i]));
        return v;
    };
    ptrdiff_t p = static_cast<ptrdiff_t>(body.size()) - 1;
    for (int k = 0; k < 16; ++k) {
        if (!isHex(body[p])) return false;
        uint64_t v = hexRun(p);
        if (v >= 256) return false;
        r->address[k] = static_cast<uint8_t>((v & 0xf) << 4);
        r->mask[k] = 0xf0;
        if (p == 0) return true;
        if (body[p - 1] != '.' || p < 2 || !isHex(body[p - 2])) return false;
        v = hexRun(p - 2);
        if (v >= 256) return false;
        r->address[k] |= static_cast<uint8_t>(v & 0xf);
        r->mask[k] = 0xff;
        p -= 3;
        while (p >= 0 && body[p] == '.') --p;
        if (p < 0) return true;
    }
    return false;  // more than 32 nibbles
}

// "d.c.b.a.in-addr.arpa": up to four decimal labels, the last one first.
bool readIPv4Reverse(std::string_view body, cidr_addr* r) {
    r->family = CIDR_ADDR_IPV4;
    std::memset(r->mask, 0xff, 12);
    ptrdiff_t p = static_cast<ptrdiff_t>(body.size()) - 1;
    int parts = 0;
    while (p >= 0 && parts < 4) {
        ptrdiff_t s = p;
        while (s >= 0 && isDigit(body[s])) --s;
        const uint64_t v =
            leadingDecimal(body.substr(static_cast<size_t>(s + 1), static_cast<size_t>(p - s)));
        if (v >= 256) return false;
        r->address[12 + parts] = static_cast<uint8_t>(v);
        r->mask[12 + parts] = 0xff;
        ++parts;
        p = s - 1;  // the one character left of the run separates the labels
    }
    return p < 0;
}

bool parseText(std::string_view s, cidr_addr* r);

bool parseForward(std::string_view s, cidr_addr* r) {
    const size_t slash = s.rfind('/');
    std::string_view addressPart = slash == std::string_view::npos ? s : s.substr(0, slash);
    const std::string_view maskPart =
        slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);

    const int family = forwardFamily(s);
    if (family == 0) return false;
    r->family = family == 4 ? CIDR_ADDR_IPV4 : CIDR_ADDR_IPV6;
    const int64_t maxBits = family == 4 ? 32 : 128;

    int64_t bits = maxBits;
    if (!maskPart.empty()) {
        const bool netmask =
            maskPart.find_first_of(".:") != std::string_view::npos || maskPart[0] == '0';
        if (netmask) {
            // The mask part has no "/", so this goes one level deep at most.
            cidr_addr m{};
            if (!parseText(maskPart, &m)) return false;
            const int ones = m.family == CIDR_ADDR_IPV4
                                 ? leadingOnes32(loadBE32(m.address + 12))
                                 : leadingOnes128(loadBE64(m.address), loadBE64(m.address + 8));
            if (ones < 0) return false;
            bits = ones;
        } else {
            bits = readPrefixLength(maskPart);
        }
    }
    if (bits > maxBits || bits < 0) return false;
    setMask(r, static_cast<int>(bits));

    while (!addressPart.empty() && addressPart.back() == '/') addressPart.remove_suffix(1);
    if (addressPart.empty()) return false;
    return family == 4 ? readIPv4(addressPart, r->address) : readIPv6(addressPart, r->address);
}

bool parseText(std::string_view s, cidr_addr* r) {
    if (endsWithNoCase(s, ".ip6.int")) return readIPv6Reverse(s.substr(0, s.size() - 8), r);
    if (endsWithNoCase(s, ".arpa")) {
        if (endsWithNoCase(s, ".ip6.arpa")) return readIPv6Reverse(s.substr(0, s.size() - 9), r);
        if (endsWithNoCase(s, ".in-addr.arpa"))
            return readIPv4Reverse(s.substr(0, s.size() - 13), r);
        return false;
    }
    return parseForward(s, r);
}

cidr_addr* newRecord() {
    auto* r = static_cast<cidr_addr*>(std::calloc(1, sizeof(cidr_addr)));
    if (!r) errno = ENOMEM;
    return r;
}

uint8_t* newBytes(size_t n) {
    auto* b = static_cast<uint8_t*>(std::malloc(n));
    if (!b) errno = ENOMEM;
    return b;
}

}  // namespace

cidr_addr* cidr_addr_parse(const char* text) {
    if (!text) {
        errno = EFAULT;
        return nullptr;
    }
    const size_t n = strnlen(text, kMaxTextLength + 1);
    if (n == 0 || n > kMaxTextLength) {
        errno = EFAULT;
        return nullptr;
    }
    const std::string_view s(text, n);
    for (char c : s) {
        if (!kChars.allowed[static_cast<unsigned char>(c)]) {
            errno = EINVAL;
            return nullptr;
        }
    }
    cidr_addr* r = newRecord();
    if (!r) return nullptr;
    if (!parseText(s, r)) {
        cidr_addr_free(r);
        errno = EINVAL;
        return nullptr;
    }
    return r;
}

cidr_addr* cidr_addr_alloc() { return newRecord(); }

cidr_addr* cidr_addr_dup(const cidr_addr* addr) {
    if (!addr) {
        errno = EFAULT;
        return nullptr;
    }
    cidr_addr* r = newRecord();
    if (r) *r = *addr;
    return r;
}

void cidr_addr_free(cidr_addr* addr) { std::free(addr); }

cidr_addr* cidr_addr_from_ipv4(const uint8_t* bytes4) {
    if (!bytes4) {
        errno = EFAULT;
        return nullptr;
    }
    cidr_addr* r = newRecord();
    if (!r) return nullptr;
    r->family = CIDR_ADDR_IPV4;
    r->address[10] = r->address[11] = 0xff;
    std::memcpy(r->address + 12, bytes4, 4);
    std::memset(r->mask, 0xff, sizeof r->mask);
    return r;
}

cidr_addr* cidr_addr_from_ipv6(const uint8_t* bytes16) {
    if (!bytes16) {
        errno = EFAULT;
        return nullptr;
    }
    cidr_addr* r = newRecord();
    if (!r) return nullptr;
    r->family = CIDR_ADDR_IPV6;
    std::memcpy(r->address, bytes16, 16);
    std::memset(r->mask, 0xff, sizeof r->mask);
    return r;
}

uint8_t* cidr_addr_to_ipv4(const cidr_addr* addr, uint8_t* buf4) {
    if (!addr) {
        errno = EFAULT;
        return nullptr;
    }
    if (addr->family != CIDR_ADDR_IPV4) {
        errno = EPROTOTYPE;
        return nullptr;
    }
    uint8_t* out = buf4 ? buf4 : newBytes(4);
    if (out) std::memcpy(out, addr->address + 12, 4);
    return out;
}

uint8_t* cidr_addr_to_ipv6(const cidr_addr* addr, uint8_t* buf16) {
    if (!addr) {
        errno = EFAULT;
        return nullptr;
    }
    if (addr->family != CIDR_ADDR_IPV4 && addr->family != CIDR_ADDR_IPV6) {
        errno = EPROTOTYPE;
        return nullptr;
    }
    uint8_t* out = buf16 ? buf16 : newBytes(16);
    if (!out) return nullptr;
    if (addr->family == CIDR_ADDR_IPV6) {
        std::memcpy(out, addr->address, 16);
    } else {
        // Always the mapped form, also for reverse-DNS records that leave
        // bytes 10-11 zero.
        std::memset(out, 0, 10);
        out[10] = out[11] = 0xff;
        std::memcpy(out + 12, addr->address + 12, 4);
    }
    return out;
}

int cidr_addr_family(const cidr_addr* addr) {
    if (!addr) {
        errno = EFAULT;
        return -1;
    }
    return addr->family;
}

int cidr_addr_prefix_length(const cidr_addr* addr) {
    if (!addr) {
        errno = EFAULT;
        return -1;
    }
    const int n = prefixLength(addr);
    if (n == -2) {
        errno = ENOENT;
        return -1;
    }
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    return n;
}

uint8_t* cidr_addr_copy_address(const cidr_addr* addr) {
    if (!addr) {
        errno = EFAULT;
        return nullptr;
    }
    uint8_t* out = newBytes(16);
    if (out) std::memcpy(out, addr->address, 16);
    return out;
}

uint8_t* cidr_addr_copy_mask(const cidr_addr* addr) {
    if (!addr) {
        errno = EFAULT;
        return nullptr;
    }
    uint8_t* out = newBytes(16);
    if (out) std::memcpy(out, addr->mask, 16);
    return out;
}

int cidr_addr_contains(const cidr_addr* block, const cidr_addr* candidate) {
    if (!block || !candidate) {
        errno = EFAULT;
        return -1;
    }
    if (block->family != candidate->family) {
        errno = EPROTO;
        return -1;
    }
    const int blockBits = prefixLength(block);
    const int candidateBits = prefixLength(candidate);
    if (blockBits < 0 || candidateBits < 0) {
        errno = EINVAL;  // unknown family or a mask with a hole
        return -1;
    }
    errno = 0;
    if (candidateBits < blockBits) return -1;
    if (block->family == CIDR_ADDR_IPV4) {
        if (blockBits == 0) return 0;
        const uint32_t diff = loadBE32(block->address + 12) ^ loadBE32(candidate->address + 12);
        return (diff >> (32 - blockBits)) == 0 ? 0 : -1;
    }
    const uint64_t hi = loadBE64(block->address) ^ loadBE64(candidate->address);
    const uint64_t lo = loadBE64(block->address + 8) ^ loadBE64(candidate->address + 8);
    if (blockBits <= 64) {
        if (blockBits == 0) return 0;
        return (hi >> (64 - blockBits)) == 0 ? 0 : -1;
    }
    if (hi != 0) return -1;
    return (blockBits == 128 ? lo : lo >> (128 - blockBits)) == 0 ? 0 : -1;
}

int cidr_addr_equal(const cidr_addr* a, const cidr_addr* b) {
    if (!a || !b || a->family != b->family) return -1;
    size_t from = 0;
    if (a->family == CIDR_ADDR_IPV4) {
        from = 12;
    } else if (a->family != CIDR_ADDR_IPV6) {
        return -1;
    }
    const size_t n = 16 - from;
    if (std::memcmp(a->address + from, b->address + from, n) != 0) return -1;
    if (std::memcmp(a->mask + from, b->mask + from, n) != 0) return -1;
    return 0;
}
