#include "WGAmneziaConfig.h"

#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "QVUtils.h"
#include "WGConstants.h"
#include "WGSecureBuffer.h"

namespace {

QVError parseError(std::string message) {
    return QVError{std::string(kWGErrorDomain), WGErrorParseError, std::move(message)};
}

bool fail(QVError* error, std::string message) {
    if (error) *error = parseError(std::move(message));
    return false;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }


std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A uniform number in 0 ... span - 1 (span at least 1, at most 2^32).
uint64_t uniform(uint64_t span) {
    if (span >= (uint64_t{1} << 32)) {
        uint32_t v = 0;
        randombytes_buf(&v, sizeof v);
        return v;
    }
    return randombytes_uniform(static_cast<uint32_t>(span));
}

// H<index> text to a range; `index` is 1 to 4.
bool parseHeader(std::string_view text, unsigned index, WGAmneziaHeaderRange* range,
                 QVError* error) {
    text = trim(text);
    if (text.empty()) {
        *range = {index, index};
        return true;
    }
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        const size_t dash = text.find('-', from);
        parts.push_back(text.substr(from, dash == std::string_view::npos ? dash : dash - from));
        if (dash == std::string_view::npos) break;
        from = dash + 1;
    }
    if (parts.size() > 2)
        return fail(error, format("H%u is not a value or a start-end range", index));
    uint32_t values[2] = {};
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = trim(parts[i]);
        if (part.empty()) return fail(error, format("H%u is not a decimal number", index));
        uint64_t value = 0;
        for (char c : part) {
            if (!isDigit(c)) return fail(error, format("H%u is not a decimal number", index));
            if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (value > UINT32_MAX) return fail(error, format("H%u exceeds 32 bits", index));
        values[i] = static_cast<uint32_t>(value);
    }
    const WGAmneziaHeaderRange r{values[0], parts.size() == 2 ? values[1] : values[0]};
    if (r.end < r.start) return fail(error, format("H%u range ends before it starts", index));
    if (r.start <= 4) return fail(error, format("H%u must be greater than 4", index));
    *range = r;
    return true;
}

// Splits at white space and newlines, dropping empty pieces.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

bool parseStaticBytes(std::string_view argument, WGObfElement* element, QVError* error) {
    if (argument.size() >= 2 && argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X')) {
        argument.remove_prefix(2);
    }
    if (argument.empty()) return fail(error, "<b> tag has an empty argument");
    for (char c : argument) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            return fail(error, "<b> tag contains non-ASCII characters");
        }
    }
    if (argument.size() % 2) return fail(error, "<b> tag has an odd number of hex digits");
    element->staticBytes.reserve(argument.size() / 2);
    for (size_t i = 0; i < argument.size(); i += 2) {
        const int hi = QVUtils::hexDigitValue(argument[i]);
        const int lo = QVUtils::hexDigitValue(argument[i + 1]);
        if (hi < 0 || lo < 0) return fail(error, "<b> tag contains a non-hex character");
        element->staticBytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    element->kind = WGObfElement::kindStaticBytes;
    element->length = element->staticBytes.size();
    return true;
}

// The length of an <r>, <rd> or <rc> tag: a whole decimal integer, 1 to 65535.
bool parseLength(const std::string& tag, std::string_view argument, uint64_t* length,
                 QVError* error) {
    if (argument.empty()) return fail(error, format("<%s> tag is missing its length", tag.c_str()));
    std::string_view digits = argument;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return fail(error, format("<%s> tag has a non-numeric length", tag.c_str()));
    uint64_t value = 0;
    for (char c : digits) {
        if (!isDigit(c))
            return fail(error, format("<%s> tag has a non-numeric length", tag.c_str()));
        if (value <= 65535) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (negative || value < 1 || value > 65535) {
        return fail(error, format("<%s> tag length must be in 1...65535", tag.c_str()));
    }
    *length = value;
    return true;
}

}  // namespace

// ---- WGObfChain -------------------------------------------------------------

std::shared_ptr<WGObfChain> WGObfChain::initInternal() {
    WGSodiumInit::ensure();
    return std::shared_ptr<WGObfChain>(new WGObfChain());
}

std::shared_ptr<WGObfChain> WGObfChain::chainWithSpec(std::string_view spec, QVError* error) {
    if (spec.empty()) {
        fail(error, "empty template spec");
        return nullptr;
    }
    std::vector<WGObfElement> elements;
    uint64_t total = 0;
    size_t at = 0;
    for (;;) {
        const size_t open = spec.find('<', at);
        if (open == std::string_view::npos) break;
        const size_t close = spec.find('>', open + 1);
        if (close == std::string_view::npos) {
            fail(error, "template spec has a '<' with no matching '>'");
            return nullptr;
        }
        const std::vector<std::string_view> pieces = words(spec.substr(open + 1, close - open - 1));
        if (pieces.empty()) {
            fail(error, "template spec contains an empty tag");
            return nullptr;
        }
        const std::string tag = lower(pieces[0]);
        const std::string_view argument = pieces.size() > 1 ? pieces[1] : std::string_view();
        WGObfElement element;
        if (tag == "b") {
            if (!parseStaticBytes(argument, &element, error)) return nullptr;
        } else if (tag == "t") {
            element.kind = WGObfElement::kindTimestamp;
            element.length = 4;
        } else if (tag == "r" || tag == "rd" || tag == "rc") {
            if (!parseLength(tag, argument, &element.length, error)) return nullptr;
            element.kind = tag == "r"    ? WGObfElement::kindRandomBytes
                           : tag == "rd" ? WGObfElement::kindRandomDigits
                                         : WGObfElement::kindRandomLetters;
        } else if (tag == "d" || tag == "ds" || tag == "dz") {
            fail(error,
                 format("<%s> is an AmneziaWG 2.0 data tag and is not supported", tag.c_str()));
            return nullptr;
        } else {
            fail(error, "unknown template tag <" + tag + ">");
            return nullptr;
        }
        total += element.length;
        // Checked as the elements come, so that a long template never
        // builds more than one datagram's worth of elements.
        if (total > kMaxPacketLength) {
            fail(error, "template spec produces a packet longer than 65535 bytes");
            return nullptr;
        }
        elements.push_back(std::move(element));
        at = close + 1;
    }
    if (elements.empty()) {
        fail(error, "template spec contains no tags");
        return nullptr;
    }
    if (total == 0) {
        fail(error, "template spec produces a zero-length packet");
        return nullptr;
    }
    auto chain = initInternal();
    chain->spec_ = std::string(spec);
    chain->packetLength_ = total;
    chain->elements_ = std::move(elements);
    return chain;
}

std::vector<uint8_t> WGObfChain::generatePacket() const {
    static constexpr char kDigits[] = "0123456789";
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    WGSodiumInit::ensure();
    std::vector<uint8_t> packet;
    packet.reserve(packetLength_);
    for (const WGObfElement& element : elements_) {
        const size_t at = packet.size();
        switch (element.kind) {
            case WGObfElement::kindStaticBytes:
                packet.insert(packet.end(), element.staticBytes.begin(), element.staticBytes.end());
                break;
            case WGObfElement::kindTimestamp: {
                const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
                packet.push_back(static_cast<uint8_t>(now >> 24));
                packet.push_back(static_cast<uint8_t>(now >> 16));
                packet.push_back(static_cast<uint8_t>(now >> 8));
                packet.push_back(static_cast<uint8_t>(now));
                break;
            }
            default:
                packet.resize(at + element.length);
                randombytes_buf(packet.data() + at, element.length);
                if (element.kind == WGObfElement::kindRandomDigits) {
                    for (size_t i = at; i < packet.size(); ++i) packet[i] = kDigits[packet[i] % 10];
                } else if (element.kind == WGObfElement::kindRandomLetters) {
                    for (size_t i = at; i < packet.size(); ++i)
                        packet[i] = kLetters[packet[i] % 52];
                }
                break;
        }
    }
    // Elements set by hand may disagree with the stated length; the packet
    // always has the length the chain announces.
    packet.resize(packetLength_, 0);
    return packet;
}

// ---- WGAmneziaConfig --------------------------------------------------------

std::shared_ptr<WGAmneziaConfig> WGAmneziaConfig::initWithJunkCount(
    uint16_t junkCount, uint16_t junkMinSize, uint16_t junkMaxSize,
    const std::array<uint16_t, 4>& paddings,
    const std::vector<std::optional<std::string>>& headerSpecs,
    const std::vector<std::optional<std::string>>& ipacketSpecs, QVError* error) {
    WGSodiumInit::ensure();
    std::shared_ptr<WGAmneziaConfig> config(new WGAmneziaConfig());

    if (junkCount != 0) {
        if (junkMinSize == 0 || junkMaxSize == 0) {
            fail(error, "Jmin and Jmax must be set when Jc is non-zero");
            return nullptr;
        }
        if (junkMaxSize < junkMinSize) {
            fail(error, "Jmax must not be smaller than Jmin");
            return nullptr;
        }
        if (junkCount > kMaxJunkCount) {
            fail(error, format("Jc must not exceed %u", static_cast<unsigned>(kMaxJunkCount)));
            return nullptr;
        }
    }

    static constexpr unsigned kPaddingLimits[4] = {64, 64, 64, 32};
    for (size_t i = 0; i < 4; ++i) {
        if (paddings[i] > kPaddingLimits[i]) {
            fail(error, format("S%lu must not exceed %u", static_cast<unsigned long>(i + 1),
                               kPaddingLimits[i]));
            return nullptr;
        }
    }
    // A padded initiation as long as a padded response.
    if (paddings[0] + 56u == paddings[1]) {
        fail(error, "S1 + 148 must not equal S2 + 92");
        return nullptr;
    }

    for (unsigned i = 0; i < 4; ++i) {
        std::string_view text;
        if (i < headerSpecs.size() && headerSpecs[i]) text = *headerSpecs[i];
        if (!parseHeader(text, i + 1, &config->headers_[i], error)) return nullptr;
    }
    for (size_t i = 0; i < 4; ++i) {
        for (size_t j = i + 1; j < 4; ++j) {
            const auto& a = config->headers_[i];
            const auto& b = config->headers_[j];
            if (a.start <= b.end && b.start <= a.end) {
                fail(error, format("H%lu and H%lu overlap", static_cast<unsigned long>(i + 1),
                                   static_cast<unsigned long>(j + 1)));
                return nullptr;
            }
        }
    }

    for (size_t i = 0; i < ipacketSpecs.size() && i < 5; ++i) {
        if (!ipacketSpecs[i] || trim(*ipacketSpecs[i]).empty()) continue;
        QVError chainError;
        auto chain = WGObfChain::chainWithSpec(*ipacketSpecs[i], &chainError);
        if (!chain) {
            fail(error, format("I%lu is invalid: ", static_cast<unsigned long>(i + 1)) +
                            (chainError.message.empty() ? "parse failed" : chainError.message));
            return nullptr;
        }
        config->ipackets_.push_back(std::move(chain));
    }

    config->paddings_ = paddings;
    config->junkCount_ = junkCount;
    config->junkMinSize_ = junkMinSize;
    config->junkMaxSize_ = junkMaxSize;
    bool enabled = junkCount != 0 || !config->ipackets_.empty();
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t plain = static_cast<uint32_t>(i + 1);
        enabled = enabled || paddings[i] != 0 ||
                  config->headers_[i] != WGAmneziaHeaderRange{plain, plain};
    }
    config->enabled_ = enabled;
    return config;
}

uint16_t WGAmneziaConfig::paddingForType(int64_t type) const {
    return type >= 1 && type <= 4 ? paddings_[static_cast<size_t>(type - 1)] : 0;
}

uint32_t WGAmneziaConfig::headerValueForType(int64_t type) const {
    if (type < 1 || type > 4) return static_cast<uint32_t>(type);
    const WGAmneziaHeaderRange& r = headers_[static_cast<size_t>(type - 1)];
    if (r.end <= r.start) return r.start;
    return r.start + static_cast<uint32_t>(uniform(uint64_t{r.end} - r.start + 1));
}

bool WGAmneziaConfig::headerMatchesType(uint32_t value, int64_t type) const {
    if (type < 1 || type > 4) return false;
    const WGAmneziaHeaderRange& r = headers_[static_cast<size_t>(type - 1)];
    return r.start <= value && value <= r.end;
}

int64_t WGAmneziaConfig::classifyPacket(const uint8_t* packet, size_t len,
                                        uint16_t* padding) const {
    if (!packet) return 0;
    static constexpr size_t kSizes[4] = {148, 92, 64, 16};
    for (int64_t type = 1; type <= 4; ++type) {
        const size_t s = paddings_[static_cast<size_t>(type - 1)];
        const size_t size = kSizes[type - 1];
        if (len < s + 4) continue;
        if (type == 4 ? len < s + size : len != s + size) continue;
        if (!headerMatchesType(WGDataUtils::readUInt32LEFromBuffer(packet, s), type)) continue;
        if (padding) *padding = static_cast<uint16_t>(s);
        return type;
    }
    return 0;
}

std::vector<std::vector<uint8_t>> WGAmneziaConfig::generateJunkPackets() const {
    std::vector<std::vector<uint8_t>> out;
    if (junkCount_ == 0) return out;
    WGSodiumInit::ensure();
    out.reserve(junkCount_);
    const uint16_t low = junkMinSize_ <= junkMaxSize_ ? junkMinSize_ : junkMaxSize_;
    const uint16_t high = junkMinSize_ <= junkMaxSize_ ? junkMaxSize_ : junkMinSize_;
    for (uint16_t i = 0; i < junkCount_; ++i) {
        std::vector<uint8_t> packet(low + uniform(uint64_t{high} - low + 1));
        if (!packet.empty()) randombytes_buf(packet.data(), packet.size());
        out.push_back(std::move(packet));
    }
    return out;
}
