// ShadowsocksR members. No Debian package has a ShadowsocksR server, so the
// wire formats are checked byte for byte against the framing as written in
// the member descriptions: the tests parse what the members send with their
// own reading of the layouts (HMACs, checksums, lengths, padding rules, the
// sub-cipher through OpenSSL directly) and build what a server sends.

#include "ssr_plugin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "ss_cipher.h"
#include "ssr_members.h"
#include "ssr_test_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ssrtest::b64;
using ssrtest::cat;
using ssrtest::ChainServer;
using ssrtest::hmacMD5;
using ssrtest::le32;

// A reproducible random source and clock for the whole file.
uint64_t g_counter = 0;
void counterRandom(void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((g_counter++ * 167 + 13) >> 3);
}
uint64_t fixedClock() { return 1700000000; }

class SSRTest : public ::testing::Test {
protected:
    void SetUp() override {
        ss_set_random_source_for_testing(counterRandom);
        qv::detail::ssr_set_clock_for_testing(fixedClock);
    }
    void TearDown() override {
        ss_set_random_source_for_testing(nullptr);
        qv::detail::ssr_set_clock_for_testing(nullptr);
    }
};

// One member instance as the stream adapter sets it up.
struct Member {
    std::unique_ptr<ssr_plugin> plugin;
    void* global = nullptr;
    ssr_instance* inst = nullptr;
    Bytes key, iv;
    std::string param;

    Member(const char* name, Bytes key_, Bytes iv_, const char* param_ = nullptr, int headLen = 7,
           uint16_t port = 8388, const char* host = "203.0.113.5", uint16_t overhead = 0)
        : plugin(ssr_plugin_for_name(name)), key(std::move(key_)), iv(std::move(iv_)) {
        if (!plugin) return;
        if (param_) param = param_;
        global = plugin->new_shared_state();
        inst = plugin->new_instance();
        ssr_settings s;
        std::strncpy(s.server_host, host, 255);
        s.server_port = port;
        s.param = param_ && *param_ ? param.c_str() : nullptr;
        s.global = global;
        s.iv = iv.data();
        s.iv_len = static_cast<uint16_t>(iv.size());
        s.key = key.data();
        s.key_len = static_cast<uint16_t>(key.size());
        s.head_len = headLen;
        s.tcp_mss = 1452;
        s.overhead = overhead ? overhead : static_cast<uint16_t>(plugin->overhead(inst));
        s.buffer_size = 16383;
        plugin->set_settings(inst, &s);
    }
    ~Member() {
        if (inst) plugin->free_instance(inst);
        if (global) plugin->free_shared_state(global);
    }

    // Runs one transform over a copy of the data in a malloc'ed buffer.
    int run(ssr_transform op, const Bytes& in, Bytes* out) {
        uint64_t cap = in.size() ? in.size() : 1;
        auto* buf = static_cast<uint8_t*>(std::malloc(cap));
        if (!in.empty()) std::memcpy(buf, in.data(), in.size());
        int n = op(inst, &buf, static_cast<int>(in.size()), &cap);
        if (n > 0)
            out->assign(buf, buf + n);
        else
            out->clear();
        std::free(buf);
        return n;
    }
    int unwrap(const Bytes& in, Bytes* out, int* sendBack) {
        uint64_t cap = in.size() ? in.size() : 1;
        auto* buf = static_cast<uint8_t*>(std::malloc(cap));
        if (!in.empty()) std::memcpy(buf, in.data(), in.size());
        int n = plugin->obfs_unwrap(inst, &buf, static_cast<int>(in.size()), &cap, sendBack);
        if (n > 0)
            out->assign(buf, buf + n);
        else
            out->clear();
        std::free(buf);
        return n;
    }
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes seq(size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}
uint32_t be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
uint32_t le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
Bytes hmacSHA1(const Bytes& key, const uint8_t* d, size_t n) {
    Bytes out(20);
    hmac_sha1_digest(out.data(), d, n, key.data(), key.size());
    return out;
}
Bytes aesDecryptBlock(const uint8_t* in, const uint8_t key[16]) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex2(c, EVP_aes_128_ecb(), key, nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(32);
    int n = 0;
    EVP_DecryptUpdate(c, out.data(), &n, in, 16);
    EVP_CIPHER_CTX_free(c);
    out.resize(16);
    return out;
}
// MD5(base64(user key) || salt): the members' AES key.
Bytes blockKey(const Bytes& userKey, const std::string& salt) {
    std::string x = b64(userKey) + salt;
    Bytes k(16);
    md5_digest(k.data(), reinterpret_cast<const uint8_t*>(x.data()), x.size());
    return k;
}

}  // namespace

TEST_F(SSRTest, RegistryAndOperationTables) {
    EXPECT_FALSE(ssr_plugin_for_name(nullptr));
    EXPECT_FALSE(ssr_plugin_for_name("origin"));
    EXPECT_FALSE(ssr_plugin_for_name("plain"));
    EXPECT_FALSE(ssr_plugin_for_name("auth_chain_g"));
    EXPECT_FALSE(ssr_plugin_for_name("HTTP_SIMPLE")) << "exact, case-sensitive";
    struct Row {
        const char* name;
        int overhead;
        bool seal, wrap, unwrap, open, udp;
    } rows[] = {
        {"http_simple", 0, false, true, true, false, false},
        {"http_post", 0, false, true, true, false, false},
        {"tls1.2_ticket_auth", 5, false, true, true, false, false},
        {"auth_sha1", 0, true, false, false, true, false},
        {"auth_sha1_v2", 0, true, false, false, true, false},
        {"auth_sha1_v4", 0, true, false, false, true, false},
        {"auth_aes128_md5", 9, true, false, false, true, true},
        {"auth_aes128_sha1", 9, true, false, false, true, true},
        {"auth_chain_a", 4, true, false, false, true, true},
        {"auth_chain_f", 4, true, false, false, true, true},
        {"auth_akarin_rand", 4, true, false, false, true, true},
        {"auth_akarin_spec_a", 4, true, false, false, true, true},
    };
    for (const auto& r : rows) {
        auto p = ssr_plugin_for_name(r.name);
        ASSERT_TRUE(p) << r.name;
        ssr_instance* i = p->new_instance();
        EXPECT_EQ(p->overhead(i), r.overhead) << r.name;
        EXPECT_EQ(p->protocol_seal != nullptr, r.seal) << r.name;
        EXPECT_EQ(p->obfs_wrap != nullptr, r.wrap) << r.name;
        EXPECT_EQ(p->obfs_unwrap != nullptr, r.unwrap) << r.name;
        EXPECT_EQ(p->protocol_open != nullptr, r.open) << r.name;
        EXPECT_EQ(p->protocol_seal_udp != nullptr, r.udp) << r.name;
        EXPECT_EQ(p->protocol_open_udp != nullptr, r.udp) << r.name;
        p->free_instance(i);
    }
}

TEST_F(SSRTest, SharedUtilities) {
    Bytes name(2 + 200, 'a');
    name[0] = 3;
    name[1] = 200;
    EXPECT_EQ(ssr_address_header_size(name.data(), static_cast<int>(name.size()), 30), 204);
    uint8_t v4[] = {1, 0}, v6[] = {4, 0}, other[] = {2, 0};
    EXPECT_EQ(ssr_address_header_size(v4, 2, 30), 7);
    EXPECT_EQ(ssr_address_header_size(v6, 2, 30), 19);
    EXPECT_EQ(ssr_address_header_size(other, 2, 30), 30);
    EXPECT_EQ(ssr_address_header_size(v4, 1, 30), 30);

    int32_t list[] = {100, 900, 1400};
    EXPECT_EQ(ssr_lower_bound(list, 3, 1500), 3u);
    EXPECT_EQ(ssr_lower_bound(list, 3, 900), 1u);
    EXPECT_EQ(ssr_lower_bound(list, 3, 50), 0u);

    ssr_crc32_init();
    EXPECT_EQ(ssr_crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
    uint8_t pkt[7] = {'a', 'b', 'c'};
    ssr_crc32_fill_trailer(pkt, 7);
    EXPECT_EQ(ssr_crc32(pkt, 7), 0xFFFFFFFFu);
    EXPECT_EQ(ssr_adler32(reinterpret_cast<const uint8_t*>("Wikipedia"), 9), 0x11E60398u);
    Bytes big(20000, 0xFF);
    ssr_adler32_fill_trailer(big.data(), big.size());
    EXPECT_TRUE(ssr_adler32_check_trailer(big.data(), big.size()));
    big[5] ^= 1;
    EXPECT_FALSE(ssr_adler32_check_trailer(big.data(), big.size()));

    // xorshift128+: the missing seed bytes are zero; the sequence by hand.
    uint64_t a[2], b[2];
    uint8_t three[3] = {1, 2, 3};
    uint8_t sixteen[16] = {1, 2, 3};
    ssr_xorshift_seed(a, three, 3);
    ssr_xorshift_seed(b, sixteen, 16);
    EXPECT_EQ(a[0], 0x030201u);
    EXPECT_EQ(a[1], 0u);
    uint64_t x = 0x030201, y = 0;
    x ^= x << 23;
    x ^= x >> 17;
    x ^= y ^ (y >> 26);
    EXPECT_EQ(ssr_xorshift_next(a), x + y);
    EXPECT_EQ(a[0], 0u);
    EXPECT_EQ(a[1], x);
    EXPECT_EQ(ssr_xorshift_next(b), x + y);
    uint64_t c[2];
    ssr_xorshift_seed_with_length(c, sixteen, 0x0506, 0);
    EXPECT_EQ(c[0], 0x030506u) << "bytes 0-1 carry the length, little-endian";

    ssr_auth_global g;
    g.connection_id = 0xFF000000u;
    uint8_t before[8];
    std::memcpy(before, g.local_client_id, 8);
    uint32_t id = ssr_next_connection_id(&g);
    EXPECT_LT(id, 0x01000000u);
    EXPECT_NE(0, std::memcmp(before, g.local_client_id, 8));
}

TEST_F(SSRTest, HttpSimpleRequestCarriesTheHead) {
    Member m("http_simple", seq(16), seq(16, 100), nullptr, 7, 8080, "203.0.113.5");
    Bytes data = {1, 127, 0, 0, 1, 0x1F, 0x90, 'x', 'y', 'z'};
    Bytes out;
    ASSERT_GT(m.run(m.plugin->obfs_wrap, data, &out), 0);
    std::string text(out.begin(), out.end());
    ASSERT_EQ(text.rfind("GET /", 0), 0u);
    size_t end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string path = text.substr(5, text.find(' ', 5) - 5);
    ASSERT_EQ(path.size() % 3, 0u);
    size_t h = path.size() / 3;
    EXPECT_GE(h, 7u) << "the whole address header rides in the path";
    for (size_t i = 0; i < h; ++i) {
        EXPECT_EQ(path[3 * i], '%');
        EXPECT_EQ(std::stoi(path.substr(3 * i + 1, 2), nullptr, 16), data[i]);
        EXPECT_TRUE(std::islower(path[3 * i + 1]) || std::isdigit(path[3 * i + 1]));
    }
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(end + 4), out.end()),
              Bytes(data.begin() + static_cast<long>(h), data.end()));
    EXPECT_NE(text.find("\r\nHost: 203.0.113.5:8080\r\n"), std::string::npos);
    EXPECT_NE(text.find("User-Agent: Mozilla/"), std::string::npos);
    // Later pieces pass unchanged.
    Bytes later;
    EXPECT_EQ(m.run(m.plugin->obfs_wrap, data, &later), 10);
    EXPECT_EQ(later, data);

    // The first response header is stripped, a piece without its end dropped.
    int sendBack = 7;
    Bytes plain;
    EXPECT_EQ(m.unwrap(bytesOf("HTTP/1.1 200 OK\r\nX: y"), &plain, &sendBack), 0);
    EXPECT_EQ(sendBack, 0);
    EXPECT_EQ(m.unwrap(bytesOf("HTTP/1.1 200 OK\r\n\r\nbody"), &plain, &sendBack), 4);
    EXPECT_EQ(plain, bytesOf("body"));
    EXPECT_EQ(m.unwrap(bytesOf("\r\n\r\nraw"), &plain, &sendBack), 7);
}

TEST_F(SSRTest, HttpPostWithHostListAndCustomHeaders) {
    Member m("http_post", seq(16), seq(16), "a.test,b.test#X-One: 1\\nX-Two: 2", 7, 80);
    Bytes out;
    ASSERT_GT(m.run(m.plugin->obfs_wrap, seq(20), &out), 0);
    std::string text(out.begin(), out.end());
    EXPECT_EQ(text.rfind("POST /", 0), 0u);
    bool hostA = text.find("\r\nHost: a.test\r\n") != std::string::npos;
    bool hostB = text.find("\r\nHost: b.test\r\n") != std::string::npos;
    EXPECT_TRUE(hostA != hostB) << text;
    EXPECT_NE(text.find("\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("User-Agent"), std::string::npos);
}

TEST_F(SSRTest, TlsTicketAuthHandshakeAndRecords) {
    Bytes key = seq(16, 9);
    Member m("tls1.2_ticket_auth", key, seq(16), nullptr, 7, 443, "198.51.100.7");
    const uint8_t* clientId = static_cast<const uint8_t*>(m.global);
    Bytes hmacKey = cat(key, Bytes(clientId, clientId + 32));

    Bytes early = seq(300, 1), hello;
    ASSERT_GT(m.run(m.plugin->obfs_wrap, early, &hello), 0);
    ASSERT_GE(hello.size(), 200u);
    EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 3), (Bytes{0x16, 0x03, 0x01}));
    size_t recordLen = be16(&hello[3]);
    EXPECT_EQ(hello.size(), recordLen + 5);
    EXPECT_EQ(hello[5], 0x01);
    EXPECT_EQ((hello[7] << 8 | hello[8]), static_cast<int>(recordLen - 4));
    // Client random: time, 18 random bytes, HMAC-SHA1 of those 22 bytes.
    const uint8_t* random = &hello[11];
    EXPECT_EQ(be16(random) << 16 | be16(random + 2), 1700000000u);
    Bytes mac = hmacSHA1(hmacKey, random, 22);
    EXPECT_EQ(Bytes(random + 22, random + 32), Bytes(mac.begin(), mac.begin() + 10));
    EXPECT_EQ(hello[43], 0x20);
    EXPECT_EQ(Bytes(&hello[44], &hello[76]), Bytes(clientId, clientId + 32));
    // The numeric host leaves the server name empty: 00 00 00 05 00 03 00 00 00.
    size_t ext = 76 + 2 + 28 + 2 + 2;
    EXPECT_EQ(Bytes(&hello[ext], &hello[ext + 5]), (Bytes{0xFF, 0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Bytes(&hello[ext + 5], &hello[ext + 14]),
              (Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00}));
    // Data written before the handshake ends is held.
    Bytes held;
    EXPECT_EQ(m.run(m.plugin->obfs_wrap, seq(50, 2), &held), 0);

    // ServerHello: bytes 33..42 authenticate bytes 11..32.
    Bytes serverHello(120, 0x16);
    Bytes smac = hmacSHA1(hmacKey, &serverHello[11], 22);
    std::copy(smac.begin(), smac.begin() + 10, serverHello.begin() + 33);
    int sendBack = 0;
    Bytes ignored;
    EXPECT_EQ(m.unwrap(Bytes(serverHello.begin(), serverHello.begin() + 75), &ignored, &sendBack),
              -1);
    EXPECT_EQ(m.unwrap(serverHello, &ignored, &sendBack), 0);
    EXPECT_EQ(sendBack, 1);
    Bytes bad = serverHello;
    bad[20] ^= 1;
    Member other("tls1.2_ticket_auth", key, seq(16));
    EXPECT_EQ(other.unwrap(bad, &ignored, &sendBack), -1);

    Bytes finish;
    ASSERT_GT(m.run(m.plugin->obfs_wrap, {}, &finish), 0);
    EXPECT_EQ(Bytes(finish.begin(), finish.begin() + 11),
              (Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20}));
    Bytes fmac = hmacSHA1(hmacKey, finish.data(), 33);
    EXPECT_EQ(Bytes(&finish[33], &finish[43]), Bytes(fmac.begin(), fmac.begin() + 10));
    // Then the held data, in order, as records.
    Bytes rest(finish.begin() + 43, finish.end());
    EXPECT_EQ(rest, cat(cat(Bytes{0x17, 0x03, 0x03, 0x01, 0x2C}, early),
                        cat(Bytes{0x17, 0x03, 0x03, 0x00, 0x32}, seq(50, 2))));

    // Established: 5000 bytes become records of 100..4195 while more than
    // 2048 remain, then one record with the rest.
    Bytes records;
    Bytes big = seq(5000, 3);
    ASSERT_GT(m.run(m.plugin->obfs_wrap, big, &records), 0);
    Bytes joined;
    size_t remaining = 5000;
    for (size_t off = 0; off < records.size();) {
        ASSERT_EQ(records[off], 0x17);
        size_t len = be16(&records[off + 3]);
        if (off + 5 + len < records.size()) {
            EXPECT_GE(len, 100u);
            EXPECT_LE(len, 4195u);
            EXPECT_GT(remaining, 2048u);
        }
        joined.insert(joined.end(), records.begin() + static_cast<long>(off + 5),
                      records.begin() + static_cast<long>(off + 5 + len));
        remaining -= len;
        off += 5 + len;
    }
    EXPECT_EQ(joined, big);

    // Incoming records, split anywhere, lose their headers.
    Bytes in = cat(cat(Bytes{0x17, 0x03, 0x03, 0x00, 0x03}, {7, 8, 9}),
                   cat(Bytes{0x17, 0x03, 0x03, 0x00, 0x02}, {10, 11}));
    Bytes got, part;
    m.unwrap(Bytes(in.begin(), in.begin() + 6), &part, &sendBack);
    got = cat(got, part);
    m.unwrap(Bytes(in.begin() + 6, in.end()), &part, &sendBack);
    got = cat(got, part);
    EXPECT_EQ(got, (Bytes{7, 8, 9, 10, 11}));
    EXPECT_EQ(m.unwrap(Bytes{0x15, 0x03, 0x03, 0x00, 0x01, 0x00}, &part, &sendBack), -1);
}

TEST_F(SSRTest, AuthSha1FamilyPackets) {
    Bytes key = seq(16, 40), iv = seq(16, 80);
    Bytes macKey = cat(iv, key);
    Bytes header(30);
    header[0] = 3;
    header[1] = 26;  // a 26-character name: header of 30 bytes
    Bytes data = cat(header, seq(5000, 5));
    for (const char* name : {"auth_sha1", "auth_sha1_v2", "auth_sha1_v4"}) {
        int version = name[9] == '\0' ? 1 : name[11] - '0';
        Member m(name, key, iv);
        Bytes wire;
        ASSERT_GT(m.run(m.plugin->protocol_seal, data, &wire), 0) << name;
        std::vector<Bytes> payloads;
        size_t off = 0;
        // Authentication packet.
        size_t total = version == 4 ? be16(&wire[0]) : be16(&wire[4]);
        Bytes auth(wire.begin(), wire.begin() + static_cast<long>(total));
        Bytes mac = hmacSHA1(macKey, auth.data(), total - 10);
        EXPECT_EQ(Bytes(auth.end() - 10, auth.end()), Bytes(mac.begin(), mac.begin() + 10)) << name;
        uint8_t crc[4];
        if (version == 1) {
            ssr_crc32_to(key.data(), key.size(), crc);
            EXPECT_EQ(Bytes(crc, crc + 4), Bytes(auth.begin(), auth.begin() + 4));
        } else if (version == 4) {
            Bytes c = cat(Bytes(auth.begin(), auth.begin() + 2), cat(bytesOf("auth_sha1_v4"), key));
            ssr_crc32_to(c.data(), c.size(), crc);
            EXPECT_EQ(Bytes(crc, crc + 4), Bytes(auth.begin() + 2, auth.begin() + 6));
        }
        // The authentication packet carries the 30 header bytes, last before the MAC.
        EXPECT_EQ(Bytes(auth.end() - 40, auth.end() - 10), header) << name;
        off = total;
        while (off < wire.size()) {
            const uint8_t* p = &wire[off];
            size_t len = be16(p);
            ASSERT_TRUE(ssr_adler32_check_trailer(p, len)) << name;
            size_t start;
            if (version == 1) {
                start = 2 + p[2];
            } else {
                size_t f = version == 4 ? 4 : 2;
                if (version == 4) {
                    EXPECT_EQ(le16(p + 2), ssr_crc32(p, 2) & 0xFFFF);
                }
                start = f + (p[f] == 0xFF ? be16(p + f + 1) : p[f]);
            }
            payloads.emplace_back(p + start, p + len - 4);
            if (version != 1 && payloads.back().size() == 2000) {
                EXPECT_EQ(len, version == 2 ? 2007u : 2009u);
            }
            off += len;
        }
        ASSERT_EQ(payloads.size(), 3u) << name;
        EXPECT_EQ(payloads[0].size(), 2000u);
        EXPECT_EQ(payloads[1].size(), 2000u);
        EXPECT_EQ(payloads[2].size(), 1000u);
        EXPECT_EQ(cat(cat(payloads[0], payloads[1]), payloads[2]), seq(5000, 5));

        // Incoming: the same data packets. Split, then tampered.
        Bytes reply(wire.begin() + static_cast<long>(total), wire.end());
        Bytes out1, out2;
        EXPECT_EQ(m.run(m.plugin->protocol_open, Bytes(reply.begin(), reply.begin() + 2100), &out1),
                  2000)
            << name;
        EXPECT_EQ(m.run(m.plugin->protocol_open, Bytes(reply.begin() + 2100, reply.end()), &out2),
                  3000);
        EXPECT_EQ(cat(out1, out2), seq(5000, 5));
        Bytes bad(reply.begin(), reply.begin() + 2100);
        bad[50] ^= 1;
        EXPECT_EQ(m.run(m.plugin->protocol_open, bad, &out1), -1) << name;
    }
}

TEST_F(SSRTest, AuthAes128Packets) {
    Bytes key = seq(16, 40), iv = seq(16, 80);
    Bytes macKey = cat(iv, key);
    for (bool sha1 : {false, true}) {
        const char* name = sha1 ? "auth_aes128_sha1" : "auth_aes128_md5";
        Member m(name, key, iv, "1234:secret");
        Bytes userKey(sha1 ? 20 : 16);
        if (sha1)
            sha1_digest(userKey.data(), reinterpret_cast<const uint8_t*>("secret"), 6);
        else
            md5_digest(userKey.data(), reinterpret_cast<const uint8_t*>("secret"), 6);
        auto mac = [&](const Bytes& k, const uint8_t* d, size_t n) {
            return sha1 ? hmacSHA1(k, d, n) : hmacMD5(k, d, n);
        };
        Bytes data = seq(3000, 1), wire;
        ASSERT_GT(m.run(m.plugin->protocol_seal, data, &wire), 0);
        // Authentication packet.
        Bytes lead = mac(macKey, &wire[0], 1);
        EXPECT_EQ(Bytes(&wire[1], &wire[7]), Bytes(lead.begin(), lead.begin() + 6));
        EXPECT_EQ(le32(&wire[7]), 1234u);
        Bytes check = mac(macKey, &wire[7], 20);
        EXPECT_EQ(Bytes(&wire[27], &wire[31]), Bytes(check.begin(), check.begin() + 4));
        Bytes block = aesDecryptBlock(&wire[11], blockKey(userKey, name).data());
        EXPECT_EQ(le32(&block[0]), 1700000000u);
        size_t total = le16(&block[12]), pad = le16(&block[14]);
        ASSERT_LE(total, wire.size());
        EXPECT_EQ(total, 31 + pad + 1200 + 4) << "1200 bytes ride in the authentication packet";
        Bytes tail = mac(userKey, wire.data(), total - 4);
        EXPECT_EQ(Bytes(&wire[total - 4], &wire[total]), Bytes(tail.begin(), tail.begin() + 4));
        EXPECT_EQ(Bytes(&wire[31 + pad], &wire[31 + pad + 1200]), seq(1200, 1));
        // One data packet with the other 1800 bytes, keyed by user key || 1.
        const uint8_t* d = &wire[total];
        size_t dlen = le16(d);
        EXPECT_EQ(total + dlen, wire.size());
        Bytes k1 = cat(userKey, {1, 0, 0, 0});
        Bytes lengthMac = mac(k1, d, 2);
        EXPECT_EQ(Bytes(d + 2, d + 4), Bytes(lengthMac.begin(), lengthMac.begin() + 2));
        size_t r = d[4] == 0xFF ? le16(d + 5) : d[4];
        EXPECT_EQ(Bytes(d + 4 + r, d + dlen - 4), Bytes(data.begin() + 1200, data.end()));

        // Incoming packet built by hand, keyed with receive number 1.
        Bytes pkt = {0, 0, 0, 0, 3, 9, 9};
        Bytes payload = bytesOf("hello");
        pkt = cat(pkt, payload);
        pkt.resize(pkt.size() + 4);
        pkt[0] = static_cast<uint8_t>(pkt.size());
        Bytes h2 = mac(k1, pkt.data(), 2);
        pkt[2] = h2[0], pkt[3] = h2[1];
        Bytes h4 = mac(k1, pkt.data(), pkt.size() - 4);
        std::copy(h4.begin(), h4.begin() + 4, pkt.end() - 4);
        Bytes opened;
        EXPECT_EQ(m.run(m.plugin->protocol_open, pkt, &opened), 5);
        EXPECT_EQ(opened, payload);
        // The same packet again is keyed with receive number 2 now: refused.
        EXPECT_EQ(m.run(m.plugin->protocol_open, pkt, &opened), -1);
    }
    // Without "uid:key" the stream key is the user key and the id random.
    Member plain("auth_aes128_md5", key, iv, "no-colon");
    Bytes wire;
    ASSERT_GT(plain.run(plain.plugin->protocol_seal, seq(10), &wire), 0);
    size_t total = wire.size();
    Bytes tail = hmacMD5(key, wire.data(), total - 4);
    EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), Bytes(tail.begin(), tail.begin() + 4));
}

TEST_F(SSRTest, AuthChainAAgainstAServerBuiltFromTheFraming) {
    Bytes key = seq(16, 40), iv = seq(16, 80);
    Member m("auth_chain_a", key, iv, "77:user-secret", 7, 8388, "203.0.113.5", 4);
    ChainServer server;
    server.key = key;
    server.userKey = bytesOf("user-secret");
    server.macKey = cat(iv, key);

    Bytes data = seq(5000, 9), wire;
    ASSERT_GT(m.run(m.plugin->protocol_seal, data, &wire), 0);
    uint32_t uid = 0;
    ASSERT_TRUE(server.readHeader(wire, &uid));
    EXPECT_EQ(uid, 77u);
    Bytes block = aesDecryptBlock(&wire[16], blockKey(server.userKey, "auth_chain_a").data());
    EXPECT_EQ(le32(&block[0]), 1700000000u);
    EXPECT_EQ(le16(&block[12]), 4u) << "the overhead";
    EXPECT_EQ(le16(&block[14]), 0u);
    size_t off = 36;
    Bytes got;
    std::vector<size_t> sizes;
    while (off < wire.size()) {
        Bytes payload;
        ASSERT_TRUE(server.readPacket(wire, &off, &payload)) << "packet at " << off;
        sizes.push_back(payload.size());
        got = cat(got, payload);
    }
    EXPECT_EQ(got, data);
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 1200u);
    EXPECT_EQ(sizes[1], 1448u) << "segment limit 1452 less the overhead";

    // Replies: the first carries the server's segment size in front.
    Bytes first = server.writePacket(cat(Bytes{0x00, 0x05}, bytesOf("abc")));
    Bytes second = server.writePacket(bytesOf("defgh"));
    Bytes both = cat(first, second), opened;
    EXPECT_EQ(m.run(m.plugin->protocol_open, Bytes(both.begin(), both.begin() + 3), &opened), 0);
    EXPECT_EQ(m.run(m.plugin->protocol_open, Bytes(both.begin() + 3, both.end()), &opened), 8);
    EXPECT_EQ(opened, bytesOf("abcdefgh"));
    EXPECT_EQ(m.inst->settings.tcp_mss, 0x0500);

    // A tampered reply fails and empties the receive buffer.
    Bytes bad = server.writePacket(bytesOf("xyz"));
    bad[2] ^= 1;
    EXPECT_EQ(m.run(m.plugin->protocol_open, bad, &opened), -1);
}

TEST_F(SSRTest, AuthChainPaddingRulesAndLists) {
    // auth_chain_a pads a 1441-byte piece with nothing and a 100-byte piece
    // with fewer than 1021 bytes.
    Member a("auth_chain_a", seq(16), seq(16), nullptr, 7, 8388, "h", 4);
    Bytes first;
    ASSERT_GT(a.run(a.plugin->protocol_seal, seq(1), &first), 0);  // header out of the way
    Bytes big, small;
    a.inst->settings.tcp_mss = 4000;
    ASSERT_EQ(a.run(a.plugin->protocol_seal, seq(1441), &big), 1441 + 4);
    ASSERT_GT(a.run(a.plugin->protocol_seal, seq(100), &small), 0);
    EXPECT_LT(small.size(), 100u + 1021u + 4u);

    // auth_chain_d: a piece beyond its largest list value gets no padding.
    Member d("auth_chain_d", seq(16), seq(16), nullptr, 7, 8388, "h", 4);
    ASSERT_GT(d.run(d.plugin->protocol_seal, seq(1), &first), 0);
    d.inst->settings.tcp_mss = 4000;
    Bytes out;
    EXPECT_EQ(d.run(d.plugin->protocol_seal, seq(2500), &out), 2500 + 4);
}

TEST_F(SSRTest, AkarinSendsTheFourByteHeaderAfterTheServersFirstPacket) {
    Bytes key = seq(16, 40), iv = seq(16, 80);
    Member m("auth_akarin_rand", key, iv, "5:k", 7, 8388, "h", 4);
    Bytes wire;
    ASSERT_GT(m.run(m.plugin->protocol_seal, seq(10), &wire), 0);
    // Block bytes 12-15: overhead and 1024.
    Bytes block = aesDecryptBlock(&wire[16], blockKey(bytesOf("k"), "auth_akarin_rand").data());
    EXPECT_EQ(le16(&block[12]), 4u);
    EXPECT_EQ(le16(&block[14]), 1024u);
    Bytes lch = hmacMD5(cat(iv, key), wire.data(), 4);
    // The data of the first packet follows its 2 length bytes directly.
    size_t n = (wire[36] ^ lch[14]) | ((wire[37] ^ lch[15]) << 8);
    EXPECT_EQ(n, 10u);
}

TEST_F(SSRTest, DatagramsOfAuthAes128AndAuthChain) {
    Bytes key = seq(16, 40);
    Member aes("auth_aes128_md5", key, {}, "9:pw");
    Bytes sealed;
    ASSERT_EQ(aes.run(aes.plugin->protocol_seal_udp, seq(30), &sealed), 38);
    EXPECT_EQ(le32(&sealed[30]), 9u);
    Bytes reply = seq(20);
    Bytes mac = hmacMD5(key, reply.data(), reply.size());
    reply.insert(reply.end(), mac.begin(), mac.begin() + 4);
    Bytes opened;
    EXPECT_EQ(aes.run(aes.plugin->protocol_open_udp, reply, &opened), 20);
    reply[0] ^= 1;
    EXPECT_EQ(aes.run(aes.plugin->protocol_open_udp, reply, &opened), 0);

    Member chain("auth_chain_a", key, {}, "9:pw");
    Bytes out;
    int len = chain.run(chain.plugin->protocol_seal_udp, seq(30), &out);
    ASSERT_GE(len, 38);
    Bytes check = hmacMD5(bytesOf("pw"), out.data(), out.size() - 1);
    EXPECT_EQ(out.back(), check[0]);
    Bytes h = hmacMD5(key, &out[out.size() - 8], 3);
    uint8_t uid[4];
    for (int i = 0; i < 4; ++i) uid[i] = out[out.size() - 5 + i] ^ h[i];
    EXPECT_EQ(le32(uid), 9u);
    EXPECT_EQ(chain.run(chain.plugin->protocol_open_udp, Bytes(8), &opened), 0);
}
