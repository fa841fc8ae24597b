#pragma once
// Test-only: the raw socket families, so one behaviour table runs once per
// family. Each row holds how to make a socket of the family and what that
// family does differently by design. Also the re-run of a test inside a
// private network namespace.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "GCDStreamSocket.h"
#include "QVGCDTCPSocket.h"
#include "QVGCDUDPSocket.h"
#include "QVNETCPSocket.h"
#include "QVNWTCPSocket.h"
#include "QVNWUDPSocket.h"
#include "SocketTestPeers.h"

namespace sockettest {

struct TCPFamily {
    const char* name;
    std::function<std::shared_ptr<QVTCPSocketProtocol>()> make;
    // A delimiter read past its limit ends the connection with the
    // read-limit error (dispatch-based) or closes it without one.
    bool delimiterLimitIsAnError;
    // The peer's close is reported with this error code ("Socket closed by
    // remote peer"), or without an error.
    std::optional<int64_t> peerCloseCode;
    // An exact-length read cut short by the peer's close still gets the
    // bytes that came, as a shorter block, before the close.
    bool deliversShortBlockAtEnd;
};

// The tunnel provider the tunnel-provider families take their connections
// from, for the whole test run.
inline std::shared_ptr<QVNETunnelProvider> testTunnelProvider() {
    static auto* provider =
        new std::shared_ptr<QVNETunnelProvider>(std::make_shared<QVNETunnelProvider>());
    return *provider;
}

inline const TCPFamily kTCPFamilies[] = {
    {"Dispatch", [] { return QVGCDTCPSocket::create(); }, true, GCDStreamSocketClosedError, false},
    {"NetworkFramework", [] { return QVNWTCPSocket::create(); }, false, std::nullopt, true},
    {"TunnelProvider", [] { return QVNETCPSocket::initWithTunnelProvider(testTunnelProvider()); },
     false, std::nullopt, true},
};

inline void PrintTo(const TCPFamily& family, std::ostream* os) { *os << family.name; }

inline std::string tcpFamilyName(const ::testing::TestParamInfo<TCPFamily>& info) {
    return info.param.name;
}

struct UDPFamily {
    const char* name;
    std::function<std::shared_ptr<QVUDPSocketProtocol>(std::weak_ptr<QVUDPSocketDelegate>,
                                                       qv::dispatch::QueuePtr)>
        make;
    // The socket reports the local port it bound (dispatch-based), or "" and
    // -1 (network-framework: the platform connection does not tell).
    bool reportsLocalPort;
    // Datagrams carry their sender's own address (dispatch-based), or the
    // connected host and port (network-framework).
    bool reportsSenderAddress;
    // A name is resolved for each datagram, and one that cannot be is
    // reported as not sent with an error (dispatch-based); or the connection
    // resolves it once and fails, reported as one close without an error.
    bool resolvesPerDatagram;
    // Under TUN without a physical egress `connectToHost` answers NO
    // (dispatch-based); or it starts and the connection's failure is
    // reported as one close.
    bool refusesWithoutEgress;
    // A datagram whose deadline passes while it waits is reported as not
    // sent (network-framework); the dispatch-based socket times the send
    // operation itself, so a 0-second time-out still sends at once.
    bool deadlineCoversTheWait;
};

inline const UDPFamily kUDPFamilies[] = {
    {"Dispatch",
     [](std::weak_ptr<QVUDPSocketDelegate> d, qv::dispatch::QueuePtr q) {
         return std::shared_ptr<QVUDPSocketProtocol>(QVGCDUDPSocket::create(d, q));
     },
     true, true, true, true, false},
    {"NetworkFramework",
     [](std::weak_ptr<QVUDPSocketDelegate> d, qv::dispatch::QueuePtr q) {
         return std::shared_ptr<QVUDPSocketProtocol>(QVNWUDPSocket::create(d, q));
     },
     false, false, false, false, true},
    {"TunnelProvider",
     [](std::weak_ptr<QVUDPSocketDelegate> d, qv::dispatch::QueuePtr q) {
         return std::shared_ptr<QVUDPSocketProtocol>(
             QVNEUDPSocket::initWithTunnelProvider(testTunnelProvider(), d, q));
     },
     false, false, false, false, true},
};

inline void PrintTo(const UDPFamily& family, std::ostream* os) { *os << family.name; }

inline std::string udpFamilyName(const ::testing::TestParamInfo<UDPFamily>& info) {
    return info.param.name;
}

// Runs the current test again in a child process inside a private network
// namespace of its own, with `childFlag` set in its environment (the test
// checks it to know it runs there). Answers the child's exit status and
// output, or nothing when no namespace can be made (not root, no unshare).
inline std::optional<std::pair<int, std::string>> rerunCurrentTestInNetworkNamespace(
    const char* childFlag) {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (geteuid() != 0 || n <= 0 || runProgram({"unshare", "--net", "true"}) != 0)
        return std::nullopt;
    TempDir dir;
    std::string log = dir.file("child.log");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    int rc = runProgram(
        {"unshare", "--net", "env", std::string(childFlag) + "=1", std::string(self), filter}, log);
    return std::make_pair(rc, readFile(log));
}

// Inside a private network namespace: brings its loopback interface up.
inline bool bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace sockettest
