#include "QVOwnEndpoints.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

using Address = QVOwnEndpoints::Address;

bool isWildcardText(std::string_view text) {
    return text.empty() || text == "*" || text == "0.0.0.0" || text == "::" || text == "[::]";
}

Address v4(uint32_t hostOrder) {
    Address a;
    a.family = AF_INET;
    const uint32_t net = htonl(hostOrder);
    std::memcpy(a.bytes.data(), &net, 4);
    return a;
}

Address v6(const in6_addr& value) {
    Address a;
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &value, 16);
    return a;
}

bool isUnspecified(const Address& a) {
    const size_t length = a.family == AF_INET ? 4 : 16;
    return std::all_of(a.bytes.begin(), a.bytes.begin() + length, [](uint8_t b) { return b == 0; });
}

bool isLoopback(const Address& a) {
    if (a.family == AF_INET) return a.bytes[0] == 127;
    in6_addr value;
    std::memcpy(&value, a.bytes.data(), 16);
    return IN6_IS_ADDR_LOOPBACK(&value);
}

// Whether the address is one of this machine's: only then may a socket bind
// to it.
bool isLocalAddress(const Address& a) {
    if (isLoopback(a)) return true;
    const int fd = ::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int result = -1;
    if (a.family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        std::memcpy(&address.sin_addr, a.bytes.data(), 4);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        std::memcpy(&address.sin6_addr, a.bytes.data(), 16);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::close(fd);
    return result == 0;
}

}  // namespace

std::optional<Address> QVOwnEndpoints::parse(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    text = text.substr(0, text.find('%'));
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string literal(text);
    in_addr address4{};
    if (inet_pton(AF_INET, literal.c_str(), &address4) == 1) return v4(ntohl(address4.s_addr));
    in6_addr address6{};
    if (inet_pton(AF_INET6, literal.c_str(), &address6) != 1) return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&address6)) {
        uint32_t net = 0;
        std::memcpy(&net, &address6.s6_addr[12], 4);
        return v4(ntohl(net));
    }
    return v6(address6);
}

uint64_t QVOwnEndpoints::add(std::string_view address, int64_t port) {
    if (port <= 0 || port > 65535) return 0;
    std::vector<Entry> added;
    if (isWildcardText(address)) {
        added.push_back({0, true, {}, port});
    } else if (address == "localhost" || address == "loopback") {
        added.push_back({0, false, v4(INADDR_LOOPBACK), port});
        added.push_back({0, false, v6(in6addr_loopback), port});
    } else if (auto parsed = parse(address)) {
        added.push_back({0, isUnspecified(*parsed), *parsed, port});
    } else {
        return 0;
    }
    std::lock_guard lock(lock_);
    const uint64_t handle = nextHandle_++;
    for (auto& entry : added) {
        entry.handle = handle;
        entries_.push_back(entry);
    }
    return handle;
}

void QVOwnEndpoints::remove(uint64_t handle) {
    if (handle == 0) return;
    std::lock_guard lock(lock_);
    std::erase_if(entries_, [handle](const Entry& entry) { return entry.handle == handle; });
}

bool QVOwnEndpoints::empty() const {
    std::lock_guard lock(lock_);
    return entries_.empty();
}

bool QVOwnEndpoints::contains(std::string_view address, int64_t port) const {
    auto destination = parse(address);
    if (!destination) return false;
    // A connection to the unspecified address reaches the loopback address
    // of its family.
    if (isUnspecified(*destination)) {
        *destination = destination->family == AF_INET ? v4(INADDR_LOOPBACK) : v6(in6addr_loopback);
    }
    bool wildcardOnPort = false;
    {
        std::lock_guard lock(lock_);
        for (const auto& entry : entries_) {
            if (entry.port != port) continue;
            if (entry.wildcard) {
                wildcardOnPort = true;
            } else if (entry.address == *destination) {
                return true;
            }
        }
    }
    // Outside the lock: the local-address test makes a socket.
    return wildcardOnPort && isLocalAddress(*destination);
}
