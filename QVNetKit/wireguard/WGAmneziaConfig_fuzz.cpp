// AmneziaWG parameters come from profiles and received datagrams from
// anyone. The input's first 14 bytes are Jc, Jmin, Jmax and S1 to S4
// (little-endian 16-bit; Jmax kept small so that runs stay fast); the rest
// is text whose first nine lines are H1 to H4 and I1 to I5, and the whole
// input is also classified as a datagram. A configuration is made or
// refused, never a crash, and what it makes keeps to its limits.
#include <cstring>
#include <string_view>

#include "WGAmneziaConfig.h"

namespace {

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 14) return 0;
    const uint16_t jc = u16(data);
    const uint16_t jmin = u16(data + 2) & 0x7FF;
    const uint16_t jmax = u16(data + 4) & 0x7FF;
    const std::array<uint16_t, 4> s = {u16(data + 6), u16(data + 8), u16(data + 10),
                                       u16(data + 12)};
    const std::string_view text(reinterpret_cast<const char*>(data) + 14, size - 14);
    std::vector<std::optional<std::string>> lines;
    size_t start = 0;
    while (start <= text.size() && lines.size() < 9) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(std::string(text.substr(start, end - start)));
        start = end + 1;
    }
    while (lines.size() < 9) lines.emplace_back(std::nullopt);
    const std::vector<std::optional<std::string>> headers(lines.begin(), lines.begin() + 4);
    const std::vector<std::optional<std::string>> ipackets(lines.begin() + 4, lines.end());

    QVError error;
    auto config = WGAmneziaConfig::initWithJunkCount(jc, jmin, jmax, s, headers, ipackets, &error);
    if (!config) {
        if (error.code != 9 || error.message.empty()) __builtin_trap();
        return 0;
    }
    if (config->junkCount() > WGAmneziaConfig::kMaxJunkCount) __builtin_trap();
    for (const auto& chain : config->ipackets()) {
        if (chain->generatePacket().size() != chain->packetLength()) __builtin_trap();
        if (chain->packetLength() == 0 || chain->packetLength() > 65535) __builtin_trap();
    }
    for (const auto& junk : config->generateJunkPackets()) {
        if (junk.size() < config->junkMinSize() || junk.size() > config->junkMaxSize()) {
            __builtin_trap();
        }
    }
    for (int64_t type = 1; type <= 4; ++type) {
        if (!config->headerMatchesType(config->headerValueForType(type), type)) __builtin_trap();
    }
    uint16_t padding = 0;
    const int64_t type = config->classifyPacket(data, size, &padding);
    if (type != 0 && padding != config->paddingForType(type)) __builtin_trap();

    QVError chainError;
    (void)WGObfChain::chainWithSpec(text, &chainError);
    return 0;
}
