#include "QVComPacket.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "QVUtils.h"

using json = nlohmann::json;

namespace {

constexpr int64_t kSection = QVLogSectionCOM;

// Well-formed UTF-8 only: no overlong forms, surrogates or values above
// U+10FFFF.
bool isUTF8(std::span<const uint8_t> s) {
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The decimal text of a numeric field: a number's shortest rendering or a
// text as it is. Booleans and every other type have none.
std::optional<std::string> numericText(const json& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_float()) {
        char buffer[64];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, v.get<double>());
        if (r.ec != std::errc()) return std::nullopt;
        return std::string(buffer, r.ptr);
    }
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+-]?digits, the whole text, fitting a signed 64-bit integer.
std::optional<int64_t> integerOfText(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (!isDigit(c)) return std::nullopt;
    int64_t value = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), value);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return value;
}

// [+-]?digits(.digits)?([eE][+-]?digits)?, the whole text, a finite value
// that single precision holds without losing it to 0.
std::optional<double> versionOfText(std::string_view t) {
    size_t i = 0;
    auto digits = [&] {
        size_t start = i;
        while (i < t.size() && isDigit(t[i])) ++i;
        return i > start;
    };
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return std::nullopt;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return std::nullopt;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    if (t.front() == '+') t.remove_prefix(1);
    double value = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), value);
    // Out of range covers both overflow and values too small for a double.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    if (!std::isfinite(value) || std::fabs(value) > double(std::numeric_limits<float>::max()))
        return std::nullopt;
    if (value != 0 && float(value) == 0) return std::nullopt;
    return value;
}

bool numericFieldsValid(const json& dic) {
    for (const char* key : {"v", "c", "i", "t"}) {
        auto it = dic.find(key);
        if (it == dic.end()) continue;
        auto text = numericText(*it);
        if (!text) return false;
        if (key[0] == 'v') {
            if (!versionOfText(*text)) return false;
            continue;
        }
        auto value = integerOfText(*text);
        if (!value) return false;
        if (key[0] == 't' && *value < 0) return false;
    }
    return true;
}

// Floats JSON cannot carry (NaN and the infinities) anywhere in the tree;
// walked without recursion, so depth costs no stack.
bool representable(const json& root) {
    std::vector<const json*> pending{&root};
    while (!pending.empty()) {
        const json* v = pending.back();
        pending.pop_back();
        if (v->is_number_float() && !std::isfinite(v->get<double>())) return false;
        if (v->is_structured())
            for (const auto& child : *v) pending.push_back(&child);
    }
    return true;
}

template <typename T>
T integerField(const json& dic, const char* key) {
    auto it = dic.find(key);
    if (it == dic.end()) return 0;
    if (it->is_number_unsigned()) return T(it->get<uint64_t>());
    if (it->is_number_integer()) return T(it->get<int64_t>());
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (!std::isfinite(d)) return 0;
        if (d >= 9.2233720368547758e18) return T(std::numeric_limits<int64_t>::max());
        if (d <= -9.2233720368547758e18) return T(std::numeric_limits<int64_t>::min());
        return T(int64_t(d));
    }
    if (it->is_string()) {
        if (auto v = integerOfText(it->get_ref<const std::string&>())) return T(*v);
    }
    return 0;
}

}  // namespace

QVComPacket::QVComPacket() { dic_ = {{"v", 1.0}, {"c", int64_t(1)}}; }

QVComPacket::QVComPacket(int64_t id) : oriDataLength_(-1) {
    dic_ = {{"v", 1.0}, {"c", int64_t(1)}, {"i", id}};
}

std::optional<QVComPacket> QVComPacket::initWithData(std::span<const uint8_t> frame) {
    if (frame.size() < 2 || frame.size() > kMaxFrameLength ||
        frame[frame.size() - 2] != kTerminator[0] || frame[frame.size() - 1] != kTerminator[1]) {
        QVLOG(kSection, QVLogLevelWarning, "Wrong COM MSG length or delimiter");
        return std::nullopt;
    }
    QVComPacket packet;
    packet.oriDataLength_ = int64_t(frame.size());
    const auto body = frame.first(frame.size() - 2);
    if (!isUTF8(body)) {
        QVLOG(kSection, QVLogLevelWarning, "Wrong COM MSG");
        return std::nullopt;
    }
    const auto decoded = QVUtils::base64DecodeStrict(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!decoded) {
        QVLOG(kSection, QVLogLevelWarning, "Communication decode fail");
        return std::nullopt;
    }
    json parsed;
    try {
        parsed = json::parse(*decoded);
    } catch (const json::exception& e) {
        QVLOG(kSection, QVLogLevelWarning, "Communication decode failed");
        QVLOG(kSection, QVLogLevelTrace, "Communication decode error: %s", e.what());
        return std::nullopt;
    }
    if (!parsed.is_object()) {
        QVLOG(kSection, QVLogLevelWarning, "Communication decode failed");
        QVLOG(kSection, QVLogLevelTrace, "Communication decode error: %s",
              "top level is not an object");
        return std::nullopt;
    }
    if (auto d = parsed.find("d"); d != parsed.end() && !d->is_object()) {
        QVLOG(kSection, QVLogLevelWarning, "Communication packet data is not a dictionary");
        return std::nullopt;
    }
    if (!numericFieldsValid(parsed)) {
        QVLOG(kSection, QVLogLevelWarning,
              "Communication packet contains an invalid top-level numeric field");
        return std::nullopt;
    }
    for (const char* key : {"m", "u"}) {
        if (auto it = parsed.find(key); it != parsed.end() && !it->is_string()) {
            QVLOG(kSection, QVLogLevelWarning,
                  "Communication packet contains an invalid string field");
            return std::nullopt;
        }
    }
    packet.dic_ = std::move(parsed);
    return packet;
}

std::optional<QVComPacket::Bytes> QVComPacket::toData() const {
    if (!dic_.is_object() || !numericFieldsValid(dic_) || !representable(dic_)) {
        QVLOG(kSection, QVLogLevelWarning,
              "Communication packet contains a value that cannot be encoded");
        return std::nullopt;
    }
    std::string text;
    try {
        text = dic_.dump();
    } catch (const json::exception& e) {
        QVLOG(kSection, QVLogLevelWarning, "Communication encode failed");
        QVLOG(kSection, QVLogLevelTrace, "Communication encode error: %s", e.what());
        return std::nullopt;
    }
    if (text.empty()) {
        QVLOG(kSection, QVLogLevelWarning, "message parser fail");
        return std::nullopt;
    }
    if (text.size() > kMaxJSONLength) {
        QVLOG(kSection, QVLogLevelWarning, "Communication JSON exceeds the maximum wire size");
        return std::nullopt;
    }
    std::string base64 = QVUtils::base64Encode(text);
    if (base64.empty()) {
        QVLOG(kSection, QVLogLevelWarning, "Message parser fail");
        return std::nullopt;
    }
    if (base64.size() > kMaxBase64Length) {
        QVLOG(kSection, QVLogLevelWarning, "Communication packet exceeds the maximum wire size");
        return std::nullopt;
    }
    Bytes frame(base64.begin(), base64.end());
    frame.push_back(kTerminator[0]);
    frame.push_back(kTerminator[1]);
    return frame;
}

float QVComPacket::version() const {
    auto it = dic_.find("v");
    if (it == dic_.end()) return 0;
    if (it->is_number()) return float(it->get<double>());
    if (it->is_string()) {
        if (auto v = versionOfText(it->get_ref<const std::string&>())) return float(*v);
    }
    return 0;
}

int64_t QVComPacket::code() const { return integerField<int64_t>(dic_, "c"); }
int64_t QVComPacket::id_() const { return integerField<int64_t>(dic_, "i"); }
uint64_t QVComPacket::cmd() const { return integerField<uint64_t>(dic_, "t"); }

std::optional<std::string> QVComPacket::message() const {
    auto it = dic_.find("m");
    if (it == dic_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<json> QVComPacket::data() const {
    auto it = dic_.find("d");
    if (it == dic_.end() || !it->is_object()) return std::nullopt;
    return *it;
}

std::optional<QVComPacket::Bytes> QVComPacket::TUNData() const {
    auto it = dic_.find("u");
    if (it == dic_.end()) return std::nullopt;
    // Strict here: the lenient hex reader would turn any text into bytes.
    bool hex = it->is_string() && it->get_ref<const std::string&>().size() % 2 == 0;
    if (hex)
        for (char c : it->get_ref<const std::string&>())
            if (QVUtils::hexDigitValue(c) < 0) hex = false;
    if (!hex) {
        QVLOG(kSection, QVLogLevelWarning, "TUN data decode fail");
        return std::nullopt;
    }
    return QVUtils::dataFromHexString(it->get_ref<const std::string&>());
}

void QVComPacket::setVersion(float version) { dic_["v"] = double(version); }
void QVComPacket::setCode(int64_t code) { dic_["c"] = code; }
void QVComPacket::setId_(int64_t id) { dic_["i"] = id; }
void QVComPacket::setCmd(uint64_t cmd) { dic_["t"] = cmd; }

void QVComPacket::setMessage(const std::optional<std::string>& message) {
    dic_["m"] = message.value_or(std::string());
}

void QVComPacket::setData(const std::optional<json>& data) {
    if (data)
        dic_["d"] = *data;
    else
        dic_.erase("d");
}

void QVComPacket::setTUNData(std::span<const uint8_t> data) {
    if (data.empty()) {
        dic_.erase("u");
        return;
    }
    std::string hex = QVUtils::hexStringOfData(data);
    if (hex.empty()) {
        QVLOG(kSection, QVLogLevelWarning, "TUN data parser fail");
        return;
    }
    dic_["u"] = std::move(hex);
}
