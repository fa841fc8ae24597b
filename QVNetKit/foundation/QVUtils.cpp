#include "QVUtils.h"

#include <dirent.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "QVDataExtensions.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVRegularExpression.h"

namespace {

struct Identity {
    std::mutex mutex;
    std::string name;
    std::string version;
};

Identity& identity() {
    static Identity value;
    return value;
}

constexpr const char* kDefaultAppName = "QVNetKit";

}  // namespace

// ---- Identity -----------------------------------------------------------

int64_t QVUtils::logSection() { return QVLogSectionTool; }

void QVUtils::setAppName(std::optional<std::string> name) {
    auto& id = identity();
    std::lock_guard lock(id.mutex);
    id.name = name.value_or(std::string());
}

void QVUtils::setAppVersion(std::optional<std::string> version) {
    auto& id = identity();
    std::lock_guard lock(id.mutex);
    id.version = version.value_or(std::string());
}

std::string QVUtils::appName() {
    auto& id = identity();
    std::lock_guard lock(id.mutex);
    return id.name.empty() ? std::string(kDefaultAppName) : id.name;
}

std::string QVUtils::appVersion() {
    auto& id = identity();
    std::lock_guard lock(id.mutex);
    return id.version;
}

std::string QVUtils::appNameVersion() {
    auto& id = identity();
    std::lock_guard lock(id.mutex);
    if (id.name.empty() && id.version.empty()) return kDefaultAppName;
    // A version without a name still names the engine rather than printing a
    // bare leading space.
    const std::string& name = id.name.empty() ? std::string(kDefaultAppName) : id.name;
    return name + " " + id.version;
}

// ---- Strings ------------------------------------------------------------

std::vector<std::string> QVUtils::stringSplitOnce(std::optional<std::string_view> text,
                                                  std::string_view separator) {
    if (!text) return {};
    if (separator.empty()) return {std::string(*text)};
    const size_t at = text->find(separator);
    if (at == std::string_view::npos) return {std::string(*text)};
    return {std::string(text->substr(0, at)), std::string(text->substr(at + separator.size()))};
}

std::string QVUtils::stringByRemovingFirstAndLastSpace(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> QVUtils::valueForURLKey(std::string_view name,
                                                   const std::vector<QVURLQueryItem>& items) {
    for (const auto& item : items) {
        if (item.name == name) return item.value;
    }
    return std::nullopt;
}

namespace {

// Decodes one UTF-8 code point at `i`. On an ill-formed sequence returns
// false, leaves `i` and sets `bad` to the length of its maximal ill-formed
// subpart (the bytes a decoder replaces with one U+FFFD, as ICU does).
bool nextCodePoint(std::string_view s, size_t& i, char32_t& cp, size_t* bad = nullptr) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = b(i);
    if (lead < 0x80) {
        cp = lead;
        i += 1;
        return true;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        if (bad) *bad = 1;
        return false;
    }
    for (size_t k = 1; k <= need; ++k) {
        const uint8_t l = k == 1 ? lo : 0x80;
        const uint8_t h = k == 1 ? hi : 0xBF;
        if (i + k >= s.size() || b(i + k) < l || b(i + k) > h) {
            if (bad) *bad = k;
            return false;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    i += need + 1;
    return true;
}

bool isUTF8(std::string_view s) {
    size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
        if (!nextCodePoint(s, i, cp)) return false;
    }
    return true;
}

// Visits each code point of the text, U+FFFD standing for each maximal
// ill-formed subpart, so lengths and conversions agree with ICU's.
template <class Visit>
void forEachCodePointReplacing(std::string_view s, Visit visit) {
    size_t i = 0;
    char32_t cp;
    size_t bad = 1;
    while (i < s.size()) {
        if (!nextCodePoint(s, i, cp, &bad)) {
            cp = 0xFFFD;
            i += bad;
        }
        visit(cp);
    }
}

std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    forEachCodePointReplacing(s, [&](char32_t cp) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    });
    return out;
}

uint64_t utf16Length(std::string_view s) {
    uint64_t n = 0;
    forEachCodePointReplacing(s, [&](char32_t cp) { n += cp >= 0x10000 ? 2 : 1; });
    return n;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with characters outside the alphabet ignored. Padding may
// run longer than needed (callers pad by the raw length, which counts ignored
// characters too), but data after padding, a dangling single character or a
// missing pad is an error.
std::optional<std::vector<uint8_t>> decodeBase64Lenient(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    size_t count = 0;
    size_t pads = 0;
    for (char c : text) {
        if (c == '=') {
            ++pads;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0) continue;
        if (pads > 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        ++count;
        if (count % 4 == 0) {
            out.push_back(static_cast<uint8_t>(acc >> 16));
            out.push_back(static_cast<uint8_t>(acc >> 8));
            out.push_back(static_cast<uint8_t>(acc));
            acc = 0;
        }
    }
    const size_t rest = count % 4;
    if (rest == 1) return std::nullopt;
    if (rest != 0 && pads < 4 - rest) return std::nullopt;
    if (rest == 2) {
        out.push_back(static_cast<uint8_t>(acc >> 4));
    } else if (rest == 3) {
        out.push_back(static_cast<uint8_t>(acc >> 10));
        out.push_back(static_cast<uint8_t>(acc >> 2));
    }
    return out;
}

void ensureSodium() {
    static const int ready = sodium_init();
    (void)ready;
}

std::string randomFromAlphabet(int64_t length, std::string_view alphabet) {
    if (length <= 0) return {};
    ensureSodium();
    std::string out(static_cast<size_t>(length), '\0');
    for (auto& c : out) {
        c = alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
    }
    return out;
}

template <class T>
std::vector<uint8_t> bigEndian(T value) {
    std::vector<uint8_t> out(sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) {
        out[sizeof(T) - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return out;
}

template <class T>
std::vector<uint8_t> littleEndian(T value) {
    std::vector<uint8_t> out(sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool likeMatch(const std::u16string& text, const std::u16string& pattern) {
    size_t t = 0, p = 0;
    size_t starP = std::u16string::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starT = t;
        } else if (starP != std::u16string::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

bool wholeSingleMatch(std::string_view text, const QVRegularExpression& expression) {
    const auto ranges = expression.matchRanges(text, 2);
    return ranges.size() == 1 && ranges[0].location == 0 && ranges[0].length == utf16Length(text);
}

}  // namespace

bool QVUtils::isPureNum(std::optional<std::string_view> text) {
    if (!text) return false;
    const std::string_view s = *text;
    size_t i = 0;
    // The integer scanner skips the same white space and line breaks as text trimming.
    const auto skipSpace = [&] {
        while (i < s.size()) {
            const size_t n = qv::detail::whitespaceOrNewlineLengthAt(s, i);
            if (n == 0) return;
            i += n;
        }
    };
    skipSpace();
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return false;
    skipSpace();
    return i == s.size();
}

// ---- Base64 -------------------------------------------------------------

std::string QVUtils::base64EncodeData(std::span<const uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    const size_t rest = data.size() - i;
    if (rest == 1) {
        const uint32_t v = uint32_t{data[i]} << 16;
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string QVUtils::base64Encode(std::string_view text) {
    return base64EncodeData(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<uint8_t>> QVUtils::base64DecodeStrict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int d;
            if (last && k >= 4 - pad) {
                if (c != '=') return std::nullopt;
                d = 0;
            } else {
                d = base64Value(c);
                if (d < 0) return std::nullopt;
            }
            v = (v << 6) | uint32_t(d);
        }
        out.push_back(uint8_t(v >> 16));
        if (!last || pad < 2) out.push_back(uint8_t(v >> 8));
        if (!last || pad < 1) out.push_back(uint8_t(v));
    }
    return out;
}

std::optional<std::vector<uint8_t>> QVUtils::base64DecodeData(std::string_view text, bool urlSafe,
                                                              bool padding) {
    std::string work(text);
    if (padding) {
        while (work.size() % 4 != 0) work.push_back('=');
    }
    if (urlSafe) {
        for (auto& c : work) {
            if (c == '_') c = '/';
        }
        for (auto& c : work) {
            if (c == '-') c = '+';
        }
    }
    return decodeBase64Lenient(work);
}

std::optional<std::string> QVUtils::base64Decode(std::string_view text, bool urlSafe,
                                                 bool removeLineBreak) {
    auto data = base64DecodeData(text, urlSafe, true);
    if (!data) return std::nullopt;
    std::string decoded(data->begin(), data->end());
    if (!isUTF8(decoded)) return std::nullopt;
    if (removeLineBreak) std::erase(decoded, '\n');
    return decoded;
}

// ---- Random values ------------------------------------------------------

uint64_t QVUtils::randomIn(QVRange range) {
    if (range.length == 0) return range.location;
    ensureSodium();
    return range.location + uint64_t{randombytes_random()} % range.length;
}

std::string QVUtils::randomStringWithLength(int64_t length) {
    return randomFromAlphabet(length,
                              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

std::string QVUtils::randomUppercaseStringWithLength(int64_t length) {
    return randomFromAlphabet(length, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

std::optional<std::vector<uint8_t>> QVUtils::randomDataWithLength(int64_t length) {
    if (length < 1 || length > 16384) return std::nullopt;
    std::vector<uint8_t> out(static_cast<size_t>(length));
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return std::nullopt;
    return out;
}

std::string QVUtils::newUUIDString() {
    auto bytes = randomDataWithLength(16).value_or(std::vector<uint8_t>(16, 0));
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
}

std::vector<uint8_t> QVUtils::paddingDataWithLength(int64_t length) {
    if (length <= 0) return {};
    return std::vector<uint8_t>(static_cast<size_t>(length), 0);
}

// ---- Byte order ---------------------------------------------------------

std::vector<uint8_t> QVUtils::byteFromUInt8(uint8_t value) { return {value}; }
std::vector<uint8_t> QVUtils::bytesFromUInt16(uint16_t value) { return bigEndian(value); }
std::vector<uint8_t> QVUtils::bytesFromUInt32(uint32_t value) { return bigEndian(value); }
std::vector<uint8_t> QVUtils::bytesFromUInt64(uint64_t value) { return bigEndian(value); }

std::vector<uint8_t> QVUtils::bytesFromUInt16(uint16_t value, bool reversed) {
    return reversed ? bigEndian(value) : littleEndian(value);
}
std::vector<uint8_t> QVUtils::bytesFromUInt32(uint32_t value, bool reversed) {
    return reversed ? bigEndian(value) : littleEndian(value);
}
std::vector<uint8_t> QVUtils::bytesFromUInt64(uint64_t value, bool reversed) {
    return reversed ? bigEndian(value) : littleEndian(value);
}

std::vector<uint8_t> QVUtils::bytesFromIPv6UInt32(const std::array<uint32_t, 4>& words) {
    std::vector<uint8_t> out;
    out.reserve(16);
    for (int w = 3; w >= 0; --w) {
        const auto part = littleEndian(words[static_cast<size_t>(w)]);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

uint8_t QVUtils::uint8FromBytes(std::span<const uint8_t> data) {
    return data.empty() ? 0 : data[0];
}

uint16_t QVUtils::uint16FromBytes(std::span<const uint8_t> data) {
    return uint16FromBytes(data, true);
}

uint16_t QVUtils::uint16FromBytes(std::span<const uint8_t> data, bool reversed) {
    if (data.size() != 2) return 0xFFFF;
    return reversed ? static_cast<uint16_t>((data[0] << 8) | data[1])
                    : static_cast<uint16_t>((data[1] << 8) | data[0]);
}

uint32_t QVUtils::uint32FromBytes(std::span<const uint8_t> data) {
    if (data.size() < 4) return 0xFFFFFFFF;
    return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) |
           data[3];
}

uint32_t QVUtils::uint32FromBytes(std::span<const uint8_t> data, bool reversed) {
    if (data.size() < 4) return 0xFFFFFFFF;
    const auto at = [&](size_t k) { return reversed ? data[data.size() - 1 - k] : data[k]; };
    return uint32_t{at(0)} | (uint32_t{at(1)} << 8) | (uint32_t{at(2)} << 16) |
           (uint32_t{at(3)} << 24);
}

std::vector<uint8_t> QVUtils::QV_DataWithReverse(std::span<const uint8_t> data) {
    return std::vector<uint8_t>(data.rbegin(), data.rend());
}

std::vector<uint8_t> QVUtils::dataWithReverse(std::span<const uint8_t> data) {
    return QV_DataWithReverse(data);
}

int64_t QVUtils::octetsValueFromData(std::span<const uint8_t> data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (!isUTF8(text)) return 0;
    uint64_t value = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0) break;
        if (value > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(d)) / 16) {
            return INT64_MAX;
        }
        value = value * 16 + static_cast<uint64_t>(d);
    }
    return static_cast<int64_t>(value);
}

// ---- Hex and bit texts --------------------------------------------------

std::string QVUtils::hexStringOfData(std::span<const uint8_t> data) { return HEXString(data); }

std::vector<uint8_t> QVUtils::dataFromHexString(std::string_view text) {
    // Working byte by byte gives the same pairs as working by character: a
    // multi-byte character is never a hex digit, so pairing a digit with its
    // first byte and skipping the rest alone ends where the character ends.
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i + 2 <= text.size()) {
        const int high = hexDigit(text[i]);
        if (high < 0) {
            ++i;
            continue;
        }
        const int low = hexDigit(text[i + 1]);
        out.push_back(static_cast<uint8_t>(low < 0 ? high : high * 16 + low));
        i += 2;
    }
    return out;
}

int QVUtils::hexDigitValue(char c) { return hexDigit(c); }

std::string QVUtils::dataToBitString(std::span<const uint8_t> data) { return BYTEString(data); }

// ---- UTF-8 cleaning -----------------------------------------------------

std::vector<uint8_t> QVUtils::cleanUTF8(std::span<const uint8_t> data) {
    const std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
    std::vector<uint8_t> out;
    out.reserve(data.size());
    size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
        const size_t start = i;
        if (nextCodePoint(s, i, cp)) {
            out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(start),
                       data.begin() + static_cast<ptrdiff_t>(i));
        } else {
            // Drop the offending lead byte; a following byte that begins a
            // valid sequence is then kept.
            i = start + 1;
        }
    }
    return out;
}

bool QVUtils::isValidUTF8(std::string_view text) {
    size_t i = 0;
    char32_t cp;
    while (i < text.size())
        if (!nextCodePoint(text, i, cp)) return false;
    return true;
}

// ---- Wildcards and regular expressions ----------------------------------

QVLikePredicate::QVLikePredicate(std::string_view pattern)
    : pattern_(pattern), units_(toUTF16(pattern)) {}

bool QVLikePredicate::evaluate(std::string_view text) const {
    return likeMatch(toUTF16(text), units_);
}

bool QVUtils::stringLike(std::string_view text, std::string_view pattern) {
    if (text.empty()) return false;
    if (pattern.find('*') == std::string_view::npos) return text == pattern;
    return QVLikePredicate(pattern).evaluate(text);
}

bool QVUtils::stringLike(std::string_view text, std::string_view pattern,
                         const QVLikePredicate* predicate) {
    if (!predicate || text.empty()) return false;
    if (pattern.find('*') == std::string_view::npos) return text == pattern;
    return predicate->evaluate(text);
}

bool QVUtils::stringMatch(std::string_view text, std::string_view regex) {
    if (text.empty()) return false;
    const auto expression =
        QVRegularExpression::create(regex, QVRegularExpression::CaseInsensitive);
    if (!expression) return false;
    return wholeSingleMatch(text, *expression);
}

bool QVUtils::stringMatchExpression(std::string_view text, const QVRegularExpression* expression) {
    if (!expression || text.empty()) return false;
    return wholeSingleMatch(text, *expression);
}

std::string QVUtils::regexForWildcard(std::string_view wildcard) {
    std::string out;
    out.reserve(wildcard.size() + 8);
    for (char c : wildcard) {
        if (c == '.') {
            out += "\\.";
        } else if (c == '*') {
            out += "(.*)";
        } else if (c == '?') {
            out += '.';
        } else {
            out += c;
        }
    }
    return out;
}

bool QVUtils::useNSPredicate() { return false; }

// ---- Queues -------------------------------------------------------------

void QVUtils::runBlockInQueue(const std::shared_ptr<qv::dispatch::Queue>& queue,
                              std::function<void()> block, bool async) {
    if (!block) return;
    // A null queue means the shared processing queue, as everywhere in the
    // queue factory.
    if (async) {
        QVQueueManager::executeOnInstanceQueueAsynchronizedly(queue, std::move(block));
    } else {
        QVQueueManager::executeOnInstanceQueueSynchronizedly(queue, block);
    }
}

// ---- Usage --------------------------------------------------------------

namespace {

// Kilobyte values of /proc/self/status ("VmRSS:   1234 kB").
std::unordered_map<std::string, uint64_t> readStatusKilobytes() {
    std::unordered_map<std::string, uint64_t> values;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        unsigned long long kb = 0;
        if (std::sscanf(line.c_str() + colon + 1, " %llu kB", &kb) == 1) {
            values[line.substr(0, colon)] = kb;
        }
    }
    return values;
}

struct ThreadTimes {
    uint64_t ticks = 0;      // user + system clock ticks
    uint64_t startTick = 0;  // start time in clock ticks since boot
};

// Parses utime, stime and starttime of one /proc/<pid>/task/<tid>/stat. The
// command name in parentheses may hold spaces and parentheses, so fields are
// counted from the last ")".
bool readThreadTimes(const std::string& path, ThreadTimes& times) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return false;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    uint64_t utime = 0, stime = 0, start = 0;
    // After ")": state is field 3, utime 14, stime 15, starttime 22.
    for (int index = 3; index <= 22 && (fields >> field); ++index) {
        char* end = nullptr;
        if (index == 14) utime = std::strtoull(field.c_str(), &end, 10);
        if (index == 15) stime = std::strtoull(field.c_str(), &end, 10);
        if (index == 22) {
            start = std::strtoull(field.c_str(), &end, 10);
            times.ticks = utime + stime;
            times.startTick = start;
            return true;
        }
    }
    return false;
}

double bootSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Linux keeps only cumulative CPU time per thread, so "usage now" is the
// usage since the previous sample; the first sample, with nothing to compare
// against, uses each thread's lifetime average.
struct CPUSampler {
    std::mutex mutex;
    bool hasSample = false;
    double sampleTime = 0;
    double lastResult = 0;
    std::unordered_map<long, uint64_t> ticksByThread;
};

constexpr double kMinimumWindowSeconds = 0.1;

}  // namespace

double QVUtils::memoryUasge() {
    const auto values = readStatusKilobytes();
    const auto anon = values.find("RssAnon");
    if (anon != values.end()) {
        // The footprint: private memory, resident or swapped, and shared
        // memory this process dirtied.
        uint64_t kb = anon->second;
        if (auto it = values.find("RssShmem"); it != values.end()) kb += it->second;
        if (auto it = values.find("VmSwap"); it != values.end()) kb += it->second;
        return static_cast<double>(kb) * 1024.0 / 1048576.0;
    }
    if (auto rss = values.find("VmRSS"); rss != values.end()) {
        return static_cast<double>(rss->second) * 1024.0 / 1048576.0;
    }
    return -1;
}

double QVUtils::cpuUsage() {
    static CPUSampler sampler;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return -1;

    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    std::unordered_map<long, ThreadTimes> threads;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        ThreadTimes times;
        if (readThreadTimes(std::string("/proc/self/task/") + entry->d_name + "/stat", times)) {
            threads[tid] = times;
        }
    }
    closedir(dir);
    if (threads.empty()) return -1;

    const double now = bootSeconds();
    const double tick = 1.0 / static_cast<double>(ticksPerSecond);
    std::lock_guard lock(sampler.mutex);
    if (sampler.hasSample && now - sampler.sampleTime < kMinimumWindowSeconds) {
        return sampler.lastResult;
    }
    // Each thread's share of one CPU on the scale of 1000, capped like the
    // kernel-side figure it stands in for.
    uint64_t permille = 0;
    for (const auto& [tid, times] : threads) {
        double busy = 0;
        double window = 0;
        if (sampler.hasSample) {
            const auto previous = sampler.ticksByThread.find(tid);
            const uint64_t before = previous == sampler.ticksByThread.end() ? 0 : previous->second;
            busy = static_cast<double>(times.ticks >= before ? times.ticks - before : 0) * tick;
            window = now - sampler.sampleTime;
        } else {
            busy = static_cast<double>(times.ticks) * tick;
            window = now - static_cast<double>(times.startTick) * tick;
        }
        if (window <= 0) continue;
        const double share = std::clamp(busy / window, 0.0, 1.0);
        permille += static_cast<uint64_t>(share * 1000.0);
    }
    sampler.ticksByThread.clear();
    for (const auto& [tid, times] : threads) sampler.ticksByThread[tid] = times.ticks;
    sampler.sampleTime = now;
    sampler.hasSample = true;
    sampler.lastResult = static_cast<double>(permille) * 100.0 / 1000.0;
    return sampler.lastResult;
}
