#pragma once
// Test support: writes small MaxMind DB files (format 2.0, 24-bit records,
// IPv6 tree with IPv4 networks under ::/96), so tests never need a real
// database. Only tests and benchmarks include it.

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv::test {

struct MMDBValue;
using MMDBMap = std::vector<std::pair<std::string, MMDBValue>>;
using MMDBArray = std::vector<MMDBValue>;

struct MMDBUInt16 {
    uint16_t v;
};
struct MMDBUInt64 {
    uint64_t v;
};

struct MMDBValue {
    std::variant<std::string, uint32_t, MMDBUInt16, MMDBUInt64, double, bool,
                 std::shared_ptr<MMDBMap>, std::shared_ptr<MMDBArray>>
        v;
    MMDBValue(const char* s) : v(std::string(s)) {}
    MMDBValue(std::string s) : v(std::move(s)) {}
    MMDBValue(uint32_t n) : v(n) {}
    MMDBValue(MMDBUInt16 n) : v(n) {}
    MMDBValue(MMDBUInt64 n) : v(n) {}
    MMDBValue(double d) : v(d) {}
    MMDBValue(bool b) : v(b) {}
    MMDBValue(MMDBMap m) : v(std::make_shared<MMDBMap>(std::move(m))) {}
    MMDBValue(MMDBArray a) : v(std::make_shared<MMDBArray>(std::move(a))) {}
};

class MMDBTestWriter {
public:
    explicit MMDBTestWriter(std::string databaseType);
    // Adds a network ("10.0.0.0/8", "2001:db8::/32", or a bare address) with
    // its record. Later, more specific networks override earlier, wider ones
    // for their own range; false for a text that is not a network.
    bool insert(std::string_view network, const MMDBValue& record);
    std::vector<uint8_t> build() const;
    bool writeFile(const std::string& path) const;

private:
    struct Child {
        enum Kind { Empty, Node, Data } kind = Empty;
        uint32_t value = 0;
    };
    struct Node {
        Child child[2];
    };
    void fillEmpty(uint32_t node, uint32_t data);

    std::string databaseType_;
    std::vector<Node> nodes_;
    std::vector<uint8_t> data_;
};

// A private temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// ---- Implementation ----

namespace mmdb_detail {

inline void appendBE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

inline int minimalBytes(uint64_t value) {
    int n = 0;
    while (value) {
        ++n;
        value >>= 8;
    }
    return n;
}

inline void appendControl(std::vector<uint8_t>& out, int type, size_t size) {
    uint8_t control = type <= 7 ? uint8_t(type << 5) : 0;
    std::vector<uint8_t> extra;
    if (size < 29) {
        control |= uint8_t(size);
    } else if (size < 29 + 256) {
        control |= 29;
        appendBE(extra, size - 29, 1);
    } else if (size < 285 + 65536) {
        control |= 30;
        appendBE(extra, size - 285, 2);
    } else {
        control |= 31;
        appendBE(extra, size - 65821, 3);
    }
    out.push_back(control);
    if (type > 7) out.push_back(uint8_t(type - 7));
    out.insert(out.end(), extra.begin(), extra.end());
}

inline void encode(std::vector<uint8_t>& out, const MMDBValue& value) {
    struct Visitor {
        std::vector<uint8_t>& out;
        void operator()(const std::string& s) {
            appendControl(out, 2, s.size());
            out.insert(out.end(), s.begin(), s.end());
        }
        void operator()(uint32_t n) {
            appendControl(out, 6, minimalBytes(n));
            appendBE(out, n, minimalBytes(n));
        }
        void operator()(MMDBUInt16 n) {
            appendControl(out, 5, minimalBytes(n.v));
            appendBE(out, n.v, minimalBytes(n.v));
        }
        void operator()(MMDBUInt64 n) {
            appendControl(out, 9, minimalBytes(n.v));
            appendBE(out, n.v, minimalBytes(n.v));
        }
        void operator()(double d) {
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            appendControl(out, 3, 8);
            appendBE(out, bits, 8);
        }
        void operator()(bool b) { appendControl(out, 14, b ? 1 : 0); }
        void operator()(const std::shared_ptr<MMDBMap>& m) {
            appendControl(out, 7, m->size());
            for (const auto& [key, v] : *m) {
                (*this)(key);
                encode(out, v);
            }
        }
        void operator()(const std::shared_ptr<MMDBArray>& a) {
            appendControl(out, 11, a->size());
            for (const auto& v : *a) encode(out, v);
        }
    };
    std::visit(Visitor{out}, value.v);
}

inline bool parseNetwork(std::string_view text, uint8_t bits[16], int* prefix) {
    std::string s(text);
    int length = -1;
    auto slash = s.find('/');
    if (slash != std::string::npos) {
        try {
            length = std::stoi(s.substr(slash + 1));
        } catch (...) {
            return false;
        }
        s = s.substr(0, slash);
    }
    std::memset(bits, 0, 16);
    in_addr v4;
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        if (length < 0) length = 32;
        if (length > 32) return false;
        std::memcpy(bits + 12, &v4, 4);
        *prefix = 96 + length;
        return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), bits) == 1) {
        if (length < 0) length = 128;
        if (length > 128) return false;
        *prefix = length;
        return true;
    }
    return false;
}

}  // namespace mmdb_detail

using namespace mmdb_detail;

inline MMDBTestWriter::MMDBTestWriter(std::string databaseType)
    : databaseType_(std::move(databaseType)), nodes_(1) {}

inline void MMDBTestWriter::fillEmpty(uint32_t node, uint32_t data) {
    for (int side = 0; side < 2; ++side) {
        Child c = nodes_[node].child[side];
        if (c.kind == Child::Empty) {
            nodes_[node].child[side] = {Child::Data, data};
        } else if (c.kind == Child::Node) {
            fillEmpty(c.value, data);
        }
    }
}

inline bool MMDBTestWriter::insert(std::string_view network, const MMDBValue& record) {
    uint8_t bits[16];
    int prefix = 0;
    if (!parseNetwork(network, bits, &prefix)) return false;
    uint32_t data = uint32_t(data_.size());
    encode(data_, record);
    if (prefix == 0) {
        fillEmpty(0, data);
        return true;
    }
    uint32_t node = 0;
    for (int depth = 0; depth < prefix; ++depth) {
        int bit = (bits[depth / 8] >> (7 - depth % 8)) & 1;
        Child c = nodes_[node].child[bit];
        if (depth == prefix - 1) {
            if (c.kind == Child::Node) {
                fillEmpty(c.value, data);
            } else {
                nodes_[node].child[bit] = {Child::Data, data};
            }
            break;
        }
        if (c.kind == Child::Node) {
            node = c.value;
            continue;
        }
        uint32_t fresh = uint32_t(nodes_.size());
        nodes_.emplace_back();
        if (c.kind == Child::Data) nodes_[fresh].child[0] = nodes_[fresh].child[1] = c;
        nodes_[node].child[bit] = {Child::Node, fresh};
        node = fresh;
    }
    return true;
}

inline std::vector<uint8_t> MMDBTestWriter::build() const {
    std::vector<uint8_t> out;
    uint32_t nodeCount = uint32_t(nodes_.size());
    for (const auto& n : nodes_) {
        for (const auto& c : n.child) {
            uint32_t record = nodeCount;
            if (c.kind == Child::Node) record = c.value;
            if (c.kind == Child::Data) record = nodeCount + 16 + c.value;
            appendBE(out, record, 3);
        }
    }
    out.insert(out.end(), 16, 0);
    out.insert(out.end(), data_.begin(), data_.end());
    static const char kMarker[] = "\xAB\xCD\xEFMaxMind.com";
    out.insert(out.end(), kMarker, kMarker + sizeof(kMarker) - 1);
    MMDBMap meta = {
        {"binary_format_major_version", MMDBUInt16{2}},
        {"binary_format_minor_version", MMDBUInt16{0}},
        {"build_epoch", MMDBUInt64{1700000000}},
        {"database_type", databaseType_},
        {"description", MMDBMap{{"en", "test fixture"}}},
        {"ip_version", MMDBUInt16{6}},
        {"languages", MMDBArray{MMDBValue("en")}},
        {"node_count", nodeCount},
        {"record_size", MMDBUInt16{24}},
    };
    encode(out, MMDBValue(std::move(meta)));
    return out;
}

inline bool MMDBTestWriter::writeFile(const std::string& path) const {
    auto bytes = build();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

inline TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veyra-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
}

inline TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace qv::test
