#include "QVQPACKEncoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace {

using Bytes = std::vector<uint8_t>;
using HeaderList = QVQPACKEncoder::HeaderList;
using HeaderMap = QVQPACKEncoder::HeaderMap;

HeaderMap mapOf(const HeaderList& list) {
    HeaderMap m;
    for (const auto& [name, value] : list) m.insert_or_assign(name, value);
    return m;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(QVQPACKEncoder, EmptyListIsThePrefixAlone) {
    QVQPACKEncoder codec;
    EXPECT_EQ(codec.encodeHeaders({}), Bytes({0x00, 0x00}));
    EXPECT_EQ(codec.decodeHeaders(Bytes{0x00, 0x00}, 0), HeaderMap{});
}

TEST(QVQPACKEncoder, MethodGetIsStaticEntry17) {
    QVQPACKEncoder codec;
    EXPECT_EQ(codec.encodeHeaders({{":method", "GET"}}), Bytes({0x00, 0x00, 0xD1}));
}

TEST(QVQPACKEncoder, RoundTrips) {
    std::string allBytes;
    for (int c = 0x20; c < 0x7F; ++c) allBytes += char(c);
    HeaderList many;
    for (int i = 0; i < 600; ++i)
        many.emplace_back("x-field-" + std::to_string(i), std::string(i % 40, char('a' + i % 26)));
    const std::vector<HeaderList> cases = {
        // A request as the HTTP/3 client sends it, and an extended CONNECT.
        {{":method", "POST"},
         {":scheme", "https"},
         {":authority", "dns.example:8443"},
         {":path", "/dns-query"},
         {"content-type", "application/dns-message"},
         {"accept", "application/dns-message"},
         {"content-length", "33"}},
        {{":method", "CONNECT"},
         {":protocol", "connect-udp"},
         {":scheme", "https"},
         {":authority", "proxy.example:443"},
         {":path", "/.well-known/masque/udp/192.0.2.6/443/"},
         {"capsule-protocol", "?1"}},
        // Static names and full static entries beside literal names.
        {{":status", "200"}, {":status", "233"}, {"server", "caddy"}, {"hysteria-udp", "true"}},
        {{"x-empty", ""}, {"cache-control", ""}, {"", "nameless"}},
        // Text beyond ASCII, every printable byte, and long values.
        {{"x-text", "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80"}, {"x-all", allBytes}},
        {{"x-long", std::string(16384, 'z')}, {"x-longer", std::string(65000, '\x01')}},
        many,
    };
    QVQPACKEncoder codec;
    for (const auto& list : cases) {
        const auto section = codec.encodeHeaders(list);
        ASSERT_TRUE(section) << list.front().first;
        ASSERT_GE(section->size(), 2u);
        EXPECT_EQ((*section)[0], 0x00);
        EXPECT_EQ((*section)[1], 0x00);
        EXPECT_EQ(codec.decodeHeaders(*section, 4), mapOf(list)) << list.front().first;
        // A fresh codec reads what another wrote: no state carries over.
        EXPECT_EQ(QVQPACKEncoder().decodeHeaders(*section, 0), mapOf(list));
        EXPECT_EQ(QVQPACKEncoder().encodeHeaders(list), section);
    }
}

TEST(QVQPACKEncoder, RepeatedNameKeepsTheLaterValue) {
    QVQPACKEncoder codec;
    const auto section = codec.encodeHeaders({{"x-a", "1"}, {":path", "/a"}, {"x-a", "2"}});
    ASSERT_TRUE(section);
    EXPECT_EQ(codec.decodeHeaders(*section, 0), (HeaderMap{{"x-a", "2"}, {":path", "/a"}}));
}

TEST(QVQPACKEncoder, DecodesHandMadeSections) {
    struct Case {
        const char* what;
        Bytes section;
        HeaderMap fields;
    };
    const Case cases[] = {
        // RFC 9204 B.1: a literal with a static name reference.
        {"rfc9204 b.1",
         {0x00, 0x00, 0x51, 0x0B, 0x2F, 0x69, 0x6E, 0x64, 0x65, 0x78, 0x2E, 0x68, 0x74, 0x6D, 0x6C},
         {{":path", "/index.html"}}},
        // Huffman value (RFC 7541 C.4.1's "www.example.com"), never-indexed bit set.
        {"huffman value",
         {0x00, 0x00, 0x70, 0x8C, 0xF1, 0xE3, 0xC2, 0xE5, 0xF2, 0x3A, 0x6B, 0xA0, 0xAB, 0x90, 0xF4,
          0xFF},
         {{":authority", "www.example.com"}}},
        // Literal name and value, the name Huffman-coded ("custom-key",
        // RFC 7541 C.4.3) and the value plain.
        {"literal name",
         {0x00, 0x00, 0x2F, 0x01, 0x25, 0xA8, 0x49, 0xE9, 0x5B, 0xA9, 0x7D, 0x7F, 0x03, 0x61, 0x62,
          0x63},
         {{"custom-key", "abc"}}},
        // The well-formed twins of the refused UTF-8 cases below.
        {"plain name", {0x00, 0x00, 0x21, 0x61, 0x01, 0x61}, {{"a", "a"}}},
        {"three-byte value",
         {0x00, 0x00, 0x51, 0x03, 0xE2, 0x82, 0xAC},
         {{":path", "\xE2\x82\xAC"}}},
        // Static index 98, the last entry, through the prefix integer's continuation.
        {"last static entry", {0x00, 0x00, 0xFF, 0x23}, {{"x-frame-options", "sameorigin"}}},
        // Required Insert Count 0 with a non-zero Delta Base is still a
        // section without references.
        {"delta base", {0x00, 0x05, 0xD1}, {{":method", "GET"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVQPACKEncoder().decodeHeaders(c.section, 0), c.fields) << c.what;
}

TEST(QVQPACKEncoder, RefusesSectionsItCannotStandBehind) {
    const Bytes get = {0x00, 0x00, 0xD1};
    struct Case {
        const char* what;
        Bytes section;
    };
    const Case cases[] = {
        {"empty", {}},
        {"prefix cut", {0x00}},
        // RFC 9204 B.2: Required Insert Count 2, post-base references.
        {"rfc9204 b.2", {0x03, 0x81, 0x10, 0x11}},
        {"insert count 1", {0x02, 0x00, 0xD1}},
        {"dynamic index", {0x00, 0x00, 0x80}},
        {"dynamic name", {0x00, 0x00, 0x40, 0x01, 0x61}},
        {"post-base index", {0x00, 0x00, 0x10}},
        {"post-base name", {0x00, 0x00, 0x00, 0x01, 0x61}},
        {"static index 99", {0x00, 0x00, 0xFF, 0x24}},
        {"value cut", {0x00, 0x00, 0x51, 0x0B, 0x2F, 0x69, 0x6E}},
        {"literal name cut", {0x00, 0x00, 0x23, 0x61, 0x62}},
        {"index cut", {0x00, 0x00, 0xFF}},
        // Huffman data that holds the end-of-string code.
        {"huffman eos", {0x00, 0x00, 0x51, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"extra incomplete byte", concat(get, {0xFF})},
        {"extra dynamic byte", concat(get, {0x80})},
        {"not utf-8 value", {0x00, 0x00, 0x51, 0x02, 0x2F, 0xFF}},
        {"not utf-8 name", {0x00, 0x00, 0x21, 0xC0, 0x01, 0x61}},
        {"surrogate value", {0x00, 0x00, 0x51, 0x03, 0xED, 0xA0, 0x80}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVQPACKEncoder().decodeHeaders(c.section, 0), std::nullopt) << c.what;
}

TEST(QVQPACKEncoder, RefusesStreamIDsOutsideQUIC) {
    const Bytes get = {0x00, 0x00, 0xD1};
    QVQPACKEncoder codec;
    EXPECT_EQ(codec.decodeHeaders(get, -1), std::nullopt);
    EXPECT_EQ(codec.decodeHeaders(get, int64_t{1} << 62), std::nullopt);
    EXPECT_EQ(codec.decodeHeaders(get, INT64_MAX), std::nullopt);
    EXPECT_EQ(codec.decodeHeaders(get, (int64_t{1} << 62) - 1), (HeaderMap{{":method", "GET"}}));
}

TEST(QVQPACKEncoder, RefusesFieldsPastTheDecoderLimits) {
    // Names up to 256 and values up to 65,536 bytes on the wire; 0x01 has
    // a long Huffman code, so those strings go out as they are.
    QVQPACKEncoder codec;
    struct Case {
        std::string name;
        std::string value;
        bool decodes;
    };
    const Case cases[] = {
        {std::string(256, '\x01'), "v", true},
        {std::string(257, '\x01'), "v", false},
        {"x-v", std::string(65536, '\x01'), true},
        {"x-v", std::string(65537, '\x01'), false},
    };
    for (const auto& c : cases) {
        const auto section = codec.encodeHeaders({{c.name, c.value}});
        ASSERT_TRUE(section);
        EXPECT_EQ(codec.decodeHeaders(*section, 0).has_value(), c.decodes)
            << c.name.size() << " " << c.value.size();
    }
}

TEST(QVQPACKEncoder, EveryCutOfASectionInsideAFieldIsRefused) {
    QVQPACKEncoder codec;
    const auto section = codec.encodeHeaders(
        {{":method", "GET"}, {"x-one", "first value"}, {":path", "/two"}, {"x-three", "3"}});
    ASSERT_TRUE(section);
    // Where each field line ends, a cut is itself a whole section.
    std::vector<size_t> ends;
    for (size_t cut = 2; cut <= section->size(); ++cut) {
        const Bytes head(section->begin(), section->begin() + cut);
        if (codec.decodeHeaders(head, 0)) ends.push_back(cut);
    }
    EXPECT_EQ(ends.size(), 5u);  // the bare prefix and the four fields
    EXPECT_EQ(ends.front(), 2u);
    EXPECT_EQ(ends.back(), section->size());
}

// quic-go's QPACK package (Go, Debian's golang-github-marten-seemann-qpack-dev)
// as an independent codec: it decodes what we encode, and we decode what it
// encodes (always Huffman-coded, unlike nghttp3's choice by length).
namespace {

const char* kGoOracle = R"(package main

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"io"
	"os"

	"github.com/marten-seemann/qpack"
)

func main() {
	in, _ := io.ReadAll(os.Stdin)
	var out interface{}
	if os.Args[1] == "encode" {
		var lists [][][2]string
		if json.Unmarshal(in, &lists) != nil {
			os.Exit(2)
		}
		sections := []string{}
		for _, l := range lists {
			var buf bytes.Buffer
			enc := qpack.NewEncoder(&buf)
			for _, f := range l {
				enc.WriteField(qpack.HeaderField{Name: f[0], Value: f[1]})
			}
			sections = append(sections, hex.EncodeToString(buf.Bytes()))
		}
		out = sections
	} else {
		var sections []string
		if json.Unmarshal(in, &sections) != nil {
			os.Exit(2)
		}
		lists := [][][2]string{}
		for _, s := range sections {
			b, _ := hex.DecodeString(s)
			fields, err := qpack.NewDecoder(nil).DecodeFull(b)
			if err != nil {
				lists = append(lists, nil)
				continue
			}
			l := [][2]string{}
			for _, f := range fields {
				l = append(l, [2]string{f.Name, f.Value})
			}
			lists = append(lists, l)
		}
		out = lists
	}
	json.NewEncoder(os.Stdout).Encode(out)
}
)";

class GoQPACK {
public:
    GoQPACK()
        : dir_(std::filesystem::temp_directory_path() /
               ("qv-qpack-go-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "main.go") << kGoOracle;
        const std::string env = "GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOCACHE=" +
                                (dir_ / "cache").string() + " ";
        built_ = std::system((env + "/usr/bin/go build -o " + (dir_ / "oracle").string() + " " +
                              (dir_ / "main.go").string() + " >" + (dir_ / "build.log").string() +
                              " 2>&1")
                                 .c_str()) == 0;
    }
    ~GoQPACK() { std::filesystem::remove_all(dir_); }
    bool built() const { return built_; }
    std::string buildLog() const {
        std::ifstream in(dir_ / "build.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    nlohmann::json run(const char* mode, const nlohmann::json& input) const {
        std::ofstream(dir_ / "in.json") << input.dump();
        const std::string command = (dir_ / "oracle").string() + " " + mode + " <" +
                                    (dir_ / "in.json").string() + " >" +
                                    (dir_ / "out.json").string();
        if (std::system(command.c_str()) != 0) return nullptr;
        return nlohmann::json::parse(std::ifstream(dir_ / "out.json"), nullptr, false);
    }

private:
    std::filesystem::path dir_;
    bool built_ = false;
};

std::string toHex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) (s += digits[v >> 4]) += digits[v & 15];
    return s;
}

Bytes fromHex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// Field lists of static names, static entries and literal names, with
// values of every length class; all values non-empty, because the Go
// encoder writes a static name with an empty value as its table entry.
std::vector<HeaderList> randomLists(size_t count) {
    static const char* names[] = {":method",
                                  ":path",
                                  ":authority",
                                  ":scheme",
                                  ":status",
                                  "content-type",
                                  "user-agent",
                                  "accept",
                                  "x-request-id",
                                  "hysteria-auth",
                                  "x-a",
                                  "capsule-protocol",
                                  "age",
                                  "content-length",
                                  "x-long-field-name-for-the-test"};
    static const char* values[] = {"GET", "POST", "https", "200", "*/*", "0", "?1"};
    static const char* pieces[] = {
        "a", "Z", "/", " ", "%", "~", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x90\x8D", "\"", "\\"};
    std::mt19937 rng(20261217);
    std::vector<HeaderList> lists;
    for (size_t i = 0; i < count; ++i) {
        HeaderList list;
        for (size_t n = 1 + rng() % 12; n > 0; --n) {
            std::string name = names[rng() % std::size(names)];
            std::string value;
            if (rng() % 4 == 0) {
                value = values[rng() % std::size(values)];
            } else {
                const size_t length = rng() % 8 == 0 ? 200 + rng() % 3000 : 1 + rng() % 30;
                while (value.size() < length) value += pieces[rng() % std::size(pieces)];
            }
            list.emplace_back(std::move(name), std::move(value));
        }
        lists.push_back(std::move(list));
    }
    return lists;
}

nlohmann::json jsonOf(const HeaderList& list) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& [n, v] : list) j.push_back({n, v});
    return j;
}

}  // namespace

TEST(QVQPACKEncoder, AgreesWithAnIndependentCodec) {
    if (std::system("test -x /usr/bin/go && test -d "
                    "/usr/share/gocode/src/github.com/marten-seemann/qpack") != 0) {
        GTEST_SKIP() << "go and quic-go's qpack package are missing (scripts/install-deps.sh)";
    }
    GoQPACK go;
    ASSERT_TRUE(go.built()) << go.buildLog();
    const auto lists = randomLists(300);
    nlohmann::json input = nlohmann::json::array();
    for (const auto& l : lists) input.push_back(jsonOf(l));

    // Theirs into ours.
    const nlohmann::json theirs = go.run("encode", input);
    ASSERT_TRUE(theirs.is_array() && theirs.size() == lists.size()) << theirs.dump();
    for (size_t i = 0; i < lists.size(); ++i) {
        EXPECT_EQ(QVQPACKEncoder().decodeHeaders(fromHex(theirs[i]), 0), mapOf(lists[i]))
            << theirs[i];
    }

    // Ours into theirs: the whole list, in order.
    QVQPACKEncoder codec;
    nlohmann::json ours = nlohmann::json::array();
    for (const auto& l : lists) {
        const auto section = codec.encodeHeaders(l);
        ASSERT_TRUE(section);
        ours.push_back(toHex(*section));
    }
    const nlohmann::json decoded = go.run("decode", ours);
    ASSERT_TRUE(decoded.is_array() && decoded.size() == lists.size()) << decoded.dump();
    for (size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(decoded[i], input[i]) << ours[i];
}
