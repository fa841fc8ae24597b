// Forged upstream answers against the resolver: a test upstream of our own
// on loopback answers with a wrong ID, from another port, to another query's
// port, or with the question in another letter case, type or class, before
// (or instead of) the real answer. Each forgery must be ignored while the
// query goes on waiting; dnsmasq behind a recording relay shows that
// ordinary answers are still taken, under IDs nobody can foretell, from a
// new source port each time.

#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "DNSResolverFixture.h"
#include "QVDNSUDPServer.h"

using namespace dnstest;

namespace {

// One query as a test upstream received it, and where it came from.
struct Received {
    QVDNSBytes query;
    sockaddr_in from{};
    uint16_t port() const { return ntohs(from.sin_port); }
};

inline std::optional<Received> receiveOne(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Received r;
    r.query.resize(65536);
    socklen_t length = sizeof r.from;
    const ssize_t n = ::recvfrom(fd, r.query.data(), r.query.size(), 0,
                                 reinterpret_cast<sockaddr*>(&r.from), &length);
    if (n <= 0) return std::nullopt;
    r.query.resize(size_t(n));
    return r;
}

// A UDP upstream on 127.0.0.1 that the test drives by hand: it hands over
// each query with its source and sends whatever the test says, from its own
// port or from another one.
class ManualUpstream {
public:
    ManualUpstream() : fd_(boundLoopbackUDP(&port_)), otherFd_(boundLoopbackUDP(&otherPort_)) {}
    ~ManualUpstream() {
        ::close(fd_);
        ::close(otherFd_);
    }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }
    std::optional<Received> next(int timeoutMs = 10000) { return receiveOne(fd_, timeoutMs); }
    void send(const QVDNSBytes& message, const sockaddr_in& to, bool fromOtherPort = false) {
        ::sendto(fromOtherPort ? otherFd_ : fd_, message.data(), message.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    uint16_t port_ = 0, otherPort_ = 0;
    int fd_, otherFd_;
};

// A plain DNS-over-TCP upstream on 127.0.0.1: every query read from a
// connection gets the replies `handler` makes, in order.
class StreamUpstream {
public:
    using Handler = std::function<std::vector<QVDNSBytes>(const QVDNSBytes& query)>;
    explicit StreamUpstream(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StreamUpstream() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }
    int queries() const { return queries_.load(); }

private:
    void run() {
        std::vector<int> connections;
        QVDNSBytes buffer(65536 + 2);
        std::vector<QVDNSBytes> inbox;
        while (!stop_) {
            std::vector<pollfd> polls{{fd_, POLLIN, 0}};
            for (int c : connections) polls.push_back({c, POLLIN, 0});
            if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
            if (polls[0].revents & POLLIN) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) connections.push_back(c);
            }
            for (size_t i = 1; i < polls.size(); ++i) {
                if (!(polls[i].revents & (POLLIN | POLLHUP))) continue;
                const int c = polls[i].fd;
                uint8_t prefix[2];
                if (::recv(c, prefix, 2, MSG_WAITALL) != 2) {
                    ::close(c);
                    std::erase(connections, c);
                    continue;
                }
                const size_t length = size_t(prefix[0]) << 8 | prefix[1];
                QVDNSBytes query(length);
                if (length == 0 || ::recv(c, query.data(), length, MSG_WAITALL) != ssize_t(length))
                    continue;
                ++queries_;
                for (const auto& reply : handler_(query)) {
                    QVDNSBytes framed{uint8_t(reply.size() >> 8), uint8_t(reply.size())};
                    framed.insert(framed.end(), reply.begin(), reply.end());
                    ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
                }
            }
        }
        for (int c : connections) ::close(c);
    }

    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// Forgeries of a genuine reply.
QVDNSBytes withOtherID(QVDNSBytes reply) {
    reply[1] ^= 0x01;
    return reply;
}

// Every letter of the question's name in the other case: never the case the
// query went out in.
QVDNSBytes recased(QVDNSBytes reply) {
    for (size_t at = 12; at < reply.size() && reply[at] != 0; at += 1 + reply[at])
        for (size_t i = at + 1; i <= at + reply[at]; ++i)
            if (std::isalpha(reply[i])) reply[i] ^= 0x20;
    return reply;
}

// The question's type (offset 0) or class (offset 2) changed.
QVDNSBytes withOtherQuestionField(QVDNSBytes reply, size_t field) {
    size_t at = 12;
    while (reply[at] != 0) at += 1 + reply[at];
    reply[at + 1 + field + 1] ^= 0x02;
    return reply;
}

std::future<Lookup> lookupLater(const std::string& name) {
    return std::async(std::launch::async, [name] { return lookup(name); });
}

class ReplyMatching : public Resolver {
protected:
    uint64_t ignored() {
        return m.ignoredUpstreamReplyCount() + m.udpServer()->ignoredReplyCount();
    }
};

}  // namespace

TEST_F(ReplyMatching, ForgedUDPAnswersAreIgnoredAndTheRealOneIsTaken) {
    ManualUpstream upstream;
    m.setDNSServer({upstream.entry()});
    const struct {
        const char* what;
        std::function<QVDNSBytes(const QVDNSBytes&)> forge;
        bool fromOtherPort;
    } cases[] = {
        {"another ID", withOtherID, false},
        {"from another port", [](const QVDNSBytes& r) { return r; }, true},
        {"the question in another letter case", recased, false},
        {"the question of another type", [](auto r) { return withOtherQuestionField(r, 0); },
         false},
        {"the question of another class", [](auto r) { return withOtherQuestionField(r, 2); },
         false},
        {"the question of another name",
         [](QVDNSBytes r) {
             r[13] = r[13] == 'x' ? 'y' : 'x';
             return r;
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "case" + std::to_string(n++) + ".forged.veyra.test";
        const uint64_t before = ignored();
        auto pending = lookupLater(name);
        auto query = upstream.next();
        ASSERT_TRUE(query);
        upstream.send(c.forge(reply(query->query, 0, {"192.0.2.66"})), query->from,
                      c.fromOtherPort);
        upstream.send(reply(query->query, 0, {"192.0.2.1"}), query->from);
        auto found = pending.get();
        EXPECT_TRUE(found.success);
        EXPECT_EQ(found.addresses, List{"192.0.2.1"});
        EXPECT_EQ(ignored(), before + 1);
    }
    EXPECT_TRUE(drained());
}

TEST_F(ReplyMatching, AnswersSentToAnotherQuerysPortAreIgnored) {
    ManualUpstream upstream;
    m.setDNSServer({upstream.entry()});
    auto first = lookupLater("first.forged.veyra.test");
    auto second = lookupLater("second.forged.veyra.test");
    auto a = upstream.next(), b = upstream.next();
    ASSERT_TRUE(a && b);
    // Each query left from a port of its own.
    ASSERT_NE(a->port(), b->port());
    // Each one's answer (well formed, right ID and question) goes to the
    // other one's port first.
    upstream.send(reply(a->query, 0, {"192.0.2.66"}), b->from);
    upstream.send(reply(b->query, 0, {"192.0.2.67"}), a->from);
    upstream.send(reply(a->query, 0, {"192.0.2.1"}), a->from);
    upstream.send(reply(b->query, 0, {"192.0.2.2"}), b->from);
    auto one = first.get(), two = second.get();
    const bool aIsFirst = a->query[12 + 1] == 'f' || a->query[12 + 1] == 'F';
    EXPECT_EQ(one.addresses, List{aIsFirst ? "192.0.2.1" : "192.0.2.2"});
    EXPECT_EQ(two.addresses, List{aIsFirst ? "192.0.2.2" : "192.0.2.1"});
    EXPECT_TRUE(drained());
}

TEST_F(ReplyMatching, OnlyForgedAnswersLetTheQueryTimeOut) {
    ManualUpstream upstream;
    m.setDNSServer({upstream.entry()});
    // A raw packet goes out in its requester's letter case; a reply in
    // another case is no answer to it either.
    const uint64_t before = ignored();
    // The pending lookup's own retries run out after about 10 s.
    auto pending = std::async(std::launch::async,
                              [] { return raw(query("Only.Forged.Veyra.Test", 1, 0x4444), 30); });
    auto query = upstream.next();
    ASSERT_TRUE(query);
    const auto genuine = reply(query->query, 0, {"192.0.2.66"});
    upstream.send(withOtherID(genuine), query->from);
    upstream.send(genuine, query->from, true);
    upstream.send(recased(genuine), query->from);
    auto answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rcode, 2);  // SERVFAIL once the attempt timed out
    EXPECT_EQ(answer->id_num(), 0x4444);
    EXPECT_TRUE(answer->answers.empty());
    EXPECT_EQ(ignored(), before + 3);
    EXPECT_TRUE(drained());
}

TEST_F(ReplyMatching, ForgedAnswersOverTCPAreIgnored) {
    // The server itself sends a reply under another ID and one re-cased
    // before the real one, all on the query's connection.
    StreamUpstream upstream([](const QVDNSBytes& q) {
        return std::vector<QVDNSBytes>{
            withOtherID(reply(q, 0, {"192.0.2.66"})), recased(reply(q, 0, {"192.0.2.67"})),
            withOtherQuestionField(reply(q, 0, {"192.0.2.68"}), 0), reply(q, 0, {"192.0.2.1"})};
    });
    m.setDNSServer({"tcp://" + upstream.entry()});
    const uint64_t before = m.ignoredUpstreamReplyCount();
    auto found = lookup("tcp.forged.veyra.test");
    EXPECT_TRUE(found.success);
    EXPECT_EQ(found.addresses, List{"192.0.2.1"});
    EXPECT_EQ(m.ignoredUpstreamReplyCount(), before + 3);
    EXPECT_EQ(upstream.queries(), 1);
    EXPECT_TRUE(drained());
}

TEST_F(ReplyMatching, DnsmasqAnswersUnderUnforeseeableIDsAndPorts) {
    Dnsmasq peer({"address=/spoof.veyra.test/127.0.0.9", "local=/veyra.test/"});
    ASSERT_TRUE(peer.ready());
    // A relay in front of dnsmasq notes each query's ID and source port.
    ManualUpstream relay;
    std::vector<uint16_t> ids, ports;
    std::atomic<bool> stop{false};
    std::thread relaying([&] {
        while (!stop) {
            auto query = relay.next(50);
            if (!query) continue;
            ids.push_back(uint16_t(query->query[0] << 8 | query->query[1]));
            ports.push_back(query->port());
            if (auto answer = ask(peer.port(), query->query)) relay.send(*answer, query->from);
        }
    });
    m.setDNSServer({relay.entry()});
    constexpr int kQueries = 50;
    int resolved = 0;
    for (int i = 0; i < kQueries; ++i)
        resolved +=
            lookup("n" + std::to_string(i) + ".spoof.veyra.test").addresses == List{"127.0.0.9"};
    stop = true;
    relaying.join();
    EXPECT_EQ(resolved, kQueries);
    EXPECT_EQ(peer.queriesFor("n49.spoof.veyra.test"), 1);
    ASSERT_EQ(ids.size(), size_t(kQueries));
    // Fifty draws of 16 bits: a few repeats or neighbours may happen by
    // chance, a run never.
    int successors = 0;
    for (size_t i = 1; i < ids.size(); ++i) successors += ids[i] == uint16_t(ids[i - 1] + 1);
    EXPECT_LE(successors, 2);
    EXPECT_GE(std::set<uint16_t>(ids.begin(), ids.end()).size(), size_t(kQueries - 5));
    EXPECT_GE(std::set<uint16_t>(ports.begin(), ports.end()).size(), size_t(kQueries - 5));
    EXPECT_TRUE(drained());
}
