#pragma once
// One source line of a parsed profile: what kind of line it was, the section
// it stood in and the generic line object made from it. The parser makes
// exactly one per line; the source-preserving writer works from them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "QVLine.h"

enum : uint64_t {
    QVConfigurationLineKindBlank = 0,
    QVConfigurationLineKindComment = 1,  // comments, directives, excluded lines
    QVConfigurationLineKindManagedHeader = 2,
    QVConfigurationLineKindSectionHeader = 3,
    QVConfigurationLineKindItem = 4,
};

class QVConfigurationLineEntry {
public:
    uint64_t kind = QVConfigurationLineKindBlank;
    int64_t lineNum = 0;  // position in the expanded lines, from 1
    // The line as read; for a few alias keys the canonical line that stands
    // for it when the profile is written again.
    std::string rawLine;
    std::optional<std::string> sectionName;
    std::shared_ptr<QVLine> parsedLine;
    bool hadParsedObject = false;
    bool hasModuleVariables = false;
    std::optional<std::string> platformDirective;
    bool includedFromFile = false;
};
