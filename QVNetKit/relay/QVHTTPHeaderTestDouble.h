#pragma once
// Test support only: a minimal request head for tests of code that reads
// header fields through a session, while the relay does not link the HTTP
// machinery. Field names compare case-insensitively; the first value wins.
// Never include this next to the real header model.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QVConnectSession.h"

class QVHTTPHeader {
public:
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> headerForKey(std::string_view name) const {
        for (const auto& [key, value] : fields) {
            if (key.size() != name.size()) continue;
            bool same = true;
            for (size_t i = 0; i < key.size() && same; ++i) {
                char a = key[i], b = name[i];
                if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
                if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
                same = a == b;
            }
            if (same) return value;
        }
        return std::nullopt;
    }
};

namespace qv::test {

inline std::optional<std::string> readTestHeaderField(const QVHTTPHeader& header,
                                                      std::string_view name) {
    return header.headerForKey(name);
}

// A head with the given fields; installs the test reader.
inline std::shared_ptr<QVHTTPHeader> makeTestHeader(
    std::initializer_list<std::pair<std::string, std::string>> fields) {
    QVConnectSessionSetHTTPHeaderFieldReader(&readTestHeaderField);
    auto header = std::make_shared<QVHTTPHeader>();
    header->fields.assign(fields.begin(), fields.end());
    return header;
}

}  // namespace qv::test
