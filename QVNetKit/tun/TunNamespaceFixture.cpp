#include "TunNamespaceFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "QVICMPManager.h"
#include "QVTUNManager.h"

extern char** environ;

namespace tuntest {

namespace {

std::string ipProgram() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

// Runs `ip` with `args` from the calling thread, so in its namespace.
bool runIp(const std::string& ip, std::vector<std::string> args, std::string& error) {
    args.insert(args.begin(), ip);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, ip.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        error = "cannot run " + ip;
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    error = "ip";
    for (size_t i = 1; i < args.size(); ++i) error += " " + args[i];
    error += " failed";
    return false;
}

}  // namespace

TunNamespaceFixture::~TunNamespaceFixture() { stop(); }

std::string TunNamespaceFixture::start(QVTUNManager& manager) {
    if (::geteuid() != 0) return "needs root for a network namespace and a TUN device";
    const std::string ip = ipProgram();
    if (ip.empty()) return "no ip program (iproute2)";
    // ICMP the namespace's kernel sends into the device (router
    // solicitations, listener reports) would be re-sent from the ICMP
    // handler's sockets, made outside the namespace: it goes nowhere.
    QVICMPManager::sharedInstance().setSenderForTesting(
        [](const std::vector<uint8_t>&, const std::vector<uint8_t>&, bool) {});
    std::string error;
    // The namespace is made on a thread of its own, which then leaves: the
    // namespace lives on through its descriptor, the device and the sockets
    // made in it.
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            error = std::string("network namespaces unavailable: ") + std::strerror(errno);
            return;
        }
        namespaceFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (namespaceFd_ < 0) {
            error = std::string("cannot hold the namespace: ") + std::strerror(errno);
            return;
        }
        tunFd_ = openTunDevice(kDeviceName, error);
        if (tunFd_ < 0) return;
        const std::vector<std::vector<std::string>> steps = {
            {"link", "set", "lo", "up"},
            {"link", "set", kDeviceName, "mtu", "1500", "up"},
            {"addr", "add", std::string(kDeviceIPv4) + "/16", "dev", kDeviceName},
            {"-6", "addr", "add", std::string(kDeviceIPv6) + "/64", "dev", kDeviceName, "nodad"},
            {"route", "add", "default", "dev", kDeviceName},
            {"-6", "route", "add", "default", "dev", kDeviceName},
        };
        for (const auto& step : steps)
            if (!runIp(ip, step, error)) return;
    });
    maker.join();
    if (!error.empty()) {
        stop();
        return error;
    }
    pump_.start(tunFd_, manager);
    return {};
}

void TunNamespaceFixture::stop() {
    pump_.stop();
    if (tunFd_ >= 0) ::close(tunFd_);
    tunFd_ = -1;
    if (namespaceFd_ >= 0) ::close(namespaceFd_);
    namespaceFd_ = -1;
    // What the namespace sent is handled before the sockets may send again.
    QVTUNManager::icmpQueueForTesting()->sync([] {});
    QVICMPManager::sharedInstance().queryQueue()->sync([] {});
    QVICMPManager::sharedInstance().setSenderForTesting(nullptr);
}

bool TunNamespaceFixture::runInNamespace(const std::function<void()>& body) {
    bool entered = false;
    std::thread runner([&] {
        if (namespaceFd_ < 0 || ::setns(namespaceFd_, CLONE_NEWNET) != 0) return;
        entered = true;
        body();
    });
    runner.join();
    return entered;
}

int TunNamespaceFixture::socketInNamespace(int domain, int type, int protocol) {
    int fd = -1;
    int error = 0;
    if (!runInNamespace([&] {
            fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
            error = errno;
        })) {
        errno = ENOENT;
        return -1;
    }
    if (fd < 0) errno = error;
    return fd;
}

}  // namespace tuntest
