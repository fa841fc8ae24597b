#include "QVHeaderRewrite.h"

#include <vector>

#include "QVHTTPHeader.h"
#include "QVLineText.h"
#include "QVRegularExpression.h"
#include "QVUtils.h"

using qv::detail::toLowerASCII;

std::vector<std::string> qv_rewrite_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ' ' || c == '\t')) {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
            continue;
        }
        current.push_back(c);
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

std::string qv_rewrite_unquote(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
}

std::string qv_rewrite_content(std::string_view text, bool hashComments,
                               std::optional<std::string>* comment) {
    static const std::string kNone("\x01none");
    std::string c = kNone;
    std::string content = QVLine::contentOfSpaceSeparatedLine(text, hashComments, &c);
    if (comment) {
        if (c == kNone)
            comment->reset();
        else
            *comment = c;
    }
    return content;
}

bool QVHeaderRewrite::initWithString(std::string_view text) {
    const int64_t keepLine = lineNum;
    *this = QVHeaderRewrite();
    lineNum = keepLine;
    QVLine::initWithString(text);
    std::string content = qv_rewrite_content(text, false, &comment);
    auto tokens = qv_rewrite_tokens(content);
    auto summary = [&] { return QVLogManager::configSummary(content, 160); };
    if (tokens.size() <= 2) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "HeaderRewrite illegal raw=%s", summary().c_str());
        return false;
    }
    size_t base = 0;  // index of the URL pattern
    uint64_t baseDirection = QVHeaderRewriteDirectionRequest;
    std::string first = toLowerASCII(tokens[0]);
    if (first == "http-request" || first == "http-response") {
        base = 1;
        if (first == "http-response") baseDirection = QVHeaderRewriteDirectionResponse;
    }
    if (tokens.size() <= base + 2) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "HeaderRewrite illegal raw=%s", summary().c_str());
        return false;
    }
    urlRegex = tokens[base];
    regex = QVRegularExpression::create(urlRegex, QVRegularExpression::kUserPattern);
    if (!regex) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "HeaderRewrite parser fail, illegal regex raw=%s",
                     summary().c_str());
        return false;
    }
    const std::string& actionToken = tokens[base + 1];
    std::string action;
    if (actionToken.rfind("header-response-", 0) == 0) {
        direction = QVHeaderRewriteDirectionResponse;
        action = actionToken.substr(16);
    } else if (actionToken.rfind("header-", 0) == 0) {
        direction = baseDirection;
        action = actionToken.substr(7);
    } else {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Header rewrite has an illegal action");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Header rewrite action=%s", actionToken.c_str());
        return false;
    }
    const size_t N = tokens.size();
    const size_t F = base + 3;  // 1-based position of the field name
    auto joinFrom = [&](size_t from1) {
        std::string v;
        for (size_t k = from1 - 1; k < N; ++k) v += (v.empty() ? "" : " ") + tokens[k];
        return v;
    };
    if (action == "add" || action == "replace") {
        if (N < F + 1) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "header-%s HeaderRewrite illegal raw=%s",
                         action.c_str(), summary().c_str());
            return false;
        }
        type = action == "add" ? QVHeaderRewriteTypeAdd : QVHeaderRewriteTypeReplace;
        paramater = tokens[F - 1];
        value = joinFrom(F + 1);
        return true;
    }
    if (action == "del") {
        if (N != F) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "header-del HeaderRewrite illegal raw=%s",
                         summary().c_str());
            return false;
        }
        type = QVHeaderRewriteTypeDel;
        paramater = tokens[F - 1];
        return true;
    }
    if (action == "replace-regex") {
        if (N < F + 2) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "header-replace-regex HeaderRewrite illegal raw=%s", summary().c_str());
            return false;
        }
        type = QVHeaderRewriteTypeReplaceRegex;
        paramater = tokens[F - 1];
        pattern = qv_rewrite_unquote(tokens[F]);
        value = qv_rewrite_unquote(joinFrom(F + 2));
        valueRegex = QVRegularExpression::create(pattern, QVRegularExpression::TimeLimited);
        if (!valueRegex) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "header-replace-regex HeaderRewrite illegal value regex raw=%s",
                         summary().c_str());
            return false;
        }
        return true;
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning, "Header rewrite has an unknown action");
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Header rewrite action=%s", actionToken.c_str());
    return false;
}

std::string QVHeaderRewrite::toString() const {
    std::string prefix =
        direction == QVHeaderRewriteDirectionResponse ? "header-response-" : "header-";
    std::string s = urlRegex;
    switch (type) {
        case QVHeaderRewriteTypeAdd:
            s += " " + prefix + "add " + paramater + " " + value.value_or("");
            break;
        case QVHeaderRewriteTypeDel:
            s += " " + prefix + "del " + paramater;
            break;
        case QVHeaderRewriteTypeReplace:
            s += " " + prefix + "replace " + paramater + " " + value.value_or("");
            break;
        case QVHeaderRewriteTypeReplaceRegex:
            s += " " + prefix + "replace-regex " + paramater + " \"" + pattern + "\" \"" +
                 value.value_or("") + "\"";
            break;
        default:
            break;
    }
    if (comment && !comment->empty()) s += " // " + *comment;
    return s;
}

bool qv_rewrite_matches_url(const QVRegularExpression* regex, std::string_view urlRegex,
                            std::string_view url) {
    if (url.empty()) return false;
    if (!regex) return QVUtils::stringMatch(url, urlRegex);
    // A profile may hold a thousand lines, most of them for other sites:
    // a substring test settles nearly all of them without a search.
    if (!regex->mayMatch(url)) return false;
    bool stopped = false;
    bool found = !regex->matchRanges(url, 1, &stopped).empty();
    if (stopped && regex->takeFirstStop()) {
        QVLOG(QVLogSectionMitM, QVLogLevelWarning,
              "Rewrite pattern %s ran out of time on a URL; such URLs count as not matching",
              QVLogManager::redactedString(urlRegex, 128).c_str());
    }
    return found;
}

bool QVHeaderRewrite::matchesURLString(std::string_view url) const {
    return qv_rewrite_matches_url(regex.get(), urlRegex, url);
}

std::string QVHeaderRewrite::actionForType(uint64_t t) {
    switch (t) {
        case QVHeaderRewriteTypeAdd:
            return "add";
        case QVHeaderRewriteTypeDel:
            return "del";
        case QVHeaderRewriteTypeReplace:
            return "replace";
        case QVHeaderRewriteTypeReplaceRegex:
            return "replace-regex";
        default:
            return "unknown";
    }
}

QVHTTPHeader& QVHeaderRewrite::applyToMatchedHTTPHeader(QVHTTPHeader& header) const {
    switch (type) {
        case QVHeaderRewriteTypeAdd:
            header.addHeaderKey(paramater, value.value_or(""));
            break;
        case QVHeaderRewriteTypeDel:
            header.removeHeaderKey(paramater);
            break;
        case QVHeaderRewriteTypeReplace:
            if (header.hasHeaderKey(paramater)) header.addHeaderKey(paramater, value.value_or(""));
            break;
        case QVHeaderRewriteTypeReplaceRegex: {
            auto values = header.headersForKey(paramater);
            if (!values || !valueRegex) break;
            for (auto& v : *values) {
                bool stopped = false;
                size_t replaced = 0;
                auto out = valueRegex->replacingMatches(v, value.value_or(""), kMaxValueBytes,
                                                        &replaced, &stopped);
                // Without a match the value keeps its bytes, even ones that
                // are not UTF-8.
                if (out && replaced > 0) v = std::move(*out);
                if (stopped && valueRegex->takeFirstStop()) {
                    QVLOG_SOURCE(*this, QVLogLevelWarning,
                                 "Header rewrite value pattern %s ran out of time; the value "
                                 "stays as it was",
                                 QVLogManager::redactedString(pattern, 128).c_str());
                }
            }
            header.setHeaderValues(*values, paramater);
            break;
        }
        default:
            break;
    }
    return header;
}
