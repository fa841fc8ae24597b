#include "QVURLRewrite.h"

#include <vector>

#include "QVHeaderRewrite.h"
#include "QVLineText.h"
#include "QVRegularExpression.h"

using qv::detail::toLowerASCII;

namespace {

const char* const kKeywords[] = {"header",      "302",          "307",
                                 "reject",      "reject-200",   "reject-img",
                                 "reject-dict", "reject-array", "reject-tinygif"};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string QVURLRewrite::keywordForType(uint64_t t) { return t <= 8 ? kKeywords[t] : ""; }

bool QVURLRewrite::initWithString(std::string_view text) {
    const int64_t keepLine = lineNum;
    *this = QVURLRewrite();
    lineNum = keepLine;
    QVLine::initWithString(text);
    comment.reset();  // a comment ends the line but is not kept

    std::vector<std::string> fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size()) break;
        size_t start = i;
        while (i < text.size() && !isBlank(text[i])) ++i;
        std::string field(text.substr(start, i - start));
        if (field[0] == '#' || field[0] == ';' || field.rfind("//", 0) == 0) break;
        fields.push_back(std::move(field));
    }
    if (fields.size() < 2) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "URLRewrite illegal raw=%s",
                     QVLogManager::configSummary(text, 160).c_str());
        return false;
    }
    urlRegex = fields[0];
    regex = QVRegularExpression::create(urlRegex, QVRegularExpression::kUserPattern);
    if (!regex) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "URLRewrite parser fail, illegal regex: %s",
                     QVLogManager::redactedString(urlRegex, 160).c_str());
        return false;
    }
    if (fields.size() == 2) {
        std::string word = toLowerASCII(fields[1]);
        int t = -1;
        for (int k = 3; k <= 8; ++k)
            if (word == kKeywords[k]) t = k;
        if (word == "reject-drop" || word == "reject-no-drop") t = 3;
        if (word == "reject-video") {
            t = 4;
            QVLOG_SOURCE(*this, QVLogLevelNotify,
                         "URLRewrite type reject-video approximated as reject-200");
        }
        if (t >= 0) {
            type = uint64_t(t);
            content.clear();
        } else {
            type = QVURLRewriteTypeHeader;
            content = fields[1];
        }
        return true;
    }
    content = fields[1];
    std::string word = toLowerASCII(fields[2]);
    for (uint64_t k = 0; k <= 8; ++k) {
        if (word == kKeywords[k]) {
            type = k;
            return true;
        }
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "URLRewrite type '%s' is not a rewrite action -- a URL Rewrite line can rewrite "
                 "or reject, not route; write a URL-REGEX rule to send matching requests to a "
                 "policy. raw=%s",
                 QVLogManager::redactedString(fields[2], 64).c_str(),
                 QVLogManager::configSummary(text, 160).c_str());
    return false;
}

std::string QVURLRewrite::toString() const {
    std::string s = urlRegex;
    if (!content.empty()) s += " " + content;
    std::string keyword = keywordForType(type);
    if (!keyword.empty()) s += " " + keyword;
    if (comment && !comment->empty()) s += " // " + *comment;
    return s;
}

bool QVURLRewrite::matchesURLString(std::string_view url) const {
    return qv_rewrite_matches_url(regex.get(), urlRegex, url);
}
