#include "qv_netlink.h"

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kMaxDumpMessages = 100000;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::atomic<uint32_t> gSequence{1};

// Walks the attributes of `p`, never reading past `len` bytes.
template <class Fn>
void forEachAttribute(const uint8_t* p, size_t len, Fn&& fn) {
    while (len >= sizeof(rtattr)) {
        rtattr a;
        std::memcpy(&a, p, sizeof a);
        if (a.rta_len < sizeof(rtattr) || a.rta_len > len) return;
        fn(a.rta_type, p + RTA_LENGTH(0), size_t(a.rta_len - RTA_LENGTH(0)));
        const size_t step = RTA_ALIGN(a.rta_len);
        if (step >= len) return;
        p += step;
        len -= step;
    }
}

std::string attributeText(const uint8_t* p, size_t len) {
    return std::string(reinterpret_cast<const char*>(p),
                       strnlen(reinterpret_cast<const char*>(p), len));
}

}  // namespace

std::optional<QVNetlinkLink> qv_netlink_parse_link(std::span<const uint8_t> msg) {
    nlmsghdr h;
    if (msg.size() < NLMSG_HDRLEN + sizeof(ifinfomsg)) return std::nullopt;
    std::memcpy(&h, msg.data(), sizeof h);
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len > msg.size()) return std::nullopt;
    ifinfomsg info;
    std::memcpy(&info, msg.data() + NLMSG_HDRLEN, sizeof info);
    QVNetlinkLink link;
    link.index = uint32_t(info.ifi_index);
    link.flags = info.ifi_flags;
    const size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
    if (offset > h.nlmsg_len) return link;
    forEachAttribute(msg.data() + offset, h.nlmsg_len - offset,
                     [&](uint16_t type, const uint8_t* p, size_t len) {
                         if (type == IFLA_IFNAME) {
                             link.name = attributeText(p, len);
                         } else if (type == IFLA_MTU && len >= 4) {
                             std::memcpy(&link.mtu, p, 4);
                         } else if (type == IFLA_LINKINFO) {
                             forEachAttribute(p, len, [&](uint16_t t, const uint8_t* v, size_t n) {
                                 if (t == IFLA_INFO_KIND) link.kind = attributeText(v, n);
                             });
                         }
                     });
    if (link.name.empty()) return std::nullopt;
    return link;
}

QVNetlinkWalk qv_netlink_walk(std::span<const uint8_t> datagram, uint32_t seq, size_t& delivered,
                              const std::function<void(std::span<const uint8_t>)>& each) {
    size_t left = datagram.size();
    const uint8_t* p = datagram.data();
    while (left >= NLMSG_HDRLEN) {
        nlmsghdr h;
        std::memcpy(&h, p, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > left) {
            errno = EPROTO;
            return QVNetlinkWalk::Failed;
        }
        if (h.nlmsg_seq == seq) {
            if (h.nlmsg_type == NLMSG_DONE) return QVNetlinkWalk::Done;
            if (h.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr err{};
                if (h.nlmsg_len >= NLMSG_HDRLEN + sizeof err)
                    std::memcpy(&err, p + NLMSG_HDRLEN, sizeof err);
                // INT_MIN has no positive counterpart: a reply claiming it
                // is malformed, not an error number.
                errno = err.error < 0 && err.error != INT_MIN ? -err.error : EPROTO;
                return QVNetlinkWalk::Failed;
            }
            if (++delivered > kMaxDumpMessages) {
                errno = E2BIG;
                return QVNetlinkWalk::Failed;
            }
            each(std::span<const uint8_t>(p, h.nlmsg_len));
        }
        const size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return QVNetlinkWalk::More;
}

bool qv_netlink_dump(uint16_t type, uint8_t family,
                     const std::function<void(std::span<const uint8_t>)>& each) {
    Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return false;
    timeval timeout{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // The request's body is the family header of its message type (ifinfomsg
    // for links, rtmsg for routes), zero but for the family in its first byte.
    struct {
        nlmsghdr h;
        uint8_t body[std::max(sizeof(ifinfomsg), sizeof(rtmsg))];
    } req{};
    const uint32_t seq = gSequence.fetch_add(1);
    req.h.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg));
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    req.body[0] = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
        return false;

    std::vector<uint8_t> buf(kBufferSize);
    size_t delivered = 0;
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buf.data(), buf.size()};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t n = recvmsg(fd.get(), &mh, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (mh.msg_flags & MSG_TRUNC) {
            errno = EMSGSIZE;
            return false;
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump

        switch (qv_netlink_walk(std::span<const uint8_t>(buf.data(), size_t(n)), seq, delivered,
                                each)) {
            case QVNetlinkWalk::Done:
                return true;
            case QVNetlinkWalk::Failed:
                return false;
            case QVNetlinkWalk::More:
                break;
        }
    }
}

std::optional<std::vector<QVNetlinkLink>> qv_netlink_links() {
    std::vector<QVNetlinkLink> links;
    if (!qv_netlink_dump(RTM_GETLINK, AF_UNSPEC, [&](std::span<const uint8_t> one) {
            if (auto link = qv_netlink_parse_link(one)) links.push_back(std::move(*link));
        }))
        return std::nullopt;
    return links;
}

std::optional<std::vector<QVNetlinkRoute>> qv_netlink_routes(int family) {
    std::vector<QVNetlinkRoute> routes;
    if (!qv_netlink_dump(RTM_GETROUTE, static_cast<uint8_t>(family),
                         [&](std::span<const uint8_t> one) {
                             if (auto route = qv_netlink_parse_route(one))
                                 routes.push_back(std::move(*route));
                         }))
        return std::nullopt;
    return routes;
}

// ---- Change events -------------------------------------------------------------------------

namespace {

struct Watcher {
    std::mutex mutex;
    int fd = -1;
    bool threadStarted = false;
    QVNetlinkWatcher::Token nextToken = 1;
    std::map<QVNetlinkWatcher::Token,
             std::pair<qv::dispatch::QueuePtr, std::shared_ptr<std::function<void()>>>>
        observers;
};

Watcher& watcher() {
    static auto* w = new Watcher();  // lives as long as its thread: the process
    return *w;
}

int openEventSocket() {
    Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (fd.get() < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
    return fd.release();
}

void notifyObservers() {
    auto& w = watcher();
    std::lock_guard lock(w.mutex);
    for (auto& [token, observer] : w.observers) {
        auto block = observer.second;
        observer.first->async([block] { (*block)(); });
    }
}

// Reads event bursts for the life of the process. A burst (everything
// readable now, an overrun included) is one notification.
void watchLoop(int fd) {
    std::vector<uint8_t> buf(kBufferSize);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bool any = false;
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n > 0 || (n < 0 && errno == ENOBUFS)) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (any) notifyObservers();
    }
}

}  // namespace

QVNetlinkWatcher::Token QVNetlinkWatcher::addObserver(qv::dispatch::QueuePtr queue,
                                                      std::function<void()> block) {
    if (!queue || !block) return 0;
    auto& w = watcher();
    std::lock_guard lock(w.mutex);
    if (!w.threadStarted) {
        w.fd = openEventSocket();
        if (w.fd < 0) return 0;
        w.threadStarted = true;
        std::thread(watchLoop, w.fd).detach();
    }
    const Token token = w.nextToken++;
    w.observers.emplace(token,
                        std::make_pair(std::move(queue),
                                       std::make_shared<std::function<void()>>(std::move(block))));
    return token;
}

void QVNetlinkWatcher::removeObserver(Token token) {
    auto& w = watcher();
    std::lock_guard lock(w.mutex);
    w.observers.erase(token);
}

// ---- Path monitor ----------------------------------------------------------------------------

std::shared_ptr<QVNetworkPathMonitor> QVNetworkPathMonitor::create(qv::dispatch::QueuePtr queue,
                                                                   std::function<void()> update) {
    if (!queue || !update) return nullptr;
    auto monitor = std::shared_ptr<QVNetworkPathMonitor>(new QVNetworkPathMonitor());
    monitor->queue_ = std::move(queue);
    monitor->update_ = std::move(update);
    return monitor;
}

QVNetworkPathMonitor::~QVNetworkPathMonitor() { cancel(); }

void QVNetworkPathMonitor::start() {
    if (cancelled_->load()) return;
    std::weak_ptr<QVNetworkPathMonitor> weak = weak_from_this();
    auto cancelled = cancelled_;
    auto deliverIfLive = [weak, cancelled] {
        if (cancelled->load()) return;
        if (auto self = weak.lock()) self->deliver();
    };
    token_ = QVNetlinkWatcher::addObserver(queue_, deliverIfLive);
    queue_->async(deliverIfLive);
}

void QVNetworkPathMonitor::cancel() {
    cancelled_->store(true);
    if (auto token = token_.exchange(0)) QVNetlinkWatcher::removeObserver(token);
}

void QVNetworkPathMonitor::deliver() {
    if (!cancelled_->load()) update_();
}
