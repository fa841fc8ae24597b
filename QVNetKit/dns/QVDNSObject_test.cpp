#include "QVDNSObject.h"

#include <gtest/gtest.h>

#include <set>

#include "QVUtils.h"

namespace {

QVDNSBytes hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    return QVUtils::dataFromHexString(digits);
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(uint8_t(c)));
    return s;
}

// A header with the given counts, then `body`.
QVDNSBytes message(std::initializer_list<uint16_t> counts, const QVDNSBytes& body,
                   uint16_t flags = 0x8180) {
    QVDNSBytes m{0x12, 0x34, uint8_t(flags >> 8), uint8_t(flags)};
    for (uint16_t c : counts) {
        m.push_back(uint8_t(c >> 8));
        m.push_back(uint8_t(c));
    }
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

QVDNSBytes name(std::initializer_list<std::string_view> labels) {
    QVDNSBytes out;
    for (auto l : labels) {
        out.push_back(uint8_t(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
    return out;
}

QVDNSBytes concat(std::initializer_list<QVDNSBytes> parts) {
    QVDNSBytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Replies captured from dnsmasq 2.90 on loopback for the queries named, and a
// query carrying an EDNS client subnet.
struct RealMessage {
    const char* what;
    const char* bytes;
    const char* qname;
    int64_t qtype;
    std::vector<std::pair<int64_t, std::string>> answers;  // type, decoded view ("" = none)
    size_t additionals;
};

const std::vector<RealMessage>& realMessages() {
    static const std::vector<RealMessage> table = {
        {"A",
         "12348580000100010000000003776562057665797261076578616d706c650000010001c00c0001000100"
         "00000000047f000001",
         "web.veyra.example",
         1,
         {{1, "127.0.0.1"}},
         0},
        {"AAAA",
         "12348580000100010000000003776562057665797261076578616d706c6500001c0001c00c001c0001000000"
         "00001000000000000000000000000000000001",
         "web.veyra.example",
         28,
         {{28, "::1"}},
         0},
        {"CNAME chain",
         "12348580000100030000000003777777057665797261076578616d706c650000010001c00c00050001000000"
         "00001505616c696173057665797261076578616d706c6500c02f0005000100000000001303776562057665797"
         "261076578616d706c6500c050000100010000000000047f000001",
         "www.veyra.example",
         1,
         {{5, "alias.veyra.example"}, {5, "web.veyra.example"}, {1, "127.0.0.1"}},
         0},
        {"SRV with additionals",
         "123485800001000100000002045f736970045f746370057665797261076578616d706c650000210001c00c002"
         "1"
         "0001000000000019000a001413c403776562057665797261076578616d706c6500c03b000100010000000000"
         "047f000001c03b001c000100000000001000000000000000000000000000000001",
         "_sip._tcp.veyra.example",
         33,
         {{33, ""}},
         2},
        {"TXT",
         "12348580000100010000000003747874057665797261076578616d706c650000100001c00c00100001000000"
         "00001a0b763d73706631202d616c6c0d7365636f6e6420737472696e67",
         "txt.veyra.example",
         16,
         {{16, ""}},
         0},
        {"HTTPS",
         "12348580000100010000000003737663057665797261076578616d706c650000410001c00c004100010000000"
         "0"
         "00600001000001000c02683208687474702f312e310003000220fb000500430041fe0d003d2a002000201f34"
         "9c195421642b19b0446b369febc16b4fa3c5d8c84d1a2bedec1f42efee81000400010001000e6563682e7665"
         "7972612e746573740000",
         "svc.veyra.example",
         65,
         {{65, "1 "}},
         0},
        {"NXDOMAIN without records",
         "123481830001000000000000046e6f7065057665797261076578616d706c650000010001",
         "nope.veyra.example",
         1,
         {},
         0},
        {"query with client subnet",
         "1234010000010000000000010474657374057665797261076578616d706c65000001000100002910000000000"
         "0"
         "000d00080009000100181800c00002",
         "test.veyra.example",
         1,
         {},
         1},
        {"reply with EDNS",
         "1234858000010001000000010474657374057665797261076578616d706c650000010001c00c000100010000"
         "000000047f00004d00002904d0000000000000",
         "test.veyra.example",
         1,
         {{1, "127.0.0.77"}},
         1},
    };
    return table;
}

}  // namespace

TEST(QVDNSObject, RealMessagesDecodeAndReencode) {
    for (const auto& t : realMessages()) {
        SCOPED_TRACE(t.what);
        const auto bytes = hex(t.bytes);
        auto m = QVDNSObject::initWithData(bytes);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->questions.size(), 1u);
        EXPECT_EQ(m->questions[0].qname, t.qname);
        EXPECT_EQ(m->questions[0].qtype, t.qtype);
        ASSERT_EQ(m->answers.size(), t.answers.size());
        EXPECT_EQ(m->anCount, int64_t(t.answers.size()));
        for (size_t i = 0; i < t.answers.size(); ++i) {
            EXPECT_EQ(m->answers[i].atype, t.answers[i].first);
            EXPECT_EQ(m->answers[i].data.value_or(""), t.answers[i].second);
        }
        EXPECT_EQ(m->additionals.size(), t.additionals);

        // Unchanged bytes back; a new ID changes the first two bytes only.
        EXPECT_EQ(m->toData(), bytes);
        m->setId_num(0xBEEF);
        auto renumbered = m->toData();
        EXPECT_EQ(renumbered[0], 0xBE);
        EXPECT_EQ(renumbered[1], 0xEF);
        EXPECT_TRUE(std::equal(bytes.begin() + 2, bytes.end(), renumbered.begin() + 2));

        // Rebuilt from the model (names written out in full) it reads the same.
        m->oriData.reset();
        auto rebuilt = QVDNSObject::initWithData(m->toData());
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->id_num(), 0xBEEF);
        EXPECT_EQ(lower(rebuilt->questions[0].qname), t.qname);
        ASSERT_EQ(rebuilt->answers.size(), m->answers.size());
        for (size_t i = 0; i < m->answers.size(); ++i) {
            EXPECT_EQ(rebuilt->answers[i].ofDomain, m->answers[i].ofDomain);
            EXPECT_EQ(rebuilt->answers[i].rdata, m->answers[i].rdata);
            EXPECT_EQ(rebuilt->answers[i].ttl, m->answers[i].ttl);
        }
        ASSERT_EQ(rebuilt->additionals.size(), m->additionals.size());
        for (size_t i = 0; i < m->additionals.size(); ++i)
            EXPECT_EQ(rebuilt->additionals[i].ofDomain, m->additionals[i].ofDomain);
    }
}

TEST(QVDNSObject, DecodedViews) {
    auto https = QVDNSObject::initWithData(hex(realMessages()[5].bytes));
    ASSERT_TRUE(https);
    // The "ech" parameter of the captured record, as the peer's tool wrote it.
    EXPECT_EQ(https->answers[0].echConfigListBase64,
              QVUtils::base64EncodeData(hex(
                  "0041fe0d003d2a002000201f349c195421642b19b0446b369febc16b4fa3c5d8c84d1a2bedec1f42"
                  "efee81000400010001000e6563682e76657972612e746573740000")));

    auto ecs = QVDNSObject::initWithData(hex(realMessages()[7].bytes));
    ASSERT_TRUE(ecs);
    EXPECT_EQ(ecs->type, 0u);
    EXPECT_TRUE(ecs->rd);
    EXPECT_EQ(ecs->additionals[0].atype, QVDNSTypeOPT);
    EXPECT_EQ(ecs->additionals[0].aclass, 4096);
    EXPECT_EQ(ecs->additionals[0].rdata, hex("00080009000100181800c00002"));

    // NXDOMAIN with an SOA whose names point into the question and into
    // themselves.
    auto soaRData = concat({hex("036e7331c011"), hex("0a686f73746d6173746572c011"),
                            hex("000007e8 00000e10 00000258 00015180 0000001e")});
    auto nx = message({1, 0, 1, 0},
                      concat({name({"gone", "example", "test"}),
                              hex("00010001"),
                              hex("c011"),
                              hex("0006 0001 00000384"),
                              {0, uint8_t(soaRData.size())},
                              soaRData}),
                      0x8183);
    auto m = QVDNSObject::initWithData(nx);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->rcode, 3);
    ASSERT_EQ(m->authorities.size(), 1u);
    const auto& soa = m->authorities[0];
    EXPECT_EQ(soa.ofDomain, "example.test");
    EXPECT_EQ(soa.ttl, 900);
    EXPECT_EQ(soa.soaMinimum, 30);
    EXPECT_EQ(soa.data, "ns1.example.test hostmaster.example.test 2024 3600 600 86400 30");
    EXPECT_EQ(soa.rdata, soaRData);
    EXPECT_EQ(m->recordType(), QVDNSRecordTypeIPv4);
}

// Every case here is a message (or a name) an attacker controls.
TEST(QVDNSObject, MalformedMessagesAreRefused) {
    const QVDNSBytes q = hex("00010001");
    const QVDNSBytes label63(63, 'a');
    auto labels = [&](const std::vector<size_t>& lengths) {
        QVDNSBytes out;
        for (size_t n : lengths) {
            out.push_back(uint8_t(n));
            out.insert(out.end(), n, 'a');
        }
        out.push_back(0);
        return out;
    };
    // A question name that follows `n` pointers, the last to a plain name.
    auto pointerChain = [&](int n) {
        QVDNSBytes body{0xC0, 12 + 6};  // the question name: the first pointer
        body.insert(body.end(), q.begin(), q.end());
        for (int i = 1; i < n; ++i) {
            const size_t next = 12 + 6 + 2 * size_t(i);
            body.insert(body.end(), {uint8_t(0xC0 | next >> 8), uint8_t(next)});
        }
        auto tail = name({"x", "test"});
        body.insert(body.end(), tail.begin(), tail.end());
        return message({1, 0, 0, 0}, body);
    };
    // An HTTPS answer whose record data is `params` after priority 1 and the root.
    auto https = [&](const QVDNSBytes& params) {
        auto rdata = concat({hex("0001 00"), params});
        return message({1, 1, 0, 0}, concat({name({"s", "test"}),
                                             hex("00410001"),
                                             hex("c00c"),
                                             hex("0041 0001 0000003c"),
                                             {0, uint8_t(rdata.size())},
                                             rdata}));
    };

    struct Case {
        const char* what;
        QVDNSBytes bytes;
        bool parses;
    };
    const std::vector<Case> cases = {
        {"11 bytes", QVDNSBytes(11, 0), false},
        {"bare header", message({0, 0, 0, 0}, {}), true},
        {"two questions counted, one present", message({2, 0, 0, 0}, concat({name({"a"}), q})),
         false},
        {"pointer to itself", message({1, 0, 0, 0}, concat({hex("c00c"), q})), false},
        {"two pointers at each other", message({1, 0, 0, 0}, concat({hex("c00e c00c"), q})), false},
        {"chain of 10 pointers", pointerChain(10), true},
        {"chain of 11 pointers", pointerChain(11), false},
        {"pointer to the message length",
         message({1, 0, 0, 0}, concat({hex("c014"), q, hex("0000")})), false},
        {"pointer past the end", message({1, 0, 0, 0}, concat({hex("c0ff"), q})), false},
        {"pointer forwards", message({1, 0, 0, 0}, concat({hex("c012"), q, name({"fwd"})})), true},
        {"label type 0x40", message({1, 0, 0, 0}, concat({hex("4061 00"), q})), false},
        {"label type 0x80", message({1, 0, 0, 0}, concat({hex("8061 00"), q})), false},
        // The length is that of the wire form (RFC 1035 3.1), what the
        // encoder writes back: a longer name would be written as another.
        {"name of 255 bytes", message({1, 0, 0, 0}, concat({labels({63, 63, 63, 61}), q})), true},
        {"name of 256 bytes", message({1, 0, 0, 0}, concat({labels({63, 63, 63, 62}), q})), false},
        {"name of 257 bytes (255 as text)",
         message({1, 0, 0, 0}, concat({labels({63, 63, 63, 63}), q})), false},
        {"name of 258 bytes", message({1, 0, 0, 0}, concat({labels({63, 63, 63, 62, 1}), q})),
         false},
        {"127 labels of one byte (255 bytes)",
         message({1, 0, 0, 0}, concat({labels(std::vector<size_t>(127, 1)), q})), true},
        {"label not UTF-8", message({1, 0, 0, 0}, concat({hex("02c328 00"), q})), false},
        {"name without end", message({1, 0, 0, 0}, hex("03616263")), false},
        {"A record of 5 bytes",
         message({1, 1, 0, 0},
                 concat({name({"a"}), q, hex("c00c 0001 0001 00000001 0005"), hex("0102030405")})),
         false},
        {"AAAA record of 4 bytes",
         message({1, 1, 0, 0},
                 concat({name({"a"}), q, hex("c00c 001c 0001 00000001 0004 01020304")})),
         false},
        {"CNAME target past its data",
         message({1, 1, 0, 0},
                 concat({name({"a"}), q, hex("c00c 0005 0001 00000001 0002 0362"), hex("6300")})),
         false},
        {"record longer than the message",
         message({1, 1, 0, 0}, concat({name({"a"}), q, hex("c00c 0010 0001 00000001 0010 00")})),
         false},
        {"counts beyond any room", message({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, QVDNSBytes(40, 0)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QVDNSObject::initWithData(c.bytes) != nullptr, c.parses);
    }

    // Anomalies that keep the record.
    auto soa19 = QVDNSObject::initWithData(
        message({1, 1, 0, 0},
                concat({name({"a"}), q, hex("c00c 0006 0001 00000001 0013"), QVDNSBytes(19, 0)})));
    ASSERT_TRUE(soa19);
    EXPECT_FALSE(soa19->answers[0].data);
    EXPECT_EQ(soa19->answers[0].soaMinimum, 0);

    auto twice = QVDNSObject::initWithData(https(hex("0005 0001 aa 0005 0002 bbcc 0001 0009 11")));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->answers[0].data, "1 ");
    EXPECT_EQ(twice->answers[0].echConfigListBase64, QVUtils::base64EncodeData(hex("bbcc")));

    // The name reader on its own: a zero byte that ends the message is fine.
    auto last = name({"end"});
    int64_t cursor = 0;
    std::string text;
    ASSERT_TRUE(qv_dns_read_name(last, &cursor, 0, &text));
    EXPECT_EQ(text, "end");
    EXPECT_EQ(cursor, int64_t(last.size()));
    cursor = 0;
    EXPECT_FALSE(qv_dns_read_name(last, &cursor, 3, &text));  // end inside the name
    EXPECT_EQ(cursor, 0);
}

// A label may hold any byte on the wire, a dot too, but the name is kept as
// dotted text, where "a.b" is two labels: a reply, a cache entry or an
// upstream question built from that text would name another host. Wherever
// a name is read the message is malformed, but for the mailbox of an SOA
// record, which names no host and may hold a dot in its first label.
TEST(QVDNSObject, DotInsideLabelIsRefused) {
    const QVDNSBytes q = hex("00010001");
    const QVDNSBytes dotted = name({"a.b", "test"});
    auto record = [](uint16_t type, const QVDNSBytes& rdata) {
        return concat({hex("c00c"),
                       {0, uint8_t(type)},
                       hex("0001 0000003c"),
                       {0, uint8_t(rdata.size())},
                       rdata});
    };
    struct Case {
        const char* what;
        QVDNSBytes bytes;
    };
    const std::vector<Case> cases = {
        {"question", message({1, 0, 0, 0}, concat({dotted, q}), 0x0100)},
        {"question label \".\"", message({1, 0, 0, 0}, concat({name({"."}), q}), 0x0100)},
        {"question label \"x.\" after others",
         message({1, 0, 0, 0}, concat({name({"www", "x.", "test"}), q}), 0x0100)},
        // The question's name reaches the label through a pointer.
        {"question through a pointer",
         message({1, 0, 0, 0}, concat({hex("c012"), q, dotted}), 0x0100)},
        {"answer owner", message({1, 1, 0, 0}, concat({name({"x", "test"}), q, dotted,
                                                       hex("0001 0001 0000003c 0004 c0000201")}))},
        {"authority owner",
         message({1, 0, 1, 0}, concat({name({"x", "test"}), q, dotted,
                                       hex("0001 0001 0000003c 0004 c0000201")}))},
        {"additional owner",
         message({1, 0, 0, 1}, concat({name({"x", "test"}), q, dotted,
                                       hex("0001 0001 0000003c 0004 c0000201")}))},
        {"CNAME target",
         message({1, 1, 0, 0}, concat({name({"x", "test"}), q, record(5, dotted)}))},
        {"SOA primary server",
         message({1, 0, 1, 0},
                 concat({name({"x", "test"}), q,
                         record(6, concat({dotted, name({"h", "test"}), QVDNSBytes(20, 0)}))}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(QVDNSObject::initWithData(c.bytes));
    }

    // The reader on its own refuses the label and leaves the cursor alone.
    int64_t cursor = 0;
    std::string text = "untouched";
    EXPECT_FALSE(qv_dns_read_name(dotted, &cursor, 0, &text));
    EXPECT_EQ(cursor, 0);
    EXPECT_EQ(text, "untouched");

    // The mailbox keeps its dot, escaped as zone files write it.
    auto soa = QVDNSObject::initWithData(
        message({1, 0, 1, 0},
                concat({name({"x", "test"}), q,
                        record(6, concat({name({"ns", "test"}), name({"john.doe", "test"}),
                                          hex("00000001 00000002 00000003 00000004 0000001e")}))}),
                0x8183));
    ASSERT_TRUE(soa);
    EXPECT_EQ(soa->authorities[0].data, "ns.test john\\.doe.test 1 2 3 4 30");
    EXPECT_EQ(soa->authorities[0].soaMinimum, 30);

    // A service binding's target is left without its view, as any other
    // target that does not read; the record stays.
    auto https = QVDNSObject::initWithData(message(
        {1, 1, 0, 0},
        concat({name({"x", "test"}), hex("00410001"), record(65, concat({hex("0001"), dotted}))})));
    ASSERT_TRUE(https);
    EXPECT_FALSE(https->answers[0].data);
}

TEST(QVDNSObject, Queries) {
    auto a = QVDNSObject::initWithDomain("Mixed.Example.TEST");
    auto aaaa = QVDNSObject::initWithDomain("v6.example.test", true);
    ASSERT_TRUE(a && aaaa);
    EXPECT_EQ(a->questions[0].qtype, 1);
    EXPECT_EQ(aaaa->questions[0].qtype, 28);
    EXPECT_FALSE(a->oriData);
    EXPECT_GE(a->id_num(), 1);
    EXPECT_LE(a->id_num(), 65534);

    auto wire = a->toData();
    auto parsed = QVDNSObject::initWithData(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->flag, (std::array<uint8_t, 2>{0x01, 0x00}));
    EXPECT_EQ(lower(parsed->questions[0].qname), "mixed.example.test");

    // The letter case changes between serialisations, the length never.
    std::set<QVDNSBytes> spellings;
    for (int i = 0; i < 20; ++i) {
        auto d = QVDNSQuestion::initWithDomain("abcdefghijklmnop.example.test").toData();
        EXPECT_EQ(d.size(), 35u);
        spellings.insert(d);
    }
    EXPECT_GT(spellings.size(), 1u);

    for (uint64_t t : {uint64_t{0}, uint64_t{1}, uint64_t{2}})
        EXPECT_EQ(QVDNSQuestion::initWithDomain("x.test", t).qtype, 1);
    EXPECT_EQ(QVDNSQuestion::initWithDomain("x.test", uint64_t{3}).qtype, 28);
    EXPECT_EQ(QVDNSQuestion::initWithDomain("x.test", uint64_t{4}).qtype, 65);
    EXPECT_EQ(QVDNSQuestion::buildDataOfDomain(""), QVDNSBytes{0});
    // A trailing dot is not an empty label on the wire.
    EXPECT_EQ(QVDNSQuestion::buildDataOfDomain("1..2."), hex("0131 0132 00"));
}

TEST(QVDNSObject, OverlongNamesOnOutput) {
    const std::string label64(64, 'x');
    auto q = QVDNSQuestion::initWithDomain("keep." + label64 + ".dropped.test");
    auto parsed = QVDNSObject::initWithData(message({1, 0, 0, 0}, q.toData(), 0x0100));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(lower(parsed->questions[0].qname), "keep");

    QVDNSAnswer answer;
    answer.ofDomain = label64 + ".test";
    answer.atype = 1;
    answer.aclass = 1;
    answer.rdata = {1, 2, 3, 4};
    auto a = answer.toData();
    EXPECT_EQ(a[0], 0);  // the root name
    EXPECT_EQ(a.size(), 1u + 10 + 4);

    QVDNSBytes plain;
    EXPECT_FALSE(qv_dns_encode_name("ok." + label64, QVDNSNameEncoding::Plain, plain));
    EXPECT_EQ(plain, hex("026f6b 00"));
    // 127 one-byte labels fill 255 bytes; the 128th is refused.
    std::string many;
    for (int i = 0; i < 128; ++i) many += i ? ".a" : "a";
    QVDNSBytes wire;
    EXPECT_FALSE(qv_dns_encode_name(many, QVDNSNameEncoding::Plain, wire));
    EXPECT_EQ(wire.size(), 255u);
}

TEST(QVDNSObject, ClientSubnet) {
    auto query = QVDNSObject::initWithData(
        hex("12340100000100000000000003776562057665797261076578616d706c650000010001"));
    ASSERT_TRUE(query);
    query->ecsSubnet = "192.0.2.55";
    auto wire = query->toData();
    ASSERT_EQ(wire.size(), 35u + 23u);
    EXPECT_EQ(wire[11], 1);  // ARCOUNT
    EXPECT_EQ(QVDNSBytes(wire.end() - 23, wire.end()),
              hex("00 0029 1000 00000000 000c 0008 0008 0001 20 00 c0000237"));
    auto parsed = QVDNSObject::initWithData(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(lower(parsed->questions[0].qname), "web.veyra.example");

    query->ecsSubnet = "2001:db8::5";
    auto v6 = query->toData();
    EXPECT_EQ(QVDNSBytes(v6.end() - 20, v6.end()),
              hex("0002 80 00 20010db8000000000000000000000005"));

    // A request with an OPT record of its own gets the option inside it.
    auto withOPT = QVDNSObject::initWithData(
        hex("1234 0100 0001 0000 0000 0001 03776562057665797261076578616d706c6500 0001 0001"
            "00 0029 1000 00000000 0000"));
    ASSERT_TRUE(withOPT);
    withOPT->ecsSubnet = "192.0.2.55";
    auto merged = QVDNSObject::initWithData(withOPT->toData());
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->additionals.size(), 1u);
    EXPECT_EQ(merged->arCount, 1);
    EXPECT_EQ(merged->additionals[0].rdata, hex("0008 0008 0001 20 00 c0000237"));

    query->ecsSubnet = "not an address";
    EXPECT_EQ(query->toData()[11], 0);  // nothing added, nothing counted
    EXPECT_EQ(QVDNSObject::readBitOf(0x81, 7), 1);
    EXPECT_EQ(QVDNSObject::readBitOf(0x81, 1), 0);
    EXPECT_EQ(QVDNSObject::readBitOf(0x81, 8), -1);
}

TEST(QVDNSObject, QuestionWire) {
    // "Ab.c" A IN after the header, then an answer pointing back at it.
    const QVDNSBytes question = hex("0241 62 0163 00 0001 0001");
    QVDNSBytes reply = message({1, 1, 0, 0}, question);
    const QVDNSBytes answer = hex("c00c 0001 0001 0000003c 0004 c0000201");
    reply.insert(reply.end(), answer.begin(), answer.end());
    auto wire = qv_dns_question_wire(reply);
    EXPECT_EQ(QVDNSBytes(wire.begin(), wire.end()), question);
    EXPECT_EQ(wire.data(), reply.data() + 12);

    const struct {
        const char* what;
        QVDNSBytes bytes;
    } none[] = {
        {"no header", hex("1234 8180 0001 0000 0000")},
        {"no question", message({0, 0, 0, 0}, {})},
        {"two questions", message({2, 0, 0, 0}, question)},
        {"a compressed name", message({1, 0, 0, 0}, hex("c00c 0001 0001"))},
        {"no end to the name", message({1, 0, 0, 0}, hex("0241 62"))},
        {"no type and class", message({1, 0, 0, 0}, hex("0241 62 00 0001"))},
        {"a label over 63 bytes", message({1, 0, 0, 0}, hex("40"))},
        {"a name over 255 bytes",
         [] {
             const std::string l(63, 'a');
             return message({1, 0, 0, 0}, concat({name({l, l, l, l, "b"}), hex("0001 0001")}));
         }()},
    };
    for (const auto& c : none) EXPECT_TRUE(qv_dns_question_wire(c.bytes).empty()) << c.what;
}
