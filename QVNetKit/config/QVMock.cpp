#include "QVMock.h"

#include "QVHeaderRewrite.h"
#include "QVLineText.h"
#include "QVRegularExpression.h"
#include "QVUtils.h"

using qv::detail::toLowerASCII;

const std::vector<uint8_t>& QVMock::tinyGIF() {
    static const std::vector<uint8_t> kGIF = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
        0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    return kGIF;
}

std::optional<std::string> QVMock::quotedValueOfParam(std::string_view token,
                                                      std::string_view prefix) {
    if (token.size() <= prefix.size()) return std::nullopt;
    std::string v(token.substr(prefix.size()));
    if (!v.empty() && v.front() == '"') v = v.size() >= 2 ? v.substr(1, v.size() - 2) : "";
    return v;
}

namespace {

void setField(std::vector<std::pair<std::string, std::string>>& fields, const std::string& name,
              const std::string& value) {
    for (auto& [n, v] : fields) {
        if (n == name) {
            v = value;
            return;
        }
    }
    fields.emplace_back(name, value);
}

}  // namespace

bool QVMock::initWithString(std::string_view text) {
    const int64_t keepLine = lineNum;
    *this = QVMock();
    lineNum = keepLine;
    QVLine::initWithString(text);
    std::string content_ = qv_rewrite_content(text, true, &comment);
    auto tokens = qv_rewrite_tokens(content_);
    auto summary = [&] { return QVLogManager::configSummary(content_, 160); };
    if (tokens.empty() || (tokens.size() == 1 && !comment)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Mock illegal raw=%s", summary().c_str());
        return false;
    }
    urlRegex = tokens[0];
    regex = QVRegularExpression::create(urlRegex, QVRegularExpression::kUserPattern);
    if (!regex) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Mock parser fail, illegal regex raw=%s",
                     summary().c_str());
        return false;
    }
    statusCode = 200;
    std::optional<std::string> data, base64, headerText, type, status;
    for (size_t i = 1; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        auto take = [&](const char* prefix, std::optional<std::string>& into) {
            if (t.rfind(prefix, 0) != 0) return false;
            into = quotedValueOfParam(t, prefix);
            if (!into) into = std::string();
            return true;
        };
        if (take("data=", data) || take("base64=", base64) || take("header=", headerText) ||
            take("data-type=", type) || take("status-code=", status))
            continue;
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Mock error, unknown parameter: '%s' raw=%s",
                     QVLogManager::redactedString(t, 64).c_str(), summary().c_str());
    }
    // "data=" with no text after it stands for the empty body text.
    std::string typeWord = type ? toLowerASCII(*type) : "";
    if (typeWord.empty()) {
        if (data) contentPath = *data;
    } else if (typeWord == "file") {
        dataType = "file";
        contentPath = data.value_or("");
    } else if (typeWord == "text") {
        dataType = "text";
        std::string body = data.value_or("");
        content = std::vector<uint8_t>(body.begin(), body.end());
    } else if (typeWord == "base64") {
        dataType = "base64";
        if (data && !data->empty()) {
            auto bytes = QVUtils::base64DecodeData(*data, true);
            if (bytes) content = std::move(*bytes);
        }
    } else if (typeWord == "tiny-gif") {
        dataType = "tiny-gif";
        content = tinyGIF();
    } else {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Mock error, unknown data-type '%s' (file, text, base64 or tiny-gif) raw=%s",
                     QVLogManager::redactedString(typeWord, 32).c_str(), summary().c_str());
        return false;
    }
    if (base64 && !base64->empty()) {
        auto bytes = QVUtils::base64DecodeData(*base64, true);
        content = bytes ? std::move(*bytes) : std::vector<uint8_t>{};
    }
    if (status && !status->empty()) {
        int64_t code = qv::detail::integerValue(*status);
        bool numeric =
            !status->empty() && status->find_first_not_of("0123456789") == std::string::npos;
        if (!numeric || code < 200 || code > 599) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Mock error, illegal status-code '%s' raw=%s",
                         QVLogManager::redactedString(*status, 32).c_str(), summary().c_str());
            return false;
        }
        statusCode = code;
    }
    if (headerText) {
        header.emplace();
        if (headerText->find(':') != std::string::npos) {
            for (const auto& part : qv::detail::splitAll(*headerText, "|")) {
                size_t colon = part.find(':');
                if (colon == std::string::npos) continue;
                std::string name =
                    QVUtils::stringByRemovingFirstAndLastSpace(part.substr(0, colon));
                if (name.empty()) continue;
                setField(*header, name,
                         QVUtils::stringByRemovingFirstAndLastSpace(part.substr(colon + 1)));
            }
        } else if (!headerText->empty()) {
            auto decoded = QVUtils::base64Decode(*headerText, true, false);
            if (decoded) {
                std::string textValue;
                for (char c : *decoded)
                    if (c != '\0') textValue.push_back(c);
                for (const auto& l : qv::detail::splitAll(textValue, "\n")) {
                    size_t colon = l.find(':');
                    if (colon == std::string::npos) continue;
                    std::string name(qv::detail::trimWhitespaceAndNewlines(l.substr(0, colon)));
                    if (name.empty()) continue;
                    setField(
                        *header, name,
                        std::string(qv::detail::trimWhitespaceAndNewlines(l.substr(colon + 1))));
                }
            }
        }
    }
    return true;
}

std::string QVMock::toString() const {
    std::string s = urlRegex;
    if (s.size() >= 2 && s.front() == '^' && s.back() == '$') s.pop_back();
    if (dataType == "text") {
        std::string body;
        if (content) body.assign(content->begin(), content->end());
        if (!qv::detail::isValidUTF8(body)) body.clear();
        s += " data-type=text data=\"" + body + "\"";
    } else if (dataType == "tiny-gif") {
        s += " data-type=tiny-gif";
    } else if (contentPath && !contentPath->empty()) {
        s += " data=\"" + *contentPath + "\"";
    } else if (content && !content->empty()) {
        s += " base64=\"" + QVUtils::base64EncodeData(*content) + "\"";
    }
    if (statusCode > 0 && statusCode != 200) s += " status-code=" + std::to_string(statusCode);
    if (header && !header->empty()) {
        std::string text;
        for (const auto& [n, v] : *header) text += n + ": " + v + "\n";
        text.push_back('\0');
        s += " header=\"" + QVUtils::base64Encode(text) + "\"";
    }
    if (comment && !comment->empty()) s += " // " + *comment;
    return s;
}

bool QVMock::matchesURLString(std::string_view url) const {
    return qv_rewrite_matches_url(regex.get(), urlRegex, url);
}
