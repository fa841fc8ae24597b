#pragma once
// The engine's stateless toolbox: application identity, the splitting and
// trimming every profile parser uses, base64, random values, byte-order
// packing, hex and bit texts, UTF-8 cleaning, wildcard and regular-expression
// matching, running a block on a queue without waiting on itself, and the
// process's memory and CPU usage. Nothing here throws: bad input gives
// nullopt, false, an empty value or -1 as documented per operation.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QVRange.h"

namespace qv::dispatch {
class Queue;
}
class QVRegularExpression;

// One name/value pair of a URL query; an item written without "=" has no value.
struct QVURLQueryItem {
    std::string name;
    std::optional<std::string> value;

    friend bool operator==(const QVURLQueryItem&, const QVURLQueryItem&) = default;
};

// A compiled LIKE pattern: "*" any run of characters, "?" exactly one
// UTF-16 code unit, everything else literal and case-sensitive, matched
// against the whole text.
class QVLikePredicate {
public:
    explicit QVLikePredicate(std::string_view pattern);
    const std::string& pattern() const { return pattern_; }
    bool evaluate(std::string_view text) const;

private:
    std::string pattern_;
    std::u16string units_;
};

class QVUtils {
public:
    // ---- Identity -------------------------------------------------------
    static int64_t logSection();  // "Tool"
    static void setAppName(std::optional<std::string> name);
    static void setAppVersion(std::optional<std::string> version);
    static std::string appName();         // stored name, or "QVNetKit"
    static std::string appVersion();      // stored version, or ""
    static std::string appNameVersion();  // "name version", or "QVNetKit"

    // ---- Strings --------------------------------------------------------
    // Splits at the first occurrence of `separator`: {before, after} when it
    // occurs, {text} when it does not, {} for an absent text.
    static std::vector<std::string> stringSplitOnce(std::optional<std::string_view> text,
                                                    std::string_view separator);
    // Drops leading and trailing U+0020 only; inner runs of spaces, tabs and
    // line breaks stay.
    static std::string stringByRemovingFirstAndLastSpace(std::string_view text);
    // The value of the first item whose name equals `name` (case-sensitive).
    static std::optional<std::string> valueForURLKey(std::string_view name,
                                                     const std::vector<QVURLQueryItem>& items);
    // True when the whole text is one decimal integer with an optional sign,
    // surrounding white space allowed.
    static bool isPureNum(std::optional<std::string_view> text);
    // The elements of `a` that `b` contains, in the order of `a`.
    template <class T>
    static std::vector<T> andArray(const std::vector<T>& a, const std::vector<T>& b);

    // ---- Base64 (standard alphabet and padding) -------------------------
    static std::string base64EncodeData(std::span<const uint8_t> data);
    static std::string base64Encode(std::string_view text);
    // With `padding`, "=" is appended up to a multiple of four characters;
    // with `urlSafe`, "_" and "-" read as "/" and "+". Characters outside the
    // alphabet are ignored. nullopt when the text cannot be decoded.
    static std::optional<std::vector<uint8_t>> base64DecodeData(std::string_view text, bool urlSafe,
                                                                bool padding = true);
    // The standard alphabet with "=" padding and nothing else: a line break,
    // a space or a missing pad refuses the text. For wire formats that
    // define their Base64 exactly.
    static std::optional<std::vector<uint8_t>> base64DecodeStrict(std::string_view text);
    // Decodes as above (always padding) and reads the bytes as UTF-8 text;
    // nullopt when they are not UTF-8. With `removeLineBreak` every "\n" is
    // removed from the decoded text.
    static std::optional<std::string> base64Decode(std::string_view text, bool urlSafe,
                                                   bool removeLineBreak = true);

    // ---- Random values --------------------------------------------------
    // location + (random 32-bit number mod length); the location when length is 0.
    static uint64_t randomIn(QVRange range);
    static std::string randomStringWithLength(int64_t length);           // [a-zA-Z0-9]
    static std::string randomUppercaseStringWithLength(int64_t length);  // [A-Z0-9]
    // Cryptographically secure bytes; nullopt unless 1 <= length <= 16384.
    static std::optional<std::vector<uint8_t>> randomDataWithLength(int64_t length);
    // A new random (version 4) UUID in its canonical upper-case text form.
    static std::string newUUIDString();
    // `length` zero bytes (none for a negative length).
    static std::vector<uint8_t> paddingDataWithLength(int64_t length);

    // ---- Byte order -----------------------------------------------------
    // Unflagged forms are big-endian; `reversed` true is big-endian, false
    // little-endian.
    static std::vector<uint8_t> byteFromUInt8(uint8_t value);
    static std::vector<uint8_t> bytesFromUInt16(uint16_t value);
    static std::vector<uint8_t> bytesFromUInt32(uint32_t value);
    static std::vector<uint8_t> bytesFromUInt64(uint64_t value);
    static std::vector<uint8_t> bytesFromUInt16(uint16_t value, bool reversed);
    static std::vector<uint8_t> bytesFromUInt32(uint32_t value, bool reversed);
    static std::vector<uint8_t> bytesFromUInt64(uint64_t value, bool reversed);
    // 16 bytes: words[3], words[2], words[1], words[0], each little-endian.
    static std::vector<uint8_t> bytesFromIPv6UInt32(const std::array<uint32_t, 4>& words);
    static uint8_t uint8FromBytes(std::span<const uint8_t> data);  // 0 when empty
    // Exactly two bytes, else 0xFFFF.
    static uint16_t uint16FromBytes(std::span<const uint8_t> data);
    static uint16_t uint16FromBytes(std::span<const uint8_t> data, bool reversed);
    // The first four bytes big-endian; 0xFFFFFFFF when fewer than four.
    static uint32_t uint32FromBytes(std::span<const uint8_t> data);
    // Reverses the data first when `reversed`, then reads its first four bytes
    // little-endian; 0xFFFFFFFF when fewer than four.
    static uint32_t uint32FromBytes(std::span<const uint8_t> data, bool reversed);
    static std::vector<uint8_t> QV_DataWithReverse(std::span<const uint8_t> data);
    static std::vector<uint8_t> dataWithReverse(std::span<const uint8_t> data);
    // The data read as UTF-8 hex digits (as after "0x"); 0 when it does not
    // start with one, INT64_MAX when the value does not fit.
    static int64_t octetsValueFromData(std::span<const uint8_t> data);

    // ---- Hex and bit texts ----------------------------------------------
    static std::string hexStringOfData(std::span<const uint8_t> data);  // upper-case
    // Lenient: a hex digit pairs with whatever follows it; other characters
    // are skipped; a lone last character is ignored. Never fails.
    static std::vector<uint8_t> dataFromHexString(std::string_view text);
    // The value of one hex digit (either case), or -1.
    static int hexDigitValue(char c);
    static std::string dataToBitString(std::span<const uint8_t> data);

    // ---- UTF-8 cleaning -------------------------------------------------
    // The data without its invalid UTF-8 sequences (an incomplete sequence at
    // the end included); valid sequences are kept in order.
    static std::vector<uint8_t> cleanUTF8(std::span<const uint8_t> data);
    // Whether the text is well-formed UTF-8 (no overlong forms, surrogates or
    // values past Unicode).
    static bool isValidUTF8(std::string_view text);

    // ---- Wildcards and regular expressions ------------------------------
    // False for an empty text; a pattern with "*" is a LIKE pattern, any other
    // pattern is compared for equality.
    static bool stringLike(std::string_view text, std::string_view pattern);
    static bool stringLike(std::string_view text, std::string_view pattern,
                           const QVLikePredicate* predicate);
    // True when `regex`, compiled case-insensitively, finds exactly one match
    // in the text and that match covers the whole text. False for an empty
    // text or an expression that does not compile.
    static bool stringMatch(std::string_view text, std::string_view regex);
    // The same whole-text rule with an expression compiled by the caller.
    static bool stringMatchExpression(std::string_view text, const QVRegularExpression* expression);
    // "." -> "\.", "*" -> "(.*)", "?" -> "."; nothing else escaped, no anchors.
    static std::string regexForWildcard(std::string_view wildcard);
    static bool useNSPredicate();  // false: matchers go through regexForWildcard

    // ---- Queues ---------------------------------------------------------
    // Runs `block` on `queue`: asynchronously with `async`; otherwise inline
    // when the caller already runs on the queue, else synchronously.
    static void runBlockInQueue(const std::shared_ptr<qv::dispatch::Queue>& queue,
                                std::function<void()> block, bool async = false);

    // ---- Usage ----------------------------------------------------------
    static double memoryUasge();  // physical footprint in MiB, -1 on failure
    static double cpuUsage();     // percent over all threads, -1 on failure

    // ---- Reserved for other files of this class -------------------------
    // Process of a local port (QVUtilsProcess.cpp) and host-list keywords (QVUtilsHostList.cpp)
    // (declarations below this line belong to those files)

    // True when `pattern` is a known host-list keyword ("<ip-address>",
    // "<ipv4-address>", "<ipv6-address>", "<simple-hostname>", any case);
    // `matches`, when given, then receives whether `host` (brackets allowed)
    // belongs to that class. Left untouched for anything else.
    static bool hostListKeywordPattern(std::string_view pattern, std::string_view host,
                                       bool* matches = nullptr);

    // The process that owns a TCP socket on local port `port` (QVUtilsProcess.h
    // holds the record). Empty when no process does.
    struct ProcessInfo;
    static ProcessInfo localApplicationOfPort(int64_t port);
    // Identifier plus the kernel's short command name as name and bundle
    // identifier, of the first process (lowest identifier) owning the port.
    static std::optional<ProcessInfo> getBSDProcessOfPort(int64_t port);
    // Whether `pid` holds a TCP socket (IPv4 or IPv6, any state) on `port`.
    static bool processWithPID(int64_t pid, int64_t port);
    // The executable's path, or nullopt.
    static std::optional<std::string> getPathofPid(int64_t pid);

    // ---- End of reserved block ------------------------------------------
};

template <class T>
std::vector<T> QVUtils::andArray(const std::vector<T>& a, const std::vector<T>& b) {
    std::vector<T> result;
    if (a.empty() || b.empty()) return result;
    for (const auto& item : a) {
        for (const auto& other : b) {
            if (item == other) {
                result.push_back(item);
                break;
            }
        }
    }
    return result;
}
