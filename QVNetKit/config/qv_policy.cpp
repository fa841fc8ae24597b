#include "qv_policy.h"

#include <unordered_map>

#include "QVLineText.h"

using namespace qv::detail;

namespace {
bool wrappedInMatchingQuotes(std::string_view t) {
    return t.size() > 1 &&
           ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''));
}
}  // namespace

std::string qv_policy_unquote_value(std::string_view text) {
    if (wrappedInMatchingQuotes(text)) return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
}

std::string qv_policy_quote_value(std::string_view text) {
    if (text.empty()) return {};
    if (wrappedInMatchingQuotes(text)) return std::string(text);
    if (text.find_first_of(" ,") != std::string_view::npos) return "\"" + std::string(text) + "\"";
    return std::string(text);
}

std::string qv_policy_clean_value(std::string_view text) {
    if (text.empty()) return {};
    return removeAll(qv_policy_unquote_value(trimWhitespaceAndNewlines(text)), ' ');
}

std::string qv_exclude_type_token(std::string_view text) {
    static const std::unordered_map<std::string, std::string> kTokens = {
        {"ss", "SS"},
        {"shadowsocks", "SS"},
        {"ssr", "SSR"},
        {"shadowsocksr", "SSR"},
        {"vmess", "VMESS"},
        {"vless", "VLESS"},
        {"trojan", "TROJAN"},
        {"hysteria2", "Hysteria2"},
        {"hy2", "Hysteria2"},
        {"tuic", "TUIC"},
        {"wireguard", "WireGuard"},
        {"wg", "WireGuard"},
        {"amneziawg", "AmneziaWG"},
        {"awg", "AmneziaWG"},
        {"anytls", "AnyTLS"},
        {"shadowtls", "SHADOWTLS"},
        {"masque", "MASQUE"},
        {"ssh", "SSH"},
        {"http", "HTTP"},
        {"https", "HTTPS"},
        {"socks", "SOCKS5"},
        {"socks5", "SOCKS5"},
        {"socks5-tls", "SOCKS5 TLS"},
        {"socks5 tls", "SOCKS5 TLS"},
        {"direct", "DIRECT"},
        {"reject", "REJECT"},
    };
    auto trimmed = trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return {};
    auto it = kTokens.find(toLowerASCII(trimmed));
    return it == kTokens.end() ? std::string(trimmed) : it->second;
}
