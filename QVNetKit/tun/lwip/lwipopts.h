/*
 * Build options of the engine's lwIP: the user-space TCP/IP stack behind the
 * TUN device (and later the WireGuard and Tailscale user-space sockets).
 *
 * One serial queue makes every lwIP call, so there is no OS layer (NO_SYS)
 * and only the raw callback API. That queue drives tcp_tmr() itself every
 * 250 ms; no other lwIP timer runs, which is why everything that needs one
 * (IP reassembly, ND, MLD, DHCP, ...) is off.
 */
#ifndef VEYRA_LWIPOPTS_H
#define VEYRA_LWIPOPTS_H

/* ---- system ---------------------------------------------------------- */
#define NO_SYS                          1
#define LWIP_TIMERS                     0
#define SYS_LIGHTWEIGHT_PROT            0
#define LWIP_NETCONN                    0
#define LWIP_SOCKET                     0
#define LWIP_NETIF_API                  0
#define LWIP_CALLBACK_API               1
#define LWIP_EVENT_API                  0

/* ---- memory -----------------------------------------------------------
 * Nothing is preallocated: the heap and every pool come from malloc(), so a
 * stack sized for thousands of connections costs memory only for the
 * connections and segments that exist. Static pools for the counts below
 * would reserve about 5 MB before the first connection (8448 PCBs of 336
 * bytes alone are 2.8 MB; the PBUF pool another 1.6 MB), plus a fixed heap
 * for the send buffers. With malloc the library's static data is about 2 KB,
 * lwip_init() allocates nothing, the TUN interface's two listeners take some
 * 600 bytes, and an idle accepted connection about 350 bytes. The pool
 * counts are therefore not limits (lwIP does not enforce them with
 * MEMP_MEM_MALLOC); the connection limit is the engine's (8192 accepted TUN
 * connections).
 */
#define MEM_LIBC_MALLOC                 1
#define MEMP_MEM_MALLOC                 1
#define MEM_ALIGNMENT                   8
#define MEM_STATS                       0
#define MEMP_STATS                      0
#define LWIP_STATS                      0

/* 8192 TUN connections plus room for the user-space sockets of tunnels. */
#define MEMP_NUM_TCP_PCB                8448
#define MEMP_NUM_TCP_PCB_LISTEN         16
#define MEMP_NUM_TCP_SEG                8192
#define MEMP_NUM_UDP_PCB                64
#define MEMP_NUM_PBUF                   1024
#define MEMP_NUM_REASSDATA              0
#define MEMP_NUM_FRAG_PBUF              0
#define PBUF_POOL_SIZE                  1024
#define PBUF_POOL_BUFSIZE               1600

/* ---- interfaces -------------------------------------------------------
 * TUN carries bare IP datagrams: no link layer, no ARP, no ND queueing.
 * Several interfaces exist at once (TUN, WireGuard, Tailscale).
 */
#define LWIP_SINGLE_NETIF               0
#define LWIP_ARP                        0
#define LWIP_ETHERNET                   0
#define LWIP_NETIF_STATUS_CALLBACK      0
#define LWIP_NETIF_LINK_CALLBACK        0
#define LWIP_NETIF_HOSTNAME             0
#define LWIP_NETIF_LOOPBACK             0
#define LWIP_HAVE_LOOPIF                0

/* ---- IPv4 / IPv6 ------------------------------------------------------ */
#define LWIP_IPV4                       1
#define LWIP_IPV6                       1
#define IP_FORWARD                      0
/* Reassembly needs a timer; fragments from TUN are handled before lwIP. */
#define IP_REASSEMBLY                   0
#define IP_FRAG                         0
#define LWIP_IPV6_REASS                 0
#define LWIP_IPV6_FRAG                  0
#define LWIP_IPV6_MLD                   0
#define LWIP_IPV6_AUTOCONFIG            0
#define LWIP_IPV6_DHCP6                 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT   0
#define LWIP_ND6_QUEUEING               0
#define LWIP_ND6_TCP_REACHABILITY_HINTS 0
#define LWIP_ICMP                       1
#define LWIP_ICMP6                      1
#define LWIP_BROADCAST_PING             0
#define LWIP_MULTICAST_PING             0
#define LWIP_RAW                        0
#define LWIP_DHCP                       0
#define LWIP_AUTOIP                     0
#define LWIP_IGMP                       0
#define LWIP_DNS                        0
/* Kept for the tunnels' user-space sockets; TUN hands UDP to lwIP never. */
#define LWIP_UDP                        1

/* ---- checksums --------------------------------------------------------
 * The kernel writes complete checksums into what it hands a TUN device (no
 * offload is negotiated), so incoming ones are checked like on a wire, and
 * lwIP fills in its own for what goes back.
 */
#define CHECKSUM_GEN_IP                 1
#define CHECKSUM_GEN_UDP                1
#define CHECKSUM_GEN_TCP                1
#define CHECKSUM_GEN_ICMP               1
#define CHECKSUM_GEN_ICMP6              1
#define CHECKSUM_CHECK_IP               1
#define CHECKSUM_CHECK_UDP              1
#define CHECKSUM_CHECK_TCP              1
#define CHECKSUM_CHECK_ICMP             1
#define CHECKSUM_CHECK_ICMP6            1
#define LWIP_CHECKSUM_ON_COPY           0

/* ---- TCP --------------------------------------------------------------
 * Each connection carries its own receive-window, send-buffer and option
 * limits (set per listener); the values here are the ceilings those limits
 * may reach: a 261120-byte window (65280 << 2) and a 256 KiB send buffer.
 */
#define LWIP_TCP                        1
#define TCP_MSS                         1460
#define LWIP_WND_SCALE                  1
#define TCP_RCV_SCALE                   2
#define TCP_WND                         65535
#define TCP_SND_BUF                     262144
/* Segments queued for sending: enough for a full send buffer of small writes. */
#define TCP_SND_QUEUELEN                ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
/* Only the netconn/altcp layers read the low-water mark, and lwIP wants it
 * below 64 KiB whatever the buffer size. */
#define TCP_SNDLOWAT                    (0xffff - 4 * (TCP_MSS) - 1)
#define TCP_QUEUE_OOSEQ                 1
#define LWIP_TCP_SACK_OUT               1
#define LWIP_TCP_MAX_SACK_NUM           4
#define LWIP_TCP_KEEPALIVE              1
#define LWIP_TCP_TIMESTAMPS             0
#define TCP_CALCULATE_EFF_SEND_MSS      1
/* Bounds half-open connections per listener. A handshake over TUN completes
 * within one round trip through the local kernel, so only a SYN flood ever
 * reaches this many at once. */
#define TCP_LISTEN_BACKLOG              1
#define TCP_DEFAULT_LISTEN_BACKLOG      255

/* ---- port functions (qv_lwip_port.c; LWIP_RAND is in arch/cc.h) ------- */
#define LWIP_HOOK_FILENAME              "qv_lwip_port.h"
#define LWIP_HOOK_TCP_ISN               qv_tcp_isn_hook

/* lwIP's htons()/htonl() macros would clash with the C library's in any
 * file that includes both; lwIP itself only calls lwip_htons() and friends. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

/* ---- debugging ---------------------------------------------------------
 * LWIP_DEBUG stays undefined: lwIP tests whether it is defined, not its
 * value, and with it every refused API call would print to stdout. */
#define LWIP_STATS_DISPLAY              0

#endif /* VEYRA_LWIPOPTS_H */
