// The guard in front of the system resolver library in every test binary
// (see ResolverGuard.h). The functions here take the libc names, so the
// binary's own calls and those of the shared libraries it loads reach them
// first; the real functions are found behind them with dlsym(RTLD_NEXT),
// which under a sanitizer is its interceptor and then libc.

#include "ResolverGuard.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace veyra::test {
namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool fixture = false;
    std::map<std::string, std::vector<std::string>> hosts;
    std::set<std::string> held;
    size_t started = 0;
    size_t returned = 0;
    std::vector<std::string> refused;
};

// Never destroyed: resolver calls may come from threads still running while
// the binary exits.
State& state() {
    static auto* const s = new State();
    return *s;
}

template <typename F>
F real(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        fprintf(stderr, "resolver guard: no %s behind the guard\n", name);
        abort();
    }
    return reinterpret_cast<F>(symbol);
}

std::string normalized(const char* name) {
    std::string s(name);
    if (!s.empty() && s.back() == '.') s.pop_back();
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool numeric(const char* name) {
    std::string s(name);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    if (auto percent = s.find('%'); percent != std::string::npos) s.resize(percent);
    in_addr v4;
    in6_addr v6;
    // inet_aton takes the short forms ("127.1") getaddrinfo takes as numeric.
    return inet_aton(s.c_str(), &v4) != 0 || inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

// A name the library refuses before anything is sent (too long, a label too
// long or empty) is the library's to refuse, not the guard's.
bool sendable(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        const size_t label = dot - start;
        if (label == 0 || label > 63) return false;
        start = dot + 1;
    }
    return true;
}

// Whether the test program is between its start and its end: outside,
// gtest cannot take a failure (its singleton may be gone at exit).
std::atomic<bool>& programRunning() {
    static std::atomic<bool> running{false};
    return running;
}

class ProgramTracker : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest&) override { programRunning() = true; }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { programRunning() = false; }
};

[[maybe_unused]] const bool kTrackerInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProgramTracker());
    return true;
}();

// Fails the test running now (or, between tests, the whole run); work a test
// left behind that asks after the program's end ends the process with an
// error instead.
void fail(const std::string& message) {
    if (!programRunning()) {
        fprintf(stderr, "resolver guard: %s (outside any test)\n", message.c_str());
        fflush(stderr);
        _exit(3);
    }
    ADD_FAILURE() << message;
}

// Records the name and fails the test.
void refuse(const char* function, const std::string& name) {
    {
        std::lock_guard lock(state().mutex);
        state().refused.push_back(name);
    }
    fail(std::string("the test asked the system resolver (") + function + ") for \"" + name +
         "\"; use an IP literal or a loopback DNS server");
}

bool resRefuses(const char* function, const char* name) {
    if (!name) return false;
    const std::string n = normalized(name);
    if (!sendable(n)) return false;
    refuse(function, n);
    return true;
}

enum class Verdict { Real, Listed, Refused };

Verdict judge(const char* function, const char* name) {
    if (!name || numeric(name)) return Verdict::Real;
    const std::string n = normalized(name);
    if (!sendable(n)) return Verdict::Real;
    if (n == "localhost") return Verdict::Real;
    {
        std::lock_guard lock(state().mutex);
        if (state().fixture && state().hosts.count(n)) return Verdict::Listed;
    }
    refuse(function, n);
    return Verdict::Refused;
}

// The machine's name servers, as the resolver library reads them: a packet
// or connection to one of them on port 53 is a question to the machine's
// resolver, whoever composed it.
struct NameServers {
    std::vector<in_addr> v4;
    std::vector<in6_addr> v6;
};

const NameServers& nameServers() {
    static const NameServers* const servers = [] {
        auto* out = new NameServers();
        FILE* file = fopen("/etc/resolv.conf", "re");
        if (!file) return out;
        char line[512];
        while (fgets(line, sizeof line, file)) {
            char address[256];
            if (sscanf(line, " nameserver %255s", address) != 1) continue;
            if (char* percent = strchr(address, '%')) *percent = 0;
            in_addr a;
            in6_addr a6;
            if (inet_pton(AF_INET, address, &a) == 1) out->v4.push_back(a);
            else if (inet_pton(AF_INET6, address, &a6) == 1) out->v6.push_back(a6);
        }
        fclose(file);
        return out;
    }();
    return *servers;
}

// Fails the test when `to` is one of the machine's name servers on port 53.
bool toMachineNameServer(const sockaddr* to, socklen_t length) {
    if (!to) return false;
    in_addr v4{};
    if (to->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(to);
        if (ntohs(in->sin_port) != 53) return false;
        v4 = in->sin_addr;
    } else if (to->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(to);
        if (ntohs(in6->sin6_port) != 53) return false;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            for (const auto& server : nameServers().v6)
                if (memcmp(&server, &in6->sin6_addr, sizeof server) == 0) goto refused;
            return false;
        }
    } else {
        return false;
    }
    for (const auto& server : nameServers().v4)
        if (server.s_addr == v4.s_addr) goto refused;
    return false;
refused:
    char text[INET6_ADDRSTRLEN] = "?";
    if (to->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(to)->sin6_addr, text,
                  sizeof text);
    else
        inet_ntop(AF_INET, &v4, text, sizeof text);
    {
        std::lock_guard lock(state().mutex);
        state().refused.push_back(std::string("[") + text + "]:53");
    }
    fail(std::string("the test sent to the machine's name server ") + text +
         " (port 53); give the resolver a loopback DNS server");
    errno = ENETUNREACH;
    return true;
}

// For the entries that do not serve listed names: whether the real function
// may answer; a listed name is refused there like any other.
bool realOnly(const char* function, const char* name) {
    switch (judge(function, name)) {
    case Verdict::Real:
        return true;
    case Verdict::Listed:
        refuse(function, normalized(name));
        return false;
    case Verdict::Refused:
        break;
    }
    return false;
}

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

// A listed name is answered with its addresses, each read as a numeric host,
// so the answer has the library's own layout and freeaddrinfo frees it.
int answerListed(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    const std::string n = normalized(node);
    std::vector<std::string> addresses;
    {
        std::unique_lock lock(state().mutex);
        ++state().started;
        addresses = state().hosts[n];
        state().changed.wait(lock, [&] { return !state().held.count(n); });
    }
    static const auto next = real<GetAddrInfo>("getaddrinfo");
    addrinfo numericHints{};
    if (hints) numericHints = *hints;
    numericHints.ai_flags |= AI_NUMERICHOST;
    numericHints.ai_flags &= ~AI_CANONNAME;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const auto& address : addresses) {
        addrinfo* one = nullptr;
        if (next(address.c_str(), service, &numericHints, &one) != 0) continue;
        *tail = one;
        while (*tail) tail = &(*tail)->ai_next;
    }
    {
        std::lock_guard lock(state().mutex);
        ++state().returned;
    }
    state().changed.notify_all();
    if (!head) return EAI_NONAME;
    *res = head;
    return 0;
}

}  // namespace

ResolverHosts::ResolverHosts(std::initializer_list<Line> hosts) {
    std::lock_guard lock(state().mutex);
    if (state().fixture) {
        fprintf(stderr, "resolver guard: one ResolverHosts at a time\n");
        abort();
    }
    state().fixture = true;
    state().hosts.clear();
    for (const auto& [name, addresses] : hosts) state().hosts[normalized(name.c_str())] = addresses;
    state().held.clear();
    state().started = state().returned = 0;
}

ResolverHosts::~ResolverHosts() {
    {
        std::lock_guard lock(state().mutex);
        state().fixture = false;
        state().hosts.clear();
        state().held.clear();
    }
    state().changed.notify_all();
}

void ResolverHosts::hold(const std::string& name) {
    std::lock_guard lock(state().mutex);
    state().held.insert(normalized(name.c_str()));
}

void ResolverHosts::release() {
    {
        std::lock_guard lock(state().mutex);
        state().held.clear();
    }
    state().changed.notify_all();
}

size_t ResolverHosts::started() const {
    std::lock_guard lock(state().mutex);
    return state().started;
}

size_t ResolverHosts::returned() const {
    std::lock_guard lock(state().mutex);
    return state().returned;
}

std::vector<std::string> refusedResolverNames() {
    std::lock_guard lock(state().mutex);
    return state().refused;
}

}  // namespace veyra::test

using veyra::test::judge;
using veyra::test::real;
using veyra::test::Verdict;

extern "C" {

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
    static const auto next = real<veyra::test::GetAddrInfo>("getaddrinfo");
    if (node && hints && (hints->ai_flags & AI_NUMERICHOST)) return next(node, service, hints, res);
    switch (judge("getaddrinfo", node)) {
    case Verdict::Real:
        return next(node, service, hints, res);
    case Verdict::Listed:
        return veyra::test::answerListed(node, service, hints, res);
    case Verdict::Refused:
        break;
    }
    return EAI_NONAME;
}

int getaddrinfo_a(int mode, struct gaicb* list[], int count, struct sigevent* notification) {
    using Next = int (*)(int, gaicb**, int, sigevent*);
    static const auto next = real<Next>("getaddrinfo_a");
    bool refused = false;
    for (int i = 0; i < count; ++i) {
        if (!list[i] || !list[i]->ar_name) continue;
        if (list[i]->ar_request && (list[i]->ar_request->ai_flags & AI_NUMERICHOST)) continue;
        // Listed names are served through getaddrinfo only.
        if (!veyra::test::realOnly("getaddrinfo_a", list[i]->ar_name)) refused = true;
    }
    if (refused) {
        errno = EPERM;
        return EAI_SYSTEM;
    }
    return next(mode, list, count, notification);
}

struct hostent* gethostbyname(const char* name) {
    using Next = hostent* (*)(const char*);
    static const auto next = real<Next>("gethostbyname");
    if (veyra::test::realOnly("gethostbyname", name)) return next(name);
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

struct hostent* gethostbyname2(const char* name, int af) {
    using Next = hostent* (*)(const char*, int);
    static const auto next = real<Next>("gethostbyname2");
    if (veyra::test::realOnly("gethostbyname2", name)) return next(name, af);
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

int gethostbyname_r(const char* __restrict name, struct hostent* __restrict result_buf,
                    char* __restrict buf, size_t buflen, struct hostent** __restrict result,
                    int* __restrict h_errnop) {
    using Next = int (*)(const char*, hostent*, char*, size_t, hostent**, int*);
    static const auto next = real<Next>("gethostbyname_r");
    if (veyra::test::realOnly("gethostbyname_r", name))
        return next(name, result_buf, buf, buflen, result, h_errnop);
    *result = nullptr;
    *h_errnop = HOST_NOT_FOUND;
    return ENOENT;
}

int gethostbyname2_r(const char* __restrict name, int af, struct hostent* __restrict result_buf,
                     char* __restrict buf, size_t buflen, struct hostent** __restrict result,
                     int* __restrict h_errnop) {
    using Next = int (*)(const char*, int, hostent*, char*, size_t, hostent**, int*);
    static const auto next = real<Next>("gethostbyname2_r");
    if (veyra::test::realOnly("gethostbyname2_r", name))
        return next(name, af, result_buf, buf, buflen, result, h_errnop);
    *result = nullptr;
    *h_errnop = HOST_NOT_FOUND;
    return ENOENT;
}

int connect(int fd, const struct sockaddr* to, socklen_t length) {
    using Next = int (*)(int, const sockaddr*, socklen_t);
    static const auto next = real<Next>("connect");
    if (veyra::test::toMachineNameServer(to, length)) return -1;
    return next(fd, to, length);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
               socklen_t length) {
    using Next = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static const auto next = real<Next>("sendto");
    if (veyra::test::toMachineNameServer(to, length)) return -1;
    return next(fd, data, size, flags, to, length);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    using Next = ssize_t (*)(int, const msghdr*, int);
    static const auto next = real<Next>("sendmsg");
    if (message && veyra::test::toMachineNameServer(
                       static_cast<const sockaddr*>(message->msg_name), message->msg_namelen))
        return -1;
    return next(fd, message, flags);
}

int sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    using Next = int (*)(int, mmsghdr*, unsigned int, int);
    static const auto next = real<Next>("sendmmsg");
    for (unsigned int i = 0; messages && i < count; ++i)
        if (veyra::test::toMachineNameServer(
                static_cast<const sockaddr*>(messages[i].msg_hdr.msg_name),
                messages[i].msg_hdr.msg_namelen))
            return -1;
    return next(fd, messages, count, flags);
}

// The res_ family sends its question to the configured name servers even
// for "localhost" and address literals, so only a name it cannot send (and
// refuses itself) passes.
#define VEYRA_GUARD_RES(function, ...)                             \
    do {                                                           \
        if (veyra::test::resRefuses(#function, name))              \
            return (h_errno = HOST_NOT_FOUND, -1);                 \
        static const auto next = real<decltype(&::function)>(#function); \
        return next(__VA_ARGS__);                                  \
    } while (0)

int res_query(const char* name, int klass, int type, unsigned char* answer, int length) __THROW {
    VEYRA_GUARD_RES(res_query, name, klass, type, answer, length);
}

int res_search(const char* name, int klass, int type, unsigned char* answer, int length) __THROW {
    VEYRA_GUARD_RES(res_search, name, klass, type, answer, length);
}

int res_querydomain(const char* name, const char* domain, int klass, int type,
                    unsigned char* answer, int length) __THROW {
    VEYRA_GUARD_RES(res_querydomain, name, domain, klass, type, answer, length);
}

int res_nquery(res_state statp, const char* name, int klass, int type, unsigned char* answer,
               int length) __THROW {
    VEYRA_GUARD_RES(res_nquery, statp, name, klass, type, answer, length);
}

int res_nsearch(res_state statp, const char* name, int klass, int type, unsigned char* answer,
                int length) __THROW {
    VEYRA_GUARD_RES(res_nsearch, statp, name, klass, type, answer, length);
}

int res_nquerydomain(res_state statp, const char* name, const char* domain, int klass, int type,
                     unsigned char* answer, int length) __THROW {
    VEYRA_GUARD_RES(res_nquerydomain, statp, name, domain, klass, type, answer, length);
}

}  // extern "C"
