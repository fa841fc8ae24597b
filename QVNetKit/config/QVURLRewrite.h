#pragma once
// One line of the profile's [URL Rewrite] section:
//
//   <url regex> <replacement> [header|302|307|reject...]
//   <url regex> reject|reject-200|reject-img|reject-dict|reject-array|reject-tinygif
//
// This class reads and writes the line and tests URLs against its pattern;
// re-targeting requests and building the replies belong to the interception
// processor.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "QVLine.h"

class QVRegularExpression;

enum : uint64_t {
    QVURLRewriteTypeHeader = 0,
    QVURLRewriteType302 = 1,
    QVURLRewriteType307 = 2,
    QVURLRewriteTypeReject = 3,
    QVURLRewriteTypeReject200 = 4,
    QVURLRewriteTypeRejectImg = 5,
    QVURLRewriteTypeRejectDict = 6,
    QVURLRewriteTypeRejectArray = 7,
    QVURLRewriteTypeRejectTinyGif = 8,
};

class QVURLRewrite : public QVLine {
public:
    std::string urlRegex;
    std::shared_ptr<const QVRegularExpression> regex;
    uint64_t type = QVURLRewriteTypeHeader;
    std::string content;

    using QVLine::initWithString;
    bool initWithString(std::string_view text) override;
    std::string toString() const override;
    // Unanchored, case-insensitive search; never for an empty string.
    bool matchesURLString(std::string_view url) const;
    // The keyword of a type; "" above 8.
    static std::string keywordForType(uint64_t type);

protected:
    std::shared_ptr<QVLine> newInstance() const override {
        return std::make_shared<QVURLRewrite>();
    }
};

