#pragma once
// The padding scheme of an AnyTLS connection: how many leading writes of a
// session are reshaped ("stop") and, for each of those writes, the line of
// items that chooses its packet sizes.
//
// Scheme text: lines "key=value", split at the first "=". "stop=S" gives the
// number of padded writes; "i=items" the line for write index i (0 is the
// authentication packet, 1 the settings frame). Items are separated by "+"
// (policy lines and the stored form) or "," (the default text and server
// updates): "c" is a check point, "min-max" a length range with
// 0 <= min <= max <= 16384.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One item of a scheme line.
class QVAnyTLSPaddingInfo {
public:
    static constexpr int64_t kMaximumLength = 16384;

    // Spaces removed, case ignored; nullopt for text that is neither "c" nor
    // a range inside the bounds.
    static std::optional<QVAnyTLSPaddingInfo> initWithString(std::string_view text);
    // The valid items of one line, in order; invalid ones are dropped.
    static std::vector<QVAnyTLSPaddingInfo> paddingsWithString(std::string_view line);

    // 0 for a check item; else minLength plus a uniform draw below
    // maxLength - minLength (exactly minLength when both are equal).
    int64_t length() const;

    bool isCheck = false;
    int64_t minLength = 0;
    int64_t maxLength = 0;
};

// A stop count with its lines, items separated by "+".
struct QVAnyTLSPaddingScheme {
    int64_t paddingStopCount = 0;
    std::vector<std::string> paddingScheme;

    // Used when a policy gives no valid scheme of its own.
    static constexpr const char* kDefaultText =
        "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
        "3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

    // Reads scheme text ("," read as "+"). Lines that do not split into key
    // and value are handed to `badLines` (when given) and skipped. nullopt
    // when the lines read do not form a complete scheme; a text without a
    // positive "stop" is a scheme that pads nothing.
    static std::optional<QVAnyTLSPaddingScheme> parseText(
        std::string_view text, std::vector<std::string>* badLines = nullptr);
    // The default text, parsed.
    static const QVAnyTLSPaddingScheme& defaultScheme();
    // A stop count of 0 without lines is the empty scheme; otherwise the stop
    // count is >= 0 and names exactly as many lines, none of them empty.
    static bool isValidPair(int64_t paddingStopCount,
                            const std::optional<std::vector<std::string>>& paddingScheme);

    // "stop=S" then "\ni=line" for each line, every "+" written as ",": the
    // text whose MD5 the settings frame announces.
    static std::string canonicalText(int64_t paddingStopCount,
                                     const std::vector<std::string>& paddingScheme);
    // 32 lower-case hex digits of the MD5 of the canonical text.
    static std::string canonicalMD5Hex(int64_t paddingStopCount,
                                       const std::vector<std::string>& paddingScheme);
};
