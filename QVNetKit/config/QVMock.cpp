#include "QVMock.h"

#include <cerrno>

#include "QVHTTPHeader.h"
#include "QVHeaderRewrite.h"
#include "QVLineText.h"
#include "QVRegularExpression.h"
#include "QVUtils.h"
#include "qv_config_text.h"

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
        // Text that does not decode is no body at all, not an empty one.
        content = QVUtils::base64DecodeData(*base64, true);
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

// ---- Answering ----------------------------------------------------------

bool QVMock::canHandleHTTPHeader(const QVHTTPHeader& request) const {
    return matchesURLString(request.path);
}

std::optional<std::vector<uint8_t>> QVMock::applyTemplateVariables(const std::vector<uint8_t>& body,
                                                                   const QVHTTPHeader& request) {
    std::string text(body.begin(), body.end());
    if (!qv::detail::isValidUTF8(text)) return body;
    std::string relative = request.relativePath();
    const std::pair<const char*, std::string> fills[] = {
        {"{{url}}", request.path},
        {"{{host}}", request.host},
        {"{{path}}", relative.empty() ? request.path : relative},
        {"{{method}}", request.method.empty() ? std::string("GET") : request.method},
        {"{{ua}}", request.headerForKey("User-Agent").value_or("")},
    };
    for (const auto& [placeholder, value] : fills) {
        const std::string_view name(placeholder);
        // Counted first: the values come from the request, and a body full of
        // placeholders would otherwise multiply the request's size.
        size_t count = 0;
        for (size_t at = text.find(name); at != std::string::npos;
             at = text.find(name, at + name.size()))
            ++count;
        if (count == 0) continue;
        if (value.size() > name.size() &&
            text.size() + count * (value.size() - name.size()) > kMaxBodyBytes)
            return std::nullopt;
        std::string out;
        out.reserve(text.size() + count * value.size());
        size_t from = 0;
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, from)) {
            out.append(text, from, at - from);
            out += value;
            from = at + name.size();
        }
        out.append(text, from, std::string::npos);
        text = std::move(out);
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::optional<std::vector<uint8_t>> QVMock::mockDataWith(
    const QVHTTPHeader& request, std::shared_ptr<QVHTTPHeader>* responseHeader) const {
    std::vector<uint8_t> body;
    if (content) {
        body = *content;
    } else if (contentPath && !contentPath->empty()) {
        // A relative path is read against the working folder, as written.
        auto file = qv_config_read_file(*contentPath, kMaxBodyBytes);
        if (!file.bytes) {
            // A missing file is an ordinary state of a line being edited; a
            // file that cannot serve is the user's to hear about.
            if (file.errorNumber != ENOENT) {
                QVLOG_SOURCE(*this, QVLogLevelWarning, "Mock body file %s %s; no mock answers",
                             QVLogManager::redactedString(*contentPath, 160).c_str(),
                             file.error.c_str());
            }
            return std::nullopt;
        }
        body = std::move(*file.bytes);
    } else {
        return std::nullopt;
    }
    auto filled = applyTemplateVariables(body, request);
    if (!filled) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Mock body with its placeholders filled would pass %llu bytes; no mock "
                     "answers",
                     static_cast<unsigned long long>(kMaxBodyBytes));
        return std::nullopt;
    }
    auto head = std::make_shared<QVHTTPHeader>();
    head->isResponse = true;
    head->HTTPVersion = "HTTP/1.1";
    head->code = statusCode > 0 ? statusCode : 200;
    head->status = http_reason_phrase(head->code);
    if (dataType == "tiny-gif") {
        bool named = false;
        if (header)
            for (const auto& [name, value] : *header) named = named || name == "Content-Type";
        if (!named) head->addHeaderKey("Content-Type", "image/gif");
    }
    if (header)
        for (const auto& [name, value] : *header) head->addHeaderKey(name, value);
    head->addHeaderKey("Content-Length", std::to_string(filled->size()));
    head->addHeaderKey("Connection", "close");
    std::vector<uint8_t> out = head->toData();
    out.insert(out.end(), filled->begin(), filled->end());
    if (responseHeader) *responseHeader = std::move(head);
    return out;
}
