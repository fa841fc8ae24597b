#pragma once
// One line of the profile's [Map Local] section:
//
//   <url regex> data="..." data-type=file|text|base64|tiny-gif status-code=200
//       header="Name:value|Name2:value2" base64="..."
//
// This class reads and writes the line and tests URLs; building the canned
// response belongs to the interception processor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QVLine.h"

class QVRegularExpression;

class QVMock : public QVLine {
public:
    std::string urlRegex;
    std::shared_ptr<const QVRegularExpression> regex;
    std::optional<std::vector<uint8_t>> content;
    std::optional<std::string> contentPath;
    // Extra header fields in the order first given; a later field of the
    // same name replaces the value in place.
    std::optional<std::vector<std::pair<std::string, std::string>>> header;
    std::optional<std::string> dataType;
    int64_t statusCode = 200;

    using QVLine::initWithString;
    bool initWithString(std::string_view text) override;
    std::string toString() const override;
    bool matchesURLString(std::string_view url) const;
    // The value of a "prefix=value" token: one pair of quotes dropped (a lone
    // quote gives ""); nullopt when the token has no value.
    static std::optional<std::string> quotedValueOfParam(std::string_view token,
                                                         std::string_view prefix);
    // The 43-byte GIF89a image of one white pixel.
    static const std::vector<uint8_t>& tinyGIF();

protected:
    std::shared_ptr<QVLine> newInstance() const override { return std::make_shared<QVMock>(); }
};

