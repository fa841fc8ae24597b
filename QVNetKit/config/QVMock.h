#pragma once
// One line of the profile's [Map Local] section:
//
//   <url regex> data="..." data-type=file|text|base64|tiny-gif status-code=200
//       header="Name:value|Name2:value2" base64="..."
//
// A line reads and writes itself, tests URLs and builds its canned response
// for a request; the mock manager chooses the line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QVLine.h"

class QVHTTPHeader;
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

    // A body file larger than this, or a body that filling in the
    // placeholders would make larger, is refused (logged; no answer).
    static constexpr uint64_t kMaxBodyBytes = 8u << 20;
    // Matches against the head's path; the callers put the absolute URL there.
    bool canHandleHTTPHeader(const QVHTTPHeader& request) const;
    // The complete response (head and body) for `request`, or nullopt when
    // the line has no body: none held, and no file, or one that cannot be
    // read. The body file is read afresh at each call. `responseHeader`
    // receives the head when given.
    std::optional<std::vector<uint8_t>> mockDataWith(
        const QVHTTPHeader& request, std::shared_ptr<QVHTTPHeader>* responseHeader = nullptr) const;
    // The body with {{url}}, {{host}}, {{path}}, {{method}} and {{ua}} filled
    // in from the request, in that order; a body that is not UTF-8 text as it
    // is. nullopt when the result would pass kMaxBodyBytes.
    static std::optional<std::vector<uint8_t>> applyTemplateVariables(
        const std::vector<uint8_t>& body, const QVHTTPHeader& request);

protected:
    std::shared_ptr<QVLine> newInstance() const override { return std::make_shared<QVMock>(); }
};

