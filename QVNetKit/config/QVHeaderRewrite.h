#pragma once
// One line of the profile's [Header Rewrite] section:
//
//   [http-request|http-response] <url regex> header-add|header-del|header-replace|
//       header-replace-regex <field> [value | "pattern" "replacement"]
//
// ("header-response-<action>" makes a response line.) A line reads and
// writes itself, tests URLs and changes the head it is applied to; which
// heads it meets is the header rewrite manager's choice.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVLine.h"

class QVHTTPHeader;
class QVRegularExpression;

enum : uint64_t {
    QVHeaderRewriteDirectionRequest = 0,
    QVHeaderRewriteDirectionResponse = 1,
};
enum : uint64_t {
    QVHeaderRewriteTypeAdd = 0,
    QVHeaderRewriteTypeDel = 1,
    QVHeaderRewriteTypeReplace = 2,
    QVHeaderRewriteTypeReplaceRegex = 3,
};

class QVHeaderRewrite : public QVLine {
public:
    std::string urlRegex;
    std::shared_ptr<const QVRegularExpression> regex;
    uint64_t direction = QVHeaderRewriteDirectionRequest;
    uint64_t type = QVHeaderRewriteTypeAdd;
    std::string paramater;  // the header field name
    std::optional<std::string> value;
    std::string pattern;
    std::shared_ptr<const QVRegularExpression> valueRegex;

    using QVLine::initWithString;
    bool initWithString(std::string_view text) override;
    std::string toString() const override;
    bool matchesURLString(std::string_view url) const;

    // A value that replace-regex would make longer than this stays as it was.
    static constexpr size_t kMaxValueBytes = 65536;
    // Applies the action to `header` (field names compare without case):
    // add sets the field to one value, del removes it, replace sets it only
    // when present, replace-regex rewrites each of its values in place.
    QVHTTPHeader& applyToMatchedHTTPHeader(QVHTTPHeader& header) const;
    // "add", "del", "replace", "replace-regex"; "unknown" above 3.
    static std::string actionForType(uint64_t type);

protected:
    std::shared_ptr<QVLine> newInstance() const override {
        return std::make_shared<QVHeaderRewrite>();
    }
};

// Tokens at spaces and tabs outside double quotes; the quotes stay in the
// tokens and empty tokens are skipped. Shared by the rewrite and mock lines.
std::vector<std::string> qv_rewrite_tokens(std::string_view text);
// The text before the comment marker ("//", and "#" with `hashComments`);
// `comment` receives the trimmed comment, or nullopt without a marker.
std::string qv_rewrite_content(std::string_view text, bool hashComments,
                               std::optional<std::string>* comment);
// The text without one pair of enclosing double quotes (two characters or more).
std::string qv_rewrite_unquote(std::string_view text);
// Whether a line's URL pattern finds `url`: an unanchored search with the
// compiled `regex`, or, for a line whose pattern never compiled, a whole-text
// match of `urlRegex`. Never for an empty URL. A search that runs out of
// time counts as no match; the first one of a pattern is logged.
bool qv_rewrite_matches_url(const QVRegularExpression* regex, std::string_view urlRegex,
                            std::string_view url);
