#pragma once
// Every test binary carries a guard in front of the system resolver library
// (getaddrinfo, getaddrinfo_a, gethostbyname*, res_*): the machine's resolver
// is off this machine, so a test that asks it for a name fails, naming it.
// Numeric addresses and "localhost" are answered as usual. A packet or
// connection to one of the machine's name servers (/etc/resolv.conf) on
// port 53 fails the test the same way, whatever composed it.
//
// A test that means to exercise the system resolver path lists the names it
// may ask, each with its addresses, like lines of a hosts file; the guard
// answers those itself for as long as the fixture lives.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace veyra::test {

class ResolverHosts {
public:
    // name -> addresses (IPv4 or IPv6 literals), in answer order.
    using Line = std::pair<const std::string, std::vector<std::string>>;
    explicit ResolverHosts(std::initializer_list<Line> hosts);
    ~ResolverHosts();
    ResolverHosts(const ResolverHosts&) = delete;
    ResolverHosts& operator=(const ResolverHosts&) = delete;

    // Lookups of `name` wait until release() (or the fixture's end), like a
    // resolver that does not answer in time.
    void hold(const std::string& name);
    void release();
    // Lookups of listed names that have started / returned so far.
    size_t started() const;
    size_t returned() const;
};

// Names asked of the system resolver that the guard refused, in order.
std::vector<std::string> refusedResolverNames();

}  // namespace veyra::test
