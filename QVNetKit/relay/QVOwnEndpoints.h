#pragma once
// The addresses and ports the program's own proxy listeners accept on. A
// DIRECT connection to one of them comes straight back into the program,
// which would relay it again, hop after hop, until the client gave up or
// the connection limits reclaimed other users' connections. The listeners
// fill the set; the relay reads it before it dials DIRECT and never has to
// ask the listener layer itself.
//
// Every operation is safe from any thread.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVOwnEndpoints {
public:
    // A listener on `address` and `port`: "0.0.0.0", "::", "*" or "" for
    // every local address of both families, "localhost" for both loopback
    // addresses, else an address literal. Answers the handle `remove` takes,
    // or 0 when the address is none of these.
    uint64_t add(std::string_view address, int64_t port);
    void remove(uint64_t handle);
    // Whether a connection to the address literal `address` and `port`
    // would reach one of the listeners. A name is never one: the caller
    // asks with the address it is about to dial.
    bool contains(std::string_view address, int64_t port) const;
    bool empty() const;

    // The address literal as family and bytes; IPv4-mapped IPv6 becomes
    // IPv4, brackets and a zone are dropped.
    struct Address {
        int family = 0;
        std::array<uint8_t, 16> bytes{};
        bool operator==(const Address&) const = default;
    };
    static std::optional<Address> parse(std::string_view text);

private:
    struct Entry {
        uint64_t handle;
        bool wildcard;
        Address address;
        int64_t port;
    };
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    uint64_t nextHandle_ = 1;
};
