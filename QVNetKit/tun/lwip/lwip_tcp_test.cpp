// The engine's lwIP driven in-process on one thread: a TUN-like interface
// whose output is captured, catch-all listeners, and hand-built IPv4/IPv6
// segments fed to it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip_test_packets.h"
#include "qv_lwip_port.h"

namespace {

using namespace qv_lwip_test;

std::vector<std::vector<uint8_t>> g_out;
struct netif g_ho;

void capture(struct pbuf* p) {
  std::vector<uint8_t> bytes(p->tot_len);
  pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
  g_out.push_back(std::move(bytes));
}
err_t output4(struct netif*, struct pbuf* p, const ip4_addr_t*) {
  capture(p);
  return ERR_OK;
}
err_t output6(struct netif*, struct pbuf* p, const ip6_addr_t*) {
  capture(p);
  return ERR_OK;
}
err_t hoInit(struct netif* n) {
  n->name[0] = 'h';
  n->name[1] = 'o';
  n->output = output4;
  n->output_ip6 = output6;
  n->mtu = 1500;
  return ERR_OK;
}

// The interface of the TUN stack: no IPv4 address of its own, IPv6 slot 0
// unspecified, default interface. Added once per process, so it is "ho0".
class LwipEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    lwip_init();
    ip4_addr_t ip, mask, gw;
    IP4_ADDR(&ip, 0, 0, 0, 0);
    IP4_ADDR(&mask, 255, 254, 0, 0);
    IP4_ADDR(&gw, 198, 18, 0, 1);
    ASSERT_NE(netif_add(&g_ho, &ip, &mask, &gw, nullptr, hoInit, ip_input), nullptr);
    netif_set_up(&g_ho);
    netif_set_link_up(&g_ho);
    netif_set_default(&g_ho);
    netif_ip6_addr_set(&g_ho, 0, IP6_ADDR_ANY6);
    netif_ip6_addr_set_state(&g_ho, 0, IP6_ADDR_VALID);
  }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new LwipEnvironment);

struct Accepted {
  struct tcp_pcb* pcb = nullptr;
  err_t err = ERR_OK;
};

struct AcceptLog {
  std::vector<Accepted> accepted;
  size_t received = 0;  // bytes handed to the application, never tcp_recved()
};

// Data is taken but not consumed, so the receive window closes until the
// test calls tcp_recved().
err_t holdRecv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
  if (p != nullptr) {
    static_cast<AcceptLog*>(arg)->received += p->tot_len;
    pbuf_free(p);
  }
  return ERR_OK;
}

err_t onAccept(void* arg, struct tcp_pcb* pcb, err_t err) {
  static_cast<AcceptLog*>(arg)->accepted.push_back({pcb, err});
  if (pcb != nullptr) tcp_recv(pcb, holdRecv);
  return ERR_OK;
}

// lwIP's spelling of the address, in the C library's (lower-case) spelling.
std::string localText(const struct tcp_pcb* pcb) {
  char buf[IPADDR_STRLEN_MAX];
  const int version = IP_IS_V6_VAL(pcb->local_ip) ? 6 : 4;
  return addrText(version, addr(ipaddr_ntoa_r(&pcb->local_ip, buf, sizeof buf)));
}

// How often pcb is on the list; -1 when the list runs in a circle (a pcb
// registered twice points at itself).
int countOn(struct tcp_pcb* list, const void* pcb) {
  int n = 0, steps = 0;
  for (struct tcp_pcb* p = list; p != nullptr; p = p->next) {
    if (++steps > 10000) return -1;
    n += (p == pcb);
  }
  return n;
}

void feed(const std::vector<uint8_t>& pkt) {
  struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(pkt.size()), PBUF_RAM);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(pbuf_take(p, pkt.data(), uint16_t(pkt.size())), ERR_OK);
  if (g_ho.input(p, &g_ho) != ERR_OK) pbuf_free(p);
}

struct Flow {
  int version;
  std::string client, dest;
  uint16_t clientPort, destPort;
};

const Flow kV4{4, "198.18.0.1", "203.0.113.5", 50000, 443};
const Flow kV6{6, "fd00::1", "2001:db8::7", 50001, 8443};

Segment segment(const Flow& f, uint8_t flags, uint32_t seq, uint32_t ack) {
  Segment s;
  s.version = f.version;
  s.src = addr(f.client);
  s.dst = addr(f.dest);
  s.sport = f.clientPort;
  s.dport = f.destPort;
  s.flags = flags;
  s.seq = seq;
  s.ack = ack;
  return s;
}

class LwipTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_out.clear();
    g_ho.accept_any_tcp = 1;
  }

  // lwIP's state is global: every connection a test made goes away with it.
  void TearDown() override {
    while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
    while (tcp_listen_pcbs.pcbs != nullptr) tcp_close(tcp_listen_pcbs.pcbs);
    while (tcp_bound_pcbs != nullptr) tcp_close(tcp_bound_pcbs);
    g_out.clear();
  }

  // A catch-all listener the way the TUN stack makes one.
  struct tcp_pcb* catchAll(u8_t type, u8_t optionFlags, u32_t rcvWndMax, u32_t sndBufMax,
                           AcceptLog* log, const char* name = "ho0", bool bindNetif = true) {
    struct tcp_pcb* pcb = tcp_new_ip_type(type);
    EXPECT_NE(pcb, nullptr);
    EXPECT_EQ(tcp_bind_netif_by_name(pcb, name), ERR_OK);
    if (bindNetif) tcp_bind_netif(pcb, &g_ho);
    EXPECT_EQ(tcp_set_rcv_wnd_max(pcb, rcvWndMax), ERR_OK);
    EXPECT_EQ(tcp_set_snd_buf_max(pcb, sndBufMax), ERR_OK);
    EXPECT_EQ(tcp_set_option_flags(pcb, optionFlags), ERR_OK);
    err_t err = ERR_OK;
    struct tcp_pcb* l = tcp_listen_with_backlog_and_err(pcb, 255, &err);
    EXPECT_EQ(err, ERR_OK);
    tcp_arg(l, log);
    tcp_accept(l, onAccept);
    return l;
  }

  // Sends the client's SYN; returns the one segment lwIP answered with.
  std::optional<Parsed> sendSyn(const Flow& f, uint32_t clientIsn, std::vector<uint8_t> options) {
    g_out.clear();
    Segment syn = segment(f, kSyn, clientIsn, 0);
    syn.options = std::move(options);
    feed(build(syn));
    if (g_out.size() != 1) {
      ADD_FAILURE() << "lwIP answered the SYN with " << g_out.size() << " segments";
      return std::nullopt;
    }
    auto answer = parse(g_out[0]);
    EXPECT_TRUE(answer.has_value()) << "malformed answer or bad checksum";
    return answer;
  }

  // SYN, SYN-ACK, ACK; returns the accepted connection's server ISN.
  uint32_t handshake(const Flow& f, uint32_t clientIsn, std::vector<uint8_t> options = synOptions(false, false)) {
    auto synAck = sendSyn(f, clientIsn, std::move(options));
    if (!synAck) return 0;
    EXPECT_EQ(synAck->seg.flags, kSyn | kAck);
    feed(build(segment(f, kAck, clientIsn + 1, synAck->seg.seq + 1)));
    return synAck->seg.seq;
  }
};

// ---- catch-all listeners ----------------------------------------------------

struct OptionCase {
  u8_t optionFlags;
  bool offerScale, offerSack;
  uint8_t peerShift;
  bool expectScale, expectSack;
};

class SynAckOptions : public LwipTcpTest,
                      public ::testing::WithParamInterface<std::tuple<int, OptionCase>> {};

TEST_P(SynAckOptions, CatchAllAcceptsAnyDestinationAndAnswersWithTheAllowedOptions) {
  const auto [version, c] = GetParam();
  const Flow f = version == 4 ? kV4 : kV6;
  AcceptLog log;
  catchAll(version == 4 ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6, c.optionFlags, 261120, 65536, &log);

  ip_addr_t local, remote;
  ASSERT_TRUE(ipaddr_aton(f.dest.c_str(), &local));
  ASSERT_TRUE(ipaddr_aton(f.client.c_str(), &remote));
  const uint32_t isnBefore = qv_tcp_isn_hook(&local, f.destPort, &remote, f.clientPort);

  auto synAck = sendSyn(f, 1000, synOptions(c.offerScale, c.offerSack, c.peerShift));
  ASSERT_TRUE(synAck);
  const uint32_t isnAfter = qv_tcp_isn_hook(&local, f.destPort, &remote, f.clientPort);
  const Segment& s = synAck->seg;
  EXPECT_EQ(s.flags, kSyn | kAck);
  EXPECT_EQ(addrText(s.version, s.src), f.dest);
  EXPECT_EQ(addrText(s.version, s.dst), f.client);
  EXPECT_EQ(s.sport, f.destPort);
  EXPECT_EQ(s.dport, f.clientPort);
  EXPECT_EQ(s.ack, 1001u);
  // The ISN is the keyed hook's for (destination, client), read in between.
  EXPECT_LE(s.seq - isnBefore, isnAfter - isnBefore);

  // MSS: the interface's MTU less the IP and TCP headers.
  ASSERT_TRUE(synAck->options.count(2));
  EXPECT_EQ(synAck->options.at(2),
            version == 4 ? (std::vector<uint8_t>{0x05, 0xb4}) : (std::vector<uint8_t>{0x05, 0xa0}));
  EXPECT_EQ(synAck->options.count(3), c.expectScale ? 1u : 0u);
  if (c.expectScale) {
    EXPECT_EQ(synAck->options.at(3), std::vector<uint8_t>{2});
  }
  EXPECT_EQ(synAck->options.count(4), c.expectSack ? 1u : 0u);
  EXPECT_EQ(s.window, 65535);  // a SYN's window is never scaled

  EXPECT_TRUE(log.accepted.empty()) << "accepted before the handshake completed";
  feed(build(segment(f, kAck, 1001, s.seq + 1)));
  ASSERT_EQ(log.accepted.size(), 1u);
  struct tcp_pcb* pcb = log.accepted[0].pcb;
  ASSERT_NE(pcb, nullptr);
  EXPECT_EQ(log.accepted[0].err, ERR_OK);
  EXPECT_EQ(pcb->state, ESTABLISHED);
  EXPECT_EQ(localText(pcb), f.dest);
  EXPECT_EQ(pcb->local_port, f.destPort);
  EXPECT_EQ(pcb->remote_port, f.clientPort);
  EXPECT_EQ(pcb->option_flags, c.optionFlags);
  EXPECT_EQ(tcp_is_flag_set(pcb, TF_WND_SCALE), c.expectScale);
  EXPECT_EQ(tcp_is_flag_set(pcb, TF_SACK), c.expectSack);
  if (c.expectScale) {
    EXPECT_EQ(pcb->snd_scale, std::min<uint8_t>(c.peerShift, 14));
    EXPECT_EQ(pcb->rcv_scale, 2);
    EXPECT_EQ(pcb->rcv_wnd, 261120u);
  } else {
    EXPECT_EQ(pcb->rcv_wnd, 65535u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SynAckOptions,
    ::testing::Combine(::testing::Values(4, 6),
                       ::testing::Values(OptionCase{0, true, true, 7, false, false},
                                         OptionCase{3, true, true, 7, true, true},
                                         OptionCase{3, true, true, 15, true, true},
                                         OptionCase{3, false, false, 0, false, false},
                                         OptionCase{1, true, true, 7, true, false},
                                         OptionCase{2, true, true, 7, false, true})),
    [](const auto& info) {
      const auto& c = std::get<1>(info.param);
      return "IPv" + std::to_string(std::get<0>(info.param)) + "_flags" +
             std::to_string(c.optionFlags) + (c.offerScale ? "_scale" : "") +
             (c.offerSack ? "_sack" : "") + (c.peerShift > 14 ? "_shift15" : "");
    });

TEST_F(LwipTcpTest, WithoutAcceptAnyTcpASynToAForeignAddressIsDropped) {
  AcceptLog log;
  catchAll(IPADDR_TYPE_V4, 0, 65536, 65536, &log);
  catchAll(IPADDR_TYPE_V6, 0, 65536, 65536, &log);
  g_ho.accept_any_tcp = 0;
  for (const Flow& f : {kV4, kV6}) {
    Segment syn = segment(f, kSyn, 1, 0);
    syn.options = synOptions(true, true);
    feed(build(syn));
  }
  EXPECT_TRUE(g_out.empty());
  EXPECT_TRUE(log.accepted.empty());
  EXPECT_EQ(tcp_active_pcbs, nullptr);
}

TEST_F(LwipTcpTest, ASynWithABadChecksumIsDropped) {
  // Checksums from the kernel are complete, so they are checked like a wire's.
  struct Case {
    const char* what;
    Flow flow;
    size_t byte;  // flipped in the built datagram
  };
  const Case cases[] = {
      {"IPv4 header checksum", kV4, 10},
      {"TCP checksum over IPv4", kV4, 20 + 16},
      {"TCP checksum over IPv6", kV6, 40 + 16},
      {"IPv6 source address (in the pseudo header)", kV6, 8 + 15},
  };
  AcceptLog log;
  catchAll(IPADDR_TYPE_V4, 0, 65536, 65536, &log);
  catchAll(IPADDR_TYPE_V6, 0, 65536, 65536, &log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_out.clear();
    std::vector<uint8_t> pkt = build(segment(c.flow, kSyn, 1, 0));
    pkt[c.byte] ^= 0x01;
    feed(pkt);
    EXPECT_TRUE(g_out.empty());
    EXPECT_EQ(tcp_active_pcbs, nullptr);
  }
}

TEST_F(LwipTcpTest, AcceptAnyTcpTakesNoUdp) {
  // UDP to a foreign address must not be taken, or lwIP would answer it
  // with a port-unreachable of its own.
  for (const Flow& f : {kV4, kV6}) {
    Segment udp = segment(f, 0, 0, 0);
    udp.protocol = 17;
    udp.dport = 53;
    udp.payload = {1, 2, 3, 4};
    feed(build(udp));
  }
  EXPECT_TRUE(g_out.empty());
}

TEST_F(LwipTcpTest, ACatchAllServesOnlyItsOwnIpVersion) {
  AcceptLog log;
  catchAll(IPADDR_TYPE_V4, 0, 65536, 65536, &log);
  g_out.clear();
  Segment syn = segment(kV6, kSyn, 1, 0);
  feed(build(syn));
  EXPECT_TRUE(log.accepted.empty());
  EXPECT_EQ(tcp_active_pcbs, nullptr);
  ASSERT_EQ(g_out.size(), 1u);
  auto rst = parse(g_out[0]);
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->seg.flags & kRst);
}

TEST_F(LwipTcpTest, AListenerOnTheExactPortWinsOverTheCatchAll) {
  AcceptLog exact, any;
  catchAll(IPADDR_TYPE_V4, 0, 65536, 65536, &any);
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  ip_addr_t dest;
  ASSERT_TRUE(ipaddr_aton(kV4.dest.c_str(), &dest));
  ASSERT_EQ(tcp_bind(pcb, &dest, kV4.destPort), ERR_OK);
  tcp_bind_netif(pcb, &g_ho);
  struct tcp_pcb* l = tcp_listen(pcb);
  ASSERT_NE(l, nullptr);
  tcp_arg(l, &exact);
  tcp_accept(l, onAccept);

  handshake(kV4, 100);
  Flow other = kV4;
  other.destPort = 444;
  handshake(other, 200);

  ASSERT_EQ(exact.accepted.size(), 1u);
  EXPECT_EQ(exact.accepted[0].pcb->local_port, 443);
  ASSERT_EQ(any.accepted.size(), 1u);
  EXPECT_EQ(any.accepted[0].pcb->local_port, 444);
}

struct NameCase {
  const char* name;
  bool bindNetif;
  bool accepted;
};

class CatchAllName : public LwipTcpTest, public ::testing::WithParamInterface<NameCase> {};

// IPv6 here: lwIP routes IPv4 only through an interface with an IPv4
// address, so an IPv4 connection of a listener without an interface binding
// could not answer at all (the TUN stack binds its listeners for that reason).
TEST_P(CatchAllName, AnUnboundCatchAllServesTheInterfaceItsNameSpells) {
  ASSERT_EQ(g_ho.num, 0) << "the test interface must be the process's first";
  AcceptLog log;
  catchAll(IPADDR_TYPE_V6, 0, 65536, 65536, &log, GetParam().name, GetParam().bindNetif);
  g_out.clear();
  feed(build(segment(kV6, kSyn, 7, 0)));
  ASSERT_EQ(g_out.size(), 1u);
  auto answer = parse(g_out[0]);
  ASSERT_TRUE(answer);
  if (!GetParam().accepted) {
    EXPECT_TRUE(answer->seg.flags & kRst);
    return;
  }
  ASSERT_EQ(answer->seg.flags, kSyn | kAck);
  feed(build(segment(kV6, kAck, 8, answer->seg.seq + 1)));
  ASSERT_EQ(log.accepted.size(), 1u);
  EXPECT_EQ(log.accepted[0].pcb->local_port, kV6.destPort);
}

INSTANTIATE_TEST_SUITE_P(Names, CatchAllName,
                         ::testing::Values(NameCase{"ho0", false, true}, NameCase{"ho1", false, false},
                                           NameCase{"hp0", false, false}, NameCase{"ho1", true, true}));

// ---- tcp_bind_netif_by_name ---------------------------------------------------

TEST_F(LwipTcpTest, BindByNameAllowsOneCatchAllPerIpVersionAndName) {
  struct Step {
    u8_t type;
    const char* name;
    err_t expected;
  };
  const Step steps[] = {
      {IPADDR_TYPE_V4, "ho0", ERR_OK},  {IPADDR_TYPE_V4, "ho0", ERR_USE},
      {IPADDR_TYPE_V6, "ho0", ERR_OK},  {IPADDR_TYPE_V6, "ho0", ERR_USE},
      {IPADDR_TYPE_ANY, "ho0", ERR_USE}, {IPADDR_TYPE_V4, "ho1", ERR_OK},
      {IPADDR_TYPE_ANY, "wg0", ERR_OK}, {IPADDR_TYPE_V4, "wg0", ERR_USE},
      {IPADDR_TYPE_V6, "wg0", ERR_USE},
  };
  std::vector<struct tcp_pcb*> refused;
  for (const Step& s : steps) {
    struct tcp_pcb* pcb = tcp_new_ip_type(s.type);
    ASSERT_NE(pcb, nullptr);
    EXPECT_EQ(tcp_bind_netif_by_name(pcb, s.name), s.expected)
        << "type " << int(s.type) << " name " << s.name;
    if (s.expected != ERR_OK) {
      EXPECT_EQ(pcb->bound_by_name, 0);
      refused.push_back(pcb);
    }
  }
  for (struct tcp_pcb* pcb : refused) tcp_close(pcb);

  // A listener keeps its name: it is on the listening list now.
  struct tcp_pcb* v4 = tcp_new_ip_type(IPADDR_TYPE_V4);
  ASSERT_EQ(tcp_bind_netif_by_name(v4, "ho9"), ERR_OK);
  ASSERT_NE(tcp_listen(v4), nullptr);
  struct tcp_pcb* again = tcp_new_ip_type(IPADDR_TYPE_V4);
  EXPECT_EQ(tcp_bind_netif_by_name(again, "ho9"), ERR_USE);
  tcp_close(again);
}

TEST_F(LwipTcpTest, BindByNameRefusesAConnectionThatIsNotClosed) {
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  ASSERT_EQ(tcp_bind(pcb, IP4_ADDR_ANY, 8080), ERR_OK);
  struct tcp_pcb* l = tcp_listen(pcb);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(tcp_bind_netif_by_name(l, "ho0"), ERR_VAL);

  AcceptLog log;
  catchAll(IPADDR_TYPE_V4, 0, 65536, 65536, &log, "ho1", true);
  handshake(kV4, 5);
  ASSERT_EQ(log.accepted.size(), 1u);
  EXPECT_EQ(tcp_bind_netif_by_name(log.accepted[0].pcb, "ho2"), ERR_VAL);
}

TEST_F(LwipTcpTest, BindByNameForgetsTheAddressAndBindByAddressForgetsTheName) {
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  ip_addr_t a;
  ASSERT_TRUE(ipaddr_aton("203.0.113.9", &a));
  ASSERT_EQ(tcp_bind(pcb, &a, 80), ERR_OK);
  ASSERT_EQ(tcp_bind_netif_by_name(pcb, "ho0"), ERR_OK);
  EXPECT_EQ(pcb->bound_by_name, 1);
  EXPECT_EQ(std::string(pcb->bound_netif_name, 3), "ho0");
  EXPECT_EQ(localText(pcb), "0.0.0.0");
  EXPECT_EQ(pcb->local_port, 0);
  EXPECT_EQ(countOn(tcp_bound_pcbs, pcb), 1);

  ASSERT_EQ(tcp_bind(pcb, IP4_ADDR_ANY, 8081), ERR_OK);
  EXPECT_EQ(pcb->bound_by_name, 0);
  EXPECT_EQ(countOn(tcp_bound_pcbs, pcb), 1);
  struct tcp_pcb* other = tcp_new_ip_type(IPADDR_TYPE_V4);
  EXPECT_EQ(tcp_bind_netif_by_name(other, "ho0"), ERR_OK) << "the name should be free again";
  EXPECT_EQ(countOn(tcp_bound_pcbs, other), 1);

  // Closing a name-bound connection takes it off the bound list.
  tcp_close(other);
  EXPECT_EQ(countOn(tcp_bound_pcbs, other), 0);
}

TEST_F(LwipTcpTest, ListeningCopiesNameLimitsAndBinding) {
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V6);
  ASSERT_EQ(tcp_bind_netif_by_name(pcb, "ho0"), ERR_OK);
  tcp_bind_netif(pcb, &g_ho);
  ASSERT_EQ(tcp_set_rcv_wnd_max(pcb, 70000), ERR_OK);
  ASSERT_EQ(tcp_set_snd_buf_max(pcb, 30000), ERR_OK);
  ASSERT_EQ(tcp_set_option_flags(pcb, TCP_OPT_FLAG_SACK), ERR_OK);
  struct tcp_pcb* l = tcp_listen(pcb);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->state, LISTEN);
  EXPECT_EQ(l->bound_by_name, 1);
  EXPECT_EQ(std::string(l->bound_netif_name, 3), "ho0");
  EXPECT_EQ(l->rcv_wnd_max, 70000u);
  EXPECT_EQ(l->snd_buf_max, 30000u);
  EXPECT_EQ(l->option_flags, TCP_OPT_FLAG_SACK);
  EXPECT_EQ(l->netif_idx, netif_get_index(&g_ho));
  EXPECT_TRUE(IP_IS_V6_VAL(l->local_ip));
  EXPECT_EQ(l->local_port, 0);
  EXPECT_EQ(countOn(tcp_bound_pcbs, pcb), 0);
  EXPECT_EQ(countOn(tcp_listen_pcbs.pcbs, l), 1);
}

// ---- per-connection limits ------------------------------------------------------

TEST_F(LwipTcpTest, AFreshConnectionHasTheDefaultLimits) {
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  ASSERT_NE(pcb, nullptr);
  EXPECT_EQ(pcb->rcv_wnd_max, 261120u);
  EXPECT_EQ(pcb->snd_buf_max, 262144u);
  EXPECT_EQ(pcb->option_flags, 3);
  EXPECT_EQ(pcb->snd_buf, 262144u);
  EXPECT_EQ(pcb->ssthresh, 262144u);
  EXPECT_EQ(pcb->rcv_wnd, 65535u);
  EXPECT_EQ(pcb->rcv_ann_wnd, 65535u);
  EXPECT_EQ(pcb->bound_by_name, 0);
  tcp_close(pcb);
}

TEST_F(LwipTcpTest, LimitSettersCheckTheirArgumentsAndChangeNothingWhenTheyRefuse) {
  struct Case {
    const char* setter;
    u32_t value;
    err_t expected;
  };
  const Case cases[] = {
      {"rcv", 0, ERR_VAL},      {"rcv", 1, ERR_OK},       {"rcv", 261120, ERR_OK},
      {"rcv", 261121, ERR_VAL}, {"snd", 0, ERR_VAL},      {"snd", 1, ERR_OK},
      {"snd", 262144, ERR_OK},  {"snd", 262145, ERR_VAL}, {"opt", 0, ERR_OK},
      {"opt", 3, ERR_OK},       {"opt", 4, ERR_VAL},      {"opt", 255, ERR_VAL},
  };
  auto apply = [](const std::string& setter, struct tcp_pcb* pcb, u32_t v) {
    if (setter == "rcv") return tcp_set_rcv_wnd_max(pcb, v);
    if (setter == "snd") return tcp_set_snd_buf_max(pcb, v);
    return tcp_set_option_flags(pcb, u8_t(v));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setter) + " " + std::to_string(c.value));
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    EXPECT_EQ(apply(c.setter, pcb, c.value), c.expected);
    if (c.expected != ERR_OK) {
      EXPECT_EQ(pcb->rcv_wnd_max, 261120u);
      EXPECT_EQ(pcb->snd_buf_max, 262144u);
      EXPECT_EQ(pcb->option_flags, 3);
      EXPECT_EQ(pcb->rcv_wnd, 65535u);
      EXPECT_EQ(pcb->snd_buf, 262144u);
    }
    tcp_close(pcb);
    EXPECT_EQ(apply(c.setter, nullptr, c.value), ERR_ARG);
  }
}

TEST_F(LwipTcpTest, LimitSettersOnAClosedConnectionSetItsWindowAndBuffer) {
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  ASSERT_EQ(tcp_set_rcv_wnd_max(pcb, 70000), ERR_OK);
  EXPECT_EQ(pcb->rcv_wnd_max, 70000u);
  EXPECT_EQ(pcb->rcv_wnd, 65535u);
  EXPECT_EQ(pcb->rcv_ann_wnd, 65535u);
  ASSERT_EQ(tcp_set_rcv_wnd_max(pcb, 1000), ERR_OK);
  EXPECT_EQ(pcb->rcv_wnd, 1000u);
  EXPECT_EQ(pcb->rcv_ann_wnd, 1000u);
  ASSERT_EQ(tcp_set_snd_buf_max(pcb, 65536), ERR_OK);
  EXPECT_EQ(pcb->snd_buf_max, 65536u);
  EXPECT_EQ(pcb->snd_buf, 65536u);
  EXPECT_EQ(pcb->ssthresh, 65536u);
  ASSERT_EQ(tcp_set_option_flags(pcb, 0), ERR_OK);
  EXPECT_EQ(pcb->option_flags, 0);
  tcp_close(pcb);
}

TEST_F(LwipTcpTest, LimitSettersWorkOnListenersAndRefuseEstablishedConnections) {
  AcceptLog log;
  struct tcp_pcb* l = catchAll(IPADDR_TYPE_V4, 0, 65536, 65536, &log);
  // A listener takes new limits for the connections it accepts from now on.
  EXPECT_EQ(tcp_set_rcv_wnd_max(l, 70000), ERR_OK);
  EXPECT_EQ(tcp_set_snd_buf_max(l, 40000), ERR_OK);
  EXPECT_EQ(tcp_set_option_flags(l, TCP_OPT_FLAG_WND_SCALE), ERR_OK);
  handshake(kV4, 9, synOptions(false, false));
  ASSERT_EQ(log.accepted.size(), 1u);
  struct tcp_pcb* pcb = log.accepted[0].pcb;
  EXPECT_EQ(pcb->rcv_wnd_max, 70000u);
  EXPECT_EQ(pcb->snd_buf_max, 40000u);
  EXPECT_EQ(pcb->option_flags, TCP_OPT_FLAG_WND_SCALE);
  EXPECT_EQ(pcb->rcv_wnd, 65535u) << "no scaling agreed: capped at 65535";
  EXPECT_EQ(pcb->snd_buf, 40000u);
  EXPECT_EQ(pcb->ssthresh, 40000u);

  EXPECT_EQ(tcp_set_rcv_wnd_max(pcb, 1000), ERR_CONN);
  EXPECT_EQ(tcp_set_snd_buf_max(pcb, 1000), ERR_CONN);
  EXPECT_EQ(tcp_set_option_flags(pcb, 3), ERR_CONN);
  EXPECT_EQ(tcp_set_option_flags(pcb, 4), ERR_CONN) << "state is checked before the value";
  EXPECT_EQ(pcb->rcv_wnd_max, 70000u);
  EXPECT_EQ(pcb->option_flags, TCP_OPT_FLAG_WND_SCALE);
}

// ---- windows ------------------------------------------------------------------------

// Sends `bytes` of data from the client in segments of at most 1460 bytes.
void sendData(const Flow& f, uint32_t& clientSeq, uint32_t serverNext, size_t bytes) {
  while (bytes > 0) {
    size_t n = std::min<size_t>(bytes, 1460);
    Segment s = segment(f, kAck | kPsh, clientSeq, serverNext);
    s.payload.assign(n, 0x5a);
    feed(build(s));
    clientSeq += uint32_t(n);
    bytes -= n;
  }
}

std::optional<Parsed> lastSegment() {
  if (g_out.empty()) return std::nullopt;
  return parse(g_out.back());
}

TEST_F(LwipTcpTest, RegainedWindowIsCappedAtRcvWndMax) {
  AcceptLog log;
  catchAll(IPADDR_TYPE_V4, 0, 4000, 65536, &log);
  uint32_t clientSeq = 1000;
  const uint32_t serverIsn = handshake(kV4, clientSeq - 1);
  ASSERT_EQ(log.accepted.size(), 1u);
  struct tcp_pcb* pcb = log.accepted[0].pcb;
  EXPECT_EQ(pcb->rcv_wnd, 4000u);

  sendData(kV4, clientSeq, serverIsn + 1, 4000);
  ASSERT_EQ(log.received, 4000u);
  EXPECT_EQ(pcb->rcv_wnd, 0u);

  g_out.clear();
  tcp_recved(pcb, 4000);
  auto update = lastSegment();
  ASSERT_TRUE(update) << "no window update after the whole window was consumed";
  EXPECT_EQ(update->seg.ack, clientSeq);
  EXPECT_EQ(update->seg.window, 4000);
  EXPECT_EQ(pcb->rcv_wnd, 4000u);

  g_out.clear();
  tcp_recved(pcb, 1000);
  EXPECT_EQ(pcb->rcv_wnd, 4000u);
  EXPECT_TRUE(g_out.empty());
}

TEST_F(LwipTcpTest, ASmallWindowIsReannouncedOnceHalfOfItIsFree) {
  AcceptLog log;
  catchAll(IPADDR_TYPE_V4, 0, 2000, 65536, &log);
  uint32_t clientSeq = 5000;
  const uint32_t serverIsn = handshake(kV4, clientSeq - 1);
  ASSERT_EQ(log.accepted.size(), 1u);
  struct tcp_pcb* pcb = log.accepted[0].pcb;
  sendData(kV4, clientSeq, serverIsn + 1, 2000);
  ASSERT_EQ(pcb->rcv_wnd, 0u);

  g_out.clear();
  tcp_recved(pcb, 999);
  EXPECT_TRUE(g_out.empty()) << "999 of 2000 bytes free is below half the window";
  tcp_recved(pcb, 1);
  auto update = lastSegment();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->seg.window, 1000);
}

TEST_F(LwipTcpTest, WithoutScalingTheRegainedWindowStopsAt65535) {
  AcceptLog log;
  catchAll(IPADDR_TYPE_V4, 0, 70000, 65536, &log);
  uint32_t clientSeq = 1;
  const uint32_t serverIsn = handshake(kV4, clientSeq - 1, synOptions(true, false));
  ASSERT_EQ(log.accepted.size(), 1u);
  struct tcp_pcb* pcb = log.accepted[0].pcb;
  ASSERT_FALSE(tcp_is_flag_set(pcb, TF_WND_SCALE));
  sendData(kV4, clientSeq, serverIsn + 1, 3000);
  tcp_recved(pcb, 3000);
  tcp_recved(pcb, 10000);
  EXPECT_EQ(pcb->rcv_wnd, 65535u);
}

TEST_F(LwipTcpTest, WithScalingTheRegainedWindowReachesRcvWndMax) {
  AcceptLog log;
  catchAll(IPADDR_TYPE_V6, TCP_OPT_FLAG_WND_SCALE, 200000, 65536, &log);
  uint32_t clientSeq = 77;
  const uint32_t serverIsn = handshake(kV6, clientSeq - 1, synOptions(true, false, 7));
  ASSERT_EQ(log.accepted.size(), 1u);
  struct tcp_pcb* pcb = log.accepted[0].pcb;
  ASSERT_TRUE(tcp_is_flag_set(pcb, TF_WND_SCALE));
  EXPECT_EQ(pcb->rcv_wnd, 200000u);

  sendData(kV6, clientSeq, serverIsn + 1, 40 * 1460);
  EXPECT_EQ(pcb->rcv_wnd, 200000u - 40 * 1460);
  g_out.clear();
  tcp_recved(pcb, 40 * 1460);
  auto update = lastSegment();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->seg.window, 200000 >> 2);
  tcp_recved(pcb, 5000);
  EXPECT_EQ(pcb->rcv_wnd, 200000u);
}

TEST_F(LwipTcpTest, AcknowledgedDataReturnsTheSendBufferUpToSndBufMax) {
  AcceptLog log;
  catchAll(IPADDR_TYPE_V4, 0, 65536, 30000, &log);
  uint32_t clientSeq = 10;
  const uint32_t serverIsn = handshake(kV4, clientSeq - 1);
  ASSERT_EQ(log.accepted.size(), 1u);
  struct tcp_pcb* pcb = log.accepted[0].pcb;
  EXPECT_EQ(tcp_sndbuf(pcb), 30000);
  std::vector<uint8_t> data(30000, 0x42);
  ASSERT_EQ(tcp_write(pcb, data.data(), uint16_t(data.size()), TCP_WRITE_FLAG_COPY), ERR_OK);
  EXPECT_EQ(tcp_sndbuf(pcb), 0);
  EXPECT_EQ(tcp_write(pcb, data.data(), 1, TCP_WRITE_FLAG_COPY), ERR_MEM);
  ASSERT_EQ(tcp_output(pcb), ERR_OK);
  // Acknowledge whatever has been sent until everything has; each ACK lets
  // the congestion window send more.
  uint32_t acked = serverIsn + 1;
  for (int round = 0; round < 100 && acked != serverIsn + 1 + 30000; ++round) {
    for (const auto& pkt : g_out) {
      auto seg = parse(pkt);
      ASSERT_TRUE(seg);
      acked = std::max(acked, seg->seg.seq + uint32_t(seg->seg.payload.size()));
    }
    g_out.clear();
    feed(build(segment(kV4, kAck, clientSeq, acked)));
  }
  EXPECT_EQ(acked, serverIsn + 1 + 30000);
  EXPECT_EQ(tcp_sndbuf(pcb), 30000);
}

}  // namespace
