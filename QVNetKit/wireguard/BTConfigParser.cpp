#include "BTConfigParser.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "WGConstants.h"
#include "WGSecureBuffer.h"

namespace {

std::shared_ptr<const WGSecureBuffer> secretCopy(std::optional<std::span<const uint8_t>> key) {
    if (!key) return nullptr;
    return std::make_shared<const WGSecureBuffer>(key->data(), key->size());
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A decoded secret leaves ordinary memory as soon as it has been copied.
struct WipedBytes {
    std::optional<std::vector<uint8_t>> bytes;
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { wipe(); }
    void wipe() {
        if (bytes) sodium_memzero(bytes->data(), bytes->size());
        bytes.reset();
    }
    void assign(std::optional<std::vector<uint8_t>> decoded) {
        wipe();
        bytes = std::move(decoded);
    }
    std::optional<std::span<const uint8_t>> span() const {
        if (!bytes) return std::nullopt;
        return std::span<const uint8_t>(*bytes);
    }
};

}  // namespace

BTPeerConfiguration::BTPeerConfiguration(std::vector<uint8_t> publicKey,
                                         std::optional<std::span<const uint8_t>> presharedKey,
                                         std::optional<std::string> endpoint,
                                         std::vector<std::string> allowedIPs,
                                         uint16_t persistentKeepalive)
    : persistentKeepalive_(persistentKeepalive),
      publicKey_(std::move(publicKey)),
      presharedKey_(secretCopy(presharedKey)),
      endpoint_(std::move(endpoint)),
      allowedIPs_(std::move(allowedIPs)) {}

std::unique_ptr<BTPeerConfiguration> BTPeerConfiguration::initWithPublicKey(
    std::vector<uint8_t> publicKey, std::optional<std::span<const uint8_t>> presharedKey,
    std::optional<std::string> endpoint, std::vector<std::string> allowedIPs,
    uint16_t persistentKeepalive) {
    return std::make_unique<BTPeerConfiguration>(std::move(publicKey), presharedKey,
                                                 std::move(endpoint), std::move(allowedIPs),
                                                 persistentKeepalive);
}

std::span<const uint8_t> BTPeerConfiguration::presharedKey() const {
    if (!presharedKey_) return {};
    return {presharedKey_->bytes(), presharedKey_->count()};
}

void BTPeerConfiguration::setPresharedKey(std::optional<std::span<const uint8_t>> key) {
    presharedKey_ = secretCopy(key);
}

BTTunnelConfiguration::BTTunnelConfiguration(std::span<const uint8_t> privateKey,
                                             uint16_t listenPort,
                                             std::vector<BTPeerConfiguration> peers)
    : listenPort_(listenPort), privateKey_(secretCopy(privateKey)), peers_(std::move(peers)) {}

std::unique_ptr<BTTunnelConfiguration> BTTunnelConfiguration::initWithPrivateKey(
    std::span<const uint8_t> privateKey, uint16_t listenPort,
    std::vector<BTPeerConfiguration> peers) {
    return std::make_unique<BTTunnelConfiguration>(privateKey, listenPort, std::move(peers));
}

std::span<const uint8_t> BTTunnelConfiguration::privateKey() const {
    return {privateKey_->bytes(), privateKey_->count()};
}

void BTTunnelConfiguration::setPrivateKey(std::span<const uint8_t> key) {
    privateKey_ = secretCopy(key);
}

std::unique_ptr<BTTunnelConfiguration> BTConfigParser::parseWGQuickConfig(std::string_view text) {
    if (text.size() > kMaxConfigBytes) return nullptr;

    enum class Section { None, Interface, Peer, Other };
    Section section = Section::None;

    WipedBytes privateKey;
    uint16_t listenPort = 0;
    std::vector<BTPeerConfiguration> peers;

    std::optional<std::vector<uint8_t>> pendingPublicKey;
    WipedBytes pendingPresharedKey;
    std::optional<std::string> pendingEndpoint;
    std::vector<std::string> pendingAllowedIPs;
    uint16_t pendingKeepalive = 0;

    // A peer section without a public key adds nothing, and its settings
    // do not leak into the next peer.
    auto completePeer = [&] {
        if (pendingPublicKey) {
            peers.emplace_back(std::move(*pendingPublicKey), pendingPresharedKey.span(),
                               pendingEndpoint, pendingAllowedIPs, pendingKeepalive);
        }
        pendingPublicKey.reset();
        pendingPresharedKey.wipe();
        pendingEndpoint.reset();
        pendingAllowedIPs.clear();
        pendingKeepalive = 0;
    };

    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;

        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;

        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string name = lower(line.substr(1, line.size() - 2));
            if (name == "interface") {
                section = Section::Interface;
            } else if (name == "peer") {
                completePeer();
                section = Section::Peer;
            } else {
                section = Section::Other;
            }
            continue;
        }

        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = lower(trim(line.substr(0, eq)));
        const std::string_view value = trim(line.substr(eq + 1));

        if (section == Section::Interface) {
            if (key == "privatekey") {
                privateKey.assign(WGDataUtils::fromBase64(value));
            } else if (key == "listenport") {
                const int64_t port = WGDataUtils::leadingInteger(value);
                if (port < 0 || port > 65535) return nullptr;
                listenPort = static_cast<uint16_t>(port);
            }
        } else if (section == Section::Peer) {
            if (key == "publickey") {
                pendingPublicKey = WGDataUtils::fromBase64(value);
            } else if (key == "presharedkey") {
                pendingPresharedKey.assign(WGDataUtils::fromBase64(value));
            } else if (key == "endpoint") {
                pendingEndpoint = std::string(value);
            } else if (key == "allowedips") {
                size_t from = 0;
                while (from <= value.size()) {
                    size_t comma = value.find(',', from);
                    if (comma == std::string_view::npos) comma = value.size();
                    const std::string_view entry = trim(value.substr(from, comma - from));
                    if (!entry.empty()) pendingAllowedIPs.emplace_back(entry);
                    from = comma + 1;
                }
            } else if (key == "persistentkeepalive") {
                const int64_t seconds = WGDataUtils::leadingInteger(value);
                if (seconds < 0 || seconds > 65535) return nullptr;
                pendingKeepalive = static_cast<uint16_t>(seconds);
            }
        }
    }
    completePeer();

    if (!privateKey.bytes || privateKey.bytes->size() != 32) return nullptr;
    return BTTunnelConfiguration::initWithPrivateKey(*privateKey.bytes, listenPort,
                                                     std::move(peers));
}
