#include "QVJSONPath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

using json = nlohmann::json;

namespace {

json J(const char* text) { return json::parse(text); }

const char* kDocument = R"({"a":{"b":[10,{"c":"x"},30]},"items":[{"id":1},{"name":"n"},7],
                            "e":[],"k y":{"z":1}})";

}  // namespace

TEST(QVJSONPath, ValidPaths) {
    for (const char* p : {"$", "$.", "$.a", "$[0]", "$[", "$.a.b[2]", "$..a"})
        EXPECT_TRUE(QVJSONPath::isValidPath(p)) << p;
    for (const char* p : {"", "a", "$x", "$a.b", " $.a", "x$.a"})
        EXPECT_FALSE(QVJSONPath::isValidPath(p)) << p;
}

TEST(QVJSONPath, Segments) {
    using S = QVJSONPath::Segment;
    struct Case {
        const char* path;
        std::vector<S> segments;
    } cases[] = {
        {"$.a..b", {{true, "a", 0}, {true, "b", 0}}},
        {"$.a[2][*]", {{true, "a", 0}, {false, "", 2}, {false, "", -1}}},
        {"$['a']", {{false, "", 0}}},  // no digits: index 0, then the quote stops parsing
        {"$[-1]", {{false, "", -1}}},
        {"$[-2].x", {{false, "", -2}, {true, "x", 0}}},
        {"$.k y.z", {{true, "k y", 0}, {true, "z", 0}}},
        {"$.", {}},
        {"$.a.", {{true, "a", 0}}},
        {"$.a[", {{true, "a", 0}}},
        {"$[3", {{false, "", 3}}},
        {"$[*x].a", {{false, "", -1}}},
        {"$[99999999999999999999999]", {{false, "", INT64_MAX}}},
    };
    for (const auto& c : cases) EXPECT_EQ(QVJSONPath::parseSegments(c.path), c.segments) << c.path;
}

TEST(QVJSONPath, Reading) {
    const json doc = J(kDocument);
    struct Case {
        const char* path;
        const char* value;  // nullptr: nothing
    } cases[] = {
        {"$", kDocument},
        {"$.", nullptr},
        {"$x", nullptr},
        {"$.a.b[1].c", R"("x")"},
        {"$.a.b[3]", nullptr},
        {"$.a.b[-2]", nullptr},
        {"$.a.b[-1]", R"([10,{"c":"x"},30])"},
        {"$.items[*].id", "[1]"},
        {"$.items.*", R"([{"id":1},{"name":"n"},7])"},
        {"$.e[*]", "[]"},
        {"$.e[*].x", "[]"},
        {"$.a.b.c", nullptr},
        {"$.a[0]", nullptr},
        {"$.k y.z", "1"},
        {"$.*.z", "[1]"},
        {"$.items[99999999999999999999]", nullptr},
        {"$.missing", nullptr},
    };
    for (const auto& c : cases) {
        auto v = QVJSONPath::valueAtPath(c.path, doc);
        if (!c.value) {
            EXPECT_FALSE(v) << c.path << " gave " << v->dump();
            continue;
        }
        ASSERT_TRUE(v) << c.path;
        EXPECT_EQ(*v, J(c.value)) << c.path;
    }
}

TEST(QVJSONPath, Setting) {
    struct Case {
        const char* document;
        const char* path;
        const char* value;   // nullptr: no value (removal)
        const char* result;  // nullptr: nothing
    } cases[] = {
        {R"({"b":1})", "$.a", "2", R"({"a":2,"b":1})"},
        {R"({"b":1})", "$.a.b", "2", R"({"b":1})"},
        {"[1,2,3]", "$[3]", "9", "[1,2,3]"},
        {"[1,2,3]", "$[-1]", "9", "[9,9,9]"},
        {"[1,2,3]", "$[*]", "9", "[9,9,9]"},
        {"[1,2,3]", "$[-2]", "9", "[1,2,3]"},
        {"[1,2,3]", "$[1]", nullptr, "[1,3]"},
        {"[1,2,3]", "$[1]", "null", "[1,3]"},
        {"[1,2,3]", "$[*]", nullptr, "[]"},
        {R"({"items":[{"id":1},{"n":2},5]})", "$.items[*].id", R"("x")",
         R"({"items":[{"id":"x"},{"n":2,"id":"x"},5]})"},
        {R"({"a":1,"b":{"c":2}})", "$.*", nullptr, "{}"},
        {R"({"a":1,"b":{"c":2}})", "$.*", "0", R"({"a":0,"b":0})"},
        {R"({"a":{"c":1},"b":{"c":2},"d":3})", "$.*.c", "0", R"({"a":{"c":0},"b":{"c":0},"d":3})"},
        {R"([{"c":1},{"c":2}])", "$.*.c", nullptr, R"([{},{}])"},
        {"[1,2]", "$.*", "0", "[1,2]"},
        {R"({"a":[1]})", "$['a']", "0", R"({"a":[1]})"},
        {R"({"a":1})", "$.", "0", R"({"a":1})"},
        {R"({"a":1})", "$x", "0", nullptr},
        {R"({"a":1})", "$", R"({"z":0})", R"({"z":0})"},
        {R"({"a":1})", "$", nullptr, R"({"a":1})"},
        {R"({"a":1})", "$.a[0]", "5", R"({"a":1})"},
        {R"({"a":[[1,2],[3]]})", "$.a[*][0]", "0", R"({"a":[[0,2],[0]]})"},
        {R"({"a":{"b":1}})", "$.a.b", nullptr, R"({"a":{}})"},
        {R"({"a":{"b":1}})", "$.a.x", nullptr, R"({"a":{"b":1}})"},
    };
    for (const auto& c : cases) {
        const json doc = J(c.document);
        json value;
        if (c.value) value = J(c.value);
        auto out = QVJSONPath::setValue(c.value ? &value : nullptr, c.path, doc);
        if (!c.result) {
            EXPECT_FALSE(out) << c.path;
            continue;
        }
        ASSERT_TRUE(out) << c.document << " " << c.path;
        EXPECT_EQ(*out, J(c.result)) << c.document << " " << c.path;
        EXPECT_EQ(doc, J(c.document)) << "the document given stays as it was";
    }
}

// Reads compared with python3-jsonpath-rw. The two languages part ways on
// a few points (jsonpath-rw reads a lone value under [*] as a one-element
// list, indexes strings and dictionaries, and gives "*" nothing on lists),
// so a pair is compared only when every wildcard and index of the path
// meets a container of the kind both read alike: [*] and [n] arrays, ".*"
// dictionaries. Keys are plain identifiers, indexes not negative.
namespace {

bool inCommonSubset(const std::vector<QVJSONPath::Segment>& s, size_t i, const json& v) {
    if (i == s.size()) return true;
    if (s[i].isKey && s[i].key != "*") {
        if (!v.is_object()) return true;  // nothing on both sides
        auto it = v.find(s[i].key);
        return it == v.end() || inCommonSubset(s, i + 1, *it);
    }
    if (s[i].isKey) {
        if (!v.is_object()) return !v.is_array();
    } else if (!v.is_array()) {
        return false;
    }
    if (!s[i].isKey && s[i].index >= 0) {
        return s[i].index >= int64_t(v.size()) ||
               inCommonSubset(s, i + 1, v[size_t(s[i].index)]);
    }
    for (const auto& e : v)
        if (!inCommonSubset(s, i + 1, e)) return false;
    return true;
}

// Our reading as the list of places found, the way jsonpath-rw answers: a
// wildcard's array holds one entry for each branch that found something.
void flatten(const json& v, size_t wildcards, json& out) {
    if (wildcards == 0) {
        out.push_back(v);
        return;
    }
    for (const auto& e : v) flatten(e, wildcards - 1, out);
}

json randomValue(std::mt19937& rng, int depth) {
    static const char* keys[] = {"a", "b", "c", "id"};
    int kind = int(rng() % (depth > 2 ? 3 : 6));
    switch (kind) {
        case 0: return int(rng() % 100);
        case 1: return std::string(1, char('p' + rng() % 5));
        case 2: return nullptr;
        case 3:
        case 4: {
            json o = json::object();
            for (int i = int(rng() % 4); i > 0; --i)
                o[keys[rng() % 4]] = randomValue(rng, depth + 1);
            return o;
        }
        default: {
            json a = json::array();
            for (int i = int(rng() % 4); i > 0; --i) a.push_back(randomValue(rng, depth + 1));
            return a;
        }
    }
}

std::string randomPath(std::mt19937& rng) {
    static const char* keys[] = {"a", "b", "c", "id"};
    std::string p = "$";
    for (int i = int(rng() % 4) + 1; i > 0; --i) {
        switch (rng() % 4) {
            case 0: p += "[" + std::to_string(rng() % 4) + "]"; break;
            case 1: p += "[*]"; break;
            case 2: p += ".*"; break;
            default: p += std::string(".") + keys[rng() % 4]; break;
        }
    }
    return p;
}

}  // namespace

TEST(QVJSONPath, ReadsAgreeWithJsonpathRw) {
    const char* python = "/usr/bin/python3";
    if (std::system("/usr/bin/python3 -c 'import jsonpath_rw' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-jsonpath-rw is missing (scripts/install-deps.sh installs it)";
    std::mt19937 rng(20261215);
    json cases = json::array();
    while (cases.size() < 400) {
        json doc = randomValue(rng, 0);
        if (!doc.is_object() && !doc.is_array()) continue;
        std::string path = randomPath(rng);
        if (!inCommonSubset(QVJSONPath::parseSegments(path), 0, doc)) continue;
        cases.push_back({{"path", path}, {"doc", doc}});
    }
    auto dir = std::filesystem::temp_directory_path() /
               ("qv-jsonpath-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "cases.json") << cases.dump();
        std::ofstream(dir / "read.py") << R"(import json, sys
from jsonpath_rw import parse
cases = json.load(open(sys.argv[1]))
out = [[m.value for m in parse(c["path"]).find(c["doc"])] for c in cases]
json.dump(out, open(sys.argv[2], "w"))
)";
    }
    const std::string command = std::string(python) + " " + (dir / "read.py").string() + " " +
                                (dir / "cases.json").string() + " " +
                                (dir / "out.json").string() + " 2>" + (dir / "err").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    json theirs = json::parse(std::ifstream(dir / "out.json"));
    ASSERT_EQ(theirs.size(), cases.size());
    size_t found = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = cases[i]["path"];
        auto segments = QVJSONPath::parseSegments(path);
        size_t wildcards = 0;
        for (const auto& s : segments) wildcards += (s.isKey ? s.key == "*" : s.index == -1);
        json ours = json::array();
        if (auto v = QVJSONPath::valueAtPath(path, cases[i]["doc"])) flatten(*v, wildcards, ours);
        found += !ours.empty();
        EXPECT_EQ(ours, theirs[i]) << path << " in " << cases[i]["doc"].dump();
    }
    // The generator must reach values, not only misses.
    EXPECT_GT(found, cases.size() / 8);
    std::filesystem::remove_all(dir);
}
