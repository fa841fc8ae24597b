#pragma once
// Binary address blocks. One record holds an IPv4 or IPv6 address and its
// netmask in a fixed 16-byte layout, so rules, rule sets and WireGuard
// address sets can test destinations without touching text again.
//
// These are plain functions in the C manner: records are heap objects owned
// by whoever received them and released with cidr_addr_free(); failures
// return nullptr or -1 and set errno:
//   EFAULT     missing argument, or an empty or over-long text
//   EINVAL     malformed text or netmask
//   ENOMEM     allocation failed
//   EPROTO     the two records are of different families
//   EPROTOTYPE a record of the wrong family for a conversion
//   ENOENT     a record whose family is neither IPv4 nor IPv6
// Byte buffers handed out (the copy and conversion results) are malloc'd;
// release them with free().

#include <cstdint>
#include <memory>

enum : int32_t {
    CIDR_ADDR_IPV4 = 1,
    CIDR_ADDR_IPV6 = 2,
};

struct cidr_addr {
    int32_t reserved;     // always 0
    uint8_t address[16];  // network order; IPv4 as ::ffff:a.b.c.d (bytes 12-15)
    uint8_t mask[16];     // same layout; IPv4 records have bytes 0-11 all ones
    int32_t family;       // CIDR_ADDR_IPV4 or CIDR_ADDR_IPV6
};

// Parses an address or address-block text: IPv4 and IPv6 addresses, a block
// with a prefix length ("10.0.0.0/8") or a netmask ("10.0.0.0/255.0.0.0",
// "10.0.0.0/0xff000000"), the short IPv4 forms ("10/8", "10.1", "0x0a000001",
// "012.0.0.1") and reverse-DNS names ("4.3.2.1.in-addr.arpa",
// "...ip6.arpa", "...ip6.int"). Host bits beyond the prefix are kept.
cidr_addr* cidr_addr_parse(const char* text);

cidr_addr* cidr_addr_alloc();                     // zero-filled
cidr_addr* cidr_addr_dup(const cidr_addr* addr);  // field-by-field copy
void cidr_addr_free(cidr_addr* addr);             // nullptr is ignored

// A /32 (IPv4-mapped) or /128 record of the given address bytes.
cidr_addr* cidr_addr_from_ipv4(const uint8_t* bytes4);
cidr_addr* cidr_addr_from_ipv6(const uint8_t* bytes16);

// The address bytes into `buf` (returned), or into a new malloc'd buffer
// when `buf` is nullptr. IPv4 records convert to IPv6 in their mapped form.
uint8_t* cidr_addr_to_ipv4(const cidr_addr* addr, uint8_t* buf4);
uint8_t* cidr_addr_to_ipv6(const cidr_addr* addr, uint8_t* buf16);

int cidr_addr_family(const cidr_addr* addr);  // 1 or 2; -1 (EFAULT)
// Leading one bits of the mask (over bytes 12-15 for IPv4, 0-15 for IPv6);
// -1 with EINVAL for a mask with a hole, EFAULT, ENOENT.
int cidr_addr_prefix_length(const cidr_addr* addr);

// New malloc'd copies of the 16 address or mask bytes.
uint8_t* cidr_addr_copy_address(const cidr_addr* addr);
uint8_t* cidr_addr_copy_mask(const cidr_addr* addr);

// 0 when `candidate` lies inside `block`. -1 otherwise: errno 0 when it is
// simply not inside (including a candidate block wider than `block`), EFAULT,
// EPROTO or EINVAL for errors. There is no containment across families.
int cidr_addr_contains(const cidr_addr* block, const cidr_addr* candidate);

// 0 when both records have the same family, address and mask over that
// family's bytes; -1 otherwise. Does not touch errno.
int cidr_addr_equal(const cidr_addr* a, const cidr_addr* b);

// Owning handle for C++ callers.
struct cidr_addr_deleter {
    void operator()(cidr_addr* addr) const { cidr_addr_free(addr); }
};
using cidr_addr_ptr = std::unique_ptr<cidr_addr, cidr_addr_deleter>;
