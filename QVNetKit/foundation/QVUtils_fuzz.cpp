// Feeds arbitrary bytes to the text parsers of the toolbox and the data
// extensions. Besides not crashing, each parser keeps a few promises that are
// checked here: cleaned UTF-8 is valid and stays the same when cleaned again,
// what encodes decodes back, strict hex round-trips, UUIDs are 16 bytes.
#include <cstdlib>
#include <string>
#include <string_view>

#include "QVDataExtensions.h"
#include "QVStringExtensions.h"
#include "QVUtils.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto cleaned = QVUtils::cleanUTF8(bytes);
    check(cleaned.size() <= size);
    check(QVUtils::cleanUTF8(cleaned) == cleaned);
    const std::string_view cleanText(reinterpret_cast<const char*>(cleaned.data()), cleaned.size());

    for (bool urlSafe : {false, true}) {
        for (bool padding : {false, true}) {
            if (auto decoded = QVUtils::base64DecodeData(text, urlSafe, padding)) {
                check(QVUtils::base64DecodeData(QVUtils::base64EncodeData(*decoded), false) ==
                      decoded);
            }
        }
        if (auto decodedText = QVUtils::base64Decode(text, urlSafe)) {
            check(decodedText->find('\n') == std::string::npos);
        }
    }
    check(QVUtils::base64Decode(QVUtils::base64Encode(cleanText), false, false) ==
          std::string(cleanText));

    const auto lenient = QVUtils::dataFromHexString(text);
    check(lenient.size() <= size / 2);
    if (auto strict = dataWithHexString(text)) {
        check(strict->size() * 2 == size);
        check(*dataWithHexString(HEXString(*strict)) == *strict);
    }
    check(dataWithUUIDString(text).size() == 16);
    check(QVUtils::octetsValueFromData(bytes) >= 0);
    (void)QVUtils::isPureNum(text);
    (void)isValidIPAddress(text);

    // Split the input in two for the two-argument operations.
    const size_t half = size / 2;
    const std::string_view first = text.substr(0, half);
    const std::string_view second = text.substr(half);
    const auto parts = QVUtils::stringSplitOnce(first, second);
    check(parts.size() == 1 || parts.size() == 2);
    if (parts.size() == 2) check(parts[0] + std::string(second) + parts[1] == first);
    const std::string trimmed = QVUtils::stringByRemovingFirstAndLastSpace(text);
    check(trimmed.empty() || (trimmed.front() != ' ' && trimmed.back() != ' '));
    (void)QVUtils::stringLike(first, second);
    (void)QVUtils::regexForWildcard(text);

    if (size >= 2) {
        const QVRange range{data[0], data[1]};
        const auto rest = bytes.subspan(2);
        (void)safeSubDataWithRange(rest, range);
        (void)forwardSearchRangeOfdata(rest, rest.subspan(0, std::min<size_t>(rest.size(), 3)),
                                       range);
    }
    return 0;
}
