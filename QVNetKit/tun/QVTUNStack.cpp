#include "QVTUNStack.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "QVLogManager.h"
#include "QVTUNManager.h"
#include "QVTimerManager.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace {

constexpr uint32_t kReportTicks = 120;
constexpr double kTimerInterval = 0.25;
constexpr uint32_t kListenerWindow = 65536;
constexpr uint32_t kListenerSendBuffer = 65536;
constexpr uint8_t kListenerOptionFlags = 0;
constexpr uint8_t kListenBacklog = 255;
constexpr uint16_t kMTU = 1500;
// The name every TUN listener binds to: the interface's name and number.
constexpr const char* kBoundName = "ho0";

bool gCoreInitialized = false;
bool gInterfaceInitialized = false;
// The interface stays in lwIP after a failed start-up; this keeps a later
// start-up from adding it a second time.
bool gInterfaceAdded = false;
struct netif gNetif;
struct tcp_pcb* gListen4 = nullptr;
struct tcp_pcb* gListen6 = nullptr;
std::shared_ptr<qv::dispatch::TimerSource> gTimer;
uint32_t gTicks = 0;

void fatal(const char* message) { QVLOG(QVLogSectionTUNServer, QVLogLevelFatal, "%s", message); }

std::vector<uint8_t> copyChain(struct pbuf* p) {
    std::vector<uint8_t> packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    return packet;
}

err_t output4(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    QVTUNManager::sendPacketFromStack(copyChain(p), QVTUNManager::kFamilyIPv4);
    return ERR_OK;
}

err_t output6(struct netif*, struct pbuf* p, const ip6_addr_t*) {
    QVTUNManager::sendPacketFromStack(copyChain(p), QVTUNManager::kFamilyIPv6);
    return ERR_OK;
}

err_t tunInput(struct pbuf* p, struct netif* inp) {
    if (p->tot_len == 0 || p->len == 0) {
        pbuf_free(p);
        return ERR_OK;
    }
    const uint8_t version = static_cast<const uint8_t*>(p->payload)[0] >> 4;
    if (version == 6) {
        // The feeder frees what is refused here.
        if (!QVTUNManager::sharedInstance().IPv6Enabled()) return ERR_CONN;
        return ip6_input(p, inp);
    }
    if (version == 4) return ip4_input(p, inp);
    pbuf_free(p);
    return ERR_OK;
}

err_t netifInit(struct netif* netif) {
    netif->name[0] = 'h';
    netif->name[1] = 'o';
    netif->output = output4;
    netif->output_ip6 = output6;
    netif->mtu = kMTU;
    return ERR_OK;
}

// Whether `pcb` is still one of lwIP's live connections. Compares addresses
// only, so a freed connection is never read.
bool stillActive(const struct tcp_pcb* pcb) {
    for (const struct tcp_pcb* p = tcp_active_pcbs; p; p = p->next)
        if (p == pcb) return true;
    return false;
}

err_t accept(struct tcp_pcb* pcb, err_t err, bool ipv6) {
    // lwIP had no memory for the connection.
    if (!pcb) return ERR_OK;
    auto& manager = QVTUNManager::sharedInstance();
    if (!manager.tryIncrementActivePCBCount()) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelWarning,
              ipv6 ? "PCB count limit reached (IPv6), rejecting new connection"
                   : "PCB count limit reached, rejecting new connection");
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    auto& lm = QVLogManager::sharedInstance();
    if (lm.checkLogSection(QVLogSectionTUNServer, QVLogLevelVerbose)) {
        char remote[IPADDR_STRLEN_MAX];
        char local[IPADDR_STRLEN_MAX];
        ipaddr_ntoa_r(&pcb->remote_ip, remote, sizeof remote);
        ipaddr_ntoa_r(&pcb->local_ip, local, sizeof local);
        lm.QVLogFrom(QVLogSectionTUNServer, QVLogLevelVerbose,
                     ipv6 ? "[ACCEPT] ipv6 err=%d pcb=%p remote=%s:%u local=%s:%u"
                          : "[ACCEPT] ipv4 err=%d pcb=%p remote=%s:%u local=%s:%u",
                     static_cast<int>(err), static_cast<void*>(pcb), remote,
                     static_cast<unsigned>(pcb->remote_port), local,
                     static_cast<unsigned>(pcb->local_port));
    }
    manager.createTCPSocket(pcb, nullptr);
    // The connection may be aborted while it is handed over (no socket could
    // be made for it, or its new owner reset it at once); lwIP must then hear
    // ERR_ABRT, or it goes on with a freed connection.
    return stillActive(pcb) ? ERR_OK : ERR_ABRT;
}

err_t accept4(void*, struct tcp_pcb* pcb, err_t err) { return accept(pcb, err, false); }
err_t accept6(void*, struct tcp_pcb* pcb, err_t err) { return accept(pcb, err, true); }

// One catch-all listener; false (logged) when a step fails.
bool startListener(bool ipv6, struct tcp_pcb** slot) {
    if (*slot) return true;
    struct tcp_pcb* pcb = tcp_new_ip_type(ipv6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) {
        fatal(ipv6 ? "Failed to create IPv6 TCP listener" : "Failed to create IPv4 TCP listener");
        return false;
    }
    if (tcp_bind_netif_by_name(pcb, kBoundName) != ERR_OK) {
        fatal(ipv6 ? "Failed to bind IPv6 TCP listener to netif"
                   : "Failed to bind IPv4 TCP listener to netif");
        tcp_close(pcb);
        return false;
    }
    tcp_bind_netif(pcb, &gNetif);
    if (tcp_set_rcv_wnd_max(pcb, kListenerWindow) != ERR_OK ||
        tcp_set_snd_buf_max(pcb, kListenerSendBuffer) != ERR_OK ||
        tcp_set_option_flags(pcb, kListenerOptionFlags) != ERR_OK) {
        fatal(ipv6 ? "Failed to configure IPv6 TCP listener buffer limits"
                   : "Failed to configure IPv4 TCP listener buffer limits");
        tcp_close(pcb);
        return false;
    }
    struct tcp_pcb* listener = tcp_listen_with_backlog(pcb, kListenBacklog);
    if (!listener) {
        fatal(ipv6 ? "Failed to listen on IPv6 TCP" : "Failed to listen on IPv4 TCP");
        tcp_close(pcb);
        return false;
    }
    tcp_accept(listener, ipv6 ? accept6 : accept4);
    *slot = listener;
    return true;
}

bool onTUN(const struct tcp_pcb* pcb) { return pcb->netif_idx == netif_get_index(&gNetif); }

void tick() {
    tcp_tmr();
    if (gTicks++ >= kReportTicks - 1) {
        gTicks = 0;
        qv::dispatch::Queue::global()->async(
            [] { QVTUNManager::sharedInstance().periodicReport(); });
    }
}

}  // namespace

namespace QVTUNStack {

void ensureCoreInitialized() {
    if (gCoreInitialized) return;
    lwip_init();
    // One timer drives the TCP timing of every lwIP user in the process.
    gTimer = qv_dispatch_timer_create(QVTUNManager::lwipQueue(), tick, kTimerInterval);
    gCoreInitialized = true;
}

bool coreInitialized() { return gCoreInitialized; }
bool interfaceInitialized() { return gInterfaceInitialized; }
bool ipv4ListenerPresent() { return gListen4 != nullptr; }
bool ipv6ListenerPresent() { return gListen6 != nullptr; }

void startLwip(bool ipv6) {
    ensureCoreInitialized();
    if (gInterfaceInitialized) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelWarning,
              "TUN lwIP netif is already initialized, skipping duplicate initialization");
        return;
    }
    if (!gInterfaceAdded) {
        ip4_addr_t address;
        ip4_addr_t netmask;
        ip4_addr_t gateway;
        IP4_ADDR(&address, 0, 0, 0, 0);
        IP4_ADDR(&netmask, 255, 254, 0, 0);
        IP4_ADDR(&gateway, 198, 18, 0, 1);
        gNetif = {};
        if (!netif_add(&gNetif, &address, &netmask, &gateway, nullptr, netifInit, tunInput)) {
            fatal("Failed to add netif");
            return;
        }
        gInterfaceAdded = true;
    }
    netif_set_up(&gNetif);
    netif_set_link_up(&gNetif);
    gNetif.accept_any_tcp = 1;
    netif_set_default(&gNetif);
    if (ipv6) {
        ip6_addr_t unspecified;
        ip6_addr_set_zero(&unspecified);
        netif_ip6_addr_set(&gNetif, 0, &unspecified);
        netif_ip6_addr_set_state(&gNetif, 0, IP6_ADDR_VALID);
    }
    if (!startListener(false, &gListen4)) return;
    if (ipv6 && !startListener(true, &gListen6)) return;
    gInterfaceInitialized = true;
    QVLOG(QVLogSectionTUNServer, QVLogLevelInfo, "TUN lwIP netif initialized successfully");
}

void teardown() {
    if (!gInterfaceInitialized) return;
    // Aborting unlinks the connection (and runs its error callback, which
    // may close others), so the walk starts over after each one.
    for (bool again = true; again;) {
        again = false;
        for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
            if (!onTUN(pcb)) continue;
            tcp_abort(pcb);
            again = true;
            break;
        }
    }
    for (struct tcp_pcb* pcb = tcp_tw_pcbs; pcb;) {
        struct tcp_pcb* next = pcb->next;
        if (onTUN(pcb)) {
            tcp_pcb_remove(&tcp_tw_pcbs, pcb);
            tcp_free(pcb);
        }
        pcb = next;
    }
    if (gListen6) {
        tcp_close(gListen6);
        gListen6 = nullptr;
    }
    if (gListen4) {
        tcp_close(gListen4);
        gListen4 = nullptr;
    }
    netif_set_down(&gNetif);
    netif_remove(&gNetif);
    gNetif = {};
    gInterfaceAdded = false;
    gInterfaceInitialized = false;
}

void inputPacket(const uint8_t* data, size_t length) {
    if (!gInterfaceInitialized || length == 0 || length > std::numeric_limits<u16_t>::max()) return;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_POOL);
    if (!p) return;
    if (pbuf_take(p, data, static_cast<u16_t>(length)) != ERR_OK)
        QVLOG(QVLogSectionTUN, QVLogLevelFatal, "BUFFER MEM ERROR");
    if (gNetif.input(p, &gNetif) != ERR_OK) pbuf_free(p);
}

ConnectionCounts connectionCounts() {
    ConnectionCounts counts;
    if (!gCoreInitialized) return counts;
    for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) ++counts.active;
    for (struct tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) ++counts.timeWait;
    for (struct tcp_pcb_listen* pcb = tcp_listen_pcbs.listen_pcbs; pcb; pcb = pcb->next)
        ++counts.listen;
    return counts;
}

void addConnectionLimitStats(std::map<std::string, int64_t>& stats) {
    int64_t rcvMin = 0, rcvMax = 0, sndMin = 0, sndMax = 0, scaled = 0, sack = 0;
    bool any = false;
    if (gCoreInitialized) {
        for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
            const auto rcv = static_cast<int64_t>(pcb->rcv_wnd_max);
            const auto snd = static_cast<int64_t>(pcb->snd_buf_max);
            rcvMin = any ? std::min(rcvMin, rcv) : rcv;
            rcvMax = any ? std::max(rcvMax, rcv) : rcv;
            sndMin = any ? std::min(sndMin, snd) : snd;
            sndMax = any ? std::max(sndMax, snd) : snd;
            any = true;
            if (pcb->flags & TF_WND_SCALE) ++scaled;
            if (pcb->flags & TF_SACK) ++sack;
        }
    }
    stats["tcpActiveRcvWndMaxMin"] = rcvMin;
    stats["tcpActiveRcvWndMaxMax"] = rcvMax;
    stats["tcpActiveSndBufMaxMin"] = sndMin;
    stats["tcpActiveSndBufMaxMax"] = sndMax;
    const auto* listener = reinterpret_cast<const struct tcp_pcb_listen*>(gListen4);
    stats["tcpListenerRcvWndMax"] = listener ? static_cast<int64_t>(listener->rcv_wnd_max) : 0;
    stats["tcpListenerSndBufMax"] = listener ? static_cast<int64_t>(listener->snd_buf_max) : 0;
    stats["tcpListenerOptionFlags"] = listener ? static_cast<int64_t>(listener->option_flags) : 0;
    stats["tcpActiveWindowScaleCount"] = scaled;
    stats["tcpActiveSACKCount"] = sack;
}

}  // namespace QVTUNStack
