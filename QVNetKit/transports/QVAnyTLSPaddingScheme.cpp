#include "QVAnyTLSPaddingScheme.h"

#include <cstdio>

#include "QVDataExtensions.h"
#include "QVLineText.h"
#include "QVPolicyTransferOptions.h"
#include "QVUtils.h"

using qv::detail::integerValue;
using qv::detail::replaceAll;
using qv::detail::splitAll;

std::optional<QVAnyTLSPaddingInfo> QVAnyTLSPaddingInfo::initWithString(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c == ' ') continue;
        cleaned.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    QVAnyTLSPaddingInfo info;
    if (cleaned == "c") {
        info.isCheck = true;
        return info;
    }
    auto parts = splitAll(cleaned, "-");
    if (parts.size() != 2) return std::nullopt;
    info.minLength = integerValue(parts[0]);
    info.maxLength = integerValue(parts[1]);
    if (info.minLength < 0 || info.minLength > info.maxLength || info.maxLength > kMaximumLength)
        return std::nullopt;
    return info;
}

std::vector<QVAnyTLSPaddingInfo> QVAnyTLSPaddingInfo::paddingsWithString(std::string_view line) {
    std::vector<QVAnyTLSPaddingInfo> items;
    for (const auto& piece : splitAll(replaceAll(line, ",", "+"), "+"))
        if (auto item = initWithString(piece)) items.push_back(*item);
    return items;
}

int64_t QVAnyTLSPaddingInfo::length() const {
    if (isCheck) return 0;
    if (maxLength <= minLength) return minLength;
    return minLength + int64_t(QVUtils::randomIn({0, uint64_t(maxLength - minLength)}));
}

std::optional<QVAnyTLSPaddingScheme> QVAnyTLSPaddingScheme::parseText(
    std::string_view text, std::vector<std::string>* badLines) {
    QVPolicyTransferOptions options;
    for (const auto& line : splitAll(replaceAll(text, ",", "+"), "\n")) {
        auto parts = QVUtils::stringSplitOnce(line, "=");
        if (parts.size() != 2) {
            if (badLines) badLines->push_back(line);
            continue;
        }
        options.setWithConfig(parts[0], parts[1]);
    }
    if (!options.completeCheck()) return std::nullopt;
    QVAnyTLSPaddingScheme scheme;
    scheme.paddingStopCount = options.paddingStopCount;
    // The check adopts lines only for a positive stop count.
    if (options.paddingStopCount >= 1) scheme.paddingScheme = std::move(options.paddingScheme);
    return scheme;
}

const QVAnyTLSPaddingScheme& QVAnyTLSPaddingScheme::defaultScheme() {
    static const QVAnyTLSPaddingScheme scheme = parseText(kDefaultText).value();
    return scheme;
}

bool QVAnyTLSPaddingScheme::isValidPair(
    int64_t paddingStopCount, const std::optional<std::vector<std::string>>& paddingScheme) {
    if (paddingStopCount == 0 && !paddingScheme) return true;
    if (paddingStopCount < 0 || !paddingScheme) return false;
    if (int64_t(paddingScheme->size()) != paddingStopCount) return false;
    for (const auto& line : *paddingScheme)
        if (line.empty()) return false;
    return true;
}

std::string QVAnyTLSPaddingScheme::canonicalText(int64_t paddingStopCount,
                                                 const std::vector<std::string>& paddingScheme) {
    std::string text = "stop=" + std::to_string(paddingStopCount);
    for (size_t i = 0; i < paddingScheme.size(); ++i)
        text += "\n" + std::to_string(i) + "=" + paddingScheme[i];
    return replaceAll(text, "+", ",");
}

std::string QVAnyTLSPaddingScheme::canonicalMD5Hex(int64_t paddingStopCount,
                                                   const std::vector<std::string>& paddingScheme) {
    std::string text = canonicalText(paddingStopCount, paddingScheme);
    auto digest = md5(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::string hex;
    for (uint8_t b : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}
