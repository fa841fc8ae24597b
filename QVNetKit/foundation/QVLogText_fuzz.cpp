// Outside text (hosts, URLs, profile lines, header names) reaches the log
// text helpers unchecked: none of them may crash, hang or leak on any input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "QVLogManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint64_t limit = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    QVLogManager::boundedString(text, limit);
    QVLogManager::redactedString(text, limit);
    QVLogManager::redactedText(text);
    QVLogManager::URLSummary(text, limit);
    std::vector<std::pair<std::string, std::string>> fields;
    for (size_t i = 0; i < text.size(); i += 7) fields.emplace_back(text.substr(i, 7), "");
    QVLogManager::headerSummary(fields, limit);
    return 0;
}
