#pragma once
// Test support: writes small MaxMind DB files (format 2.0, 24-bit records,
// IPv6 tree with IPv4 networks under ::/96), so tests never need a real
// database. Implemented in MMDBTestWriter_test.cpp; only tests include it.

#include <cstdint>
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

}  // namespace qv::test
