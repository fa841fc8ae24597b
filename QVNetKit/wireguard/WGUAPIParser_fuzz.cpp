// Set requests arrive on the configuration socket from any local client:
// every input must give a command or none, the command must keep to its
// types' bounds, and the get answer of peers built from it must format.
#include <string_view>

#include "WGNoiseTunnel.h"
#include "WGSecureBuffer.h"
#include "WGUAPIParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto command = WGUAPIParser::parseSetCommand(text);
    if (!command) return 0;
    if (command->privateKey && command->privateKey->count() != 32) __builtin_trap();
    std::vector<std::shared_ptr<WGPeerState>> peers;
    for (const auto& peer : command->peers) {
        if (peer.publicKey.size() != 32) __builtin_trap();
        if (peer.presharedKey && peer.presharedKey->count() != 32) __builtin_trap();
        auto state =
            WGPeerState::initWithTunnel(nullptr, peer.publicKey, peer.endpoint,
                                        peer.persistentKeepalive.value_or(0), peer.presharedKey);
        if (state) peers.push_back(std::move(state));
    }
    const std::string answer = WGUAPIParser::formatGetResponseWithPrivateKey(
        command->privateKey.get(), nullptr, command->listenPort.value_or(0),
        command->fwmark.value_or(0), peers);
    if (answer.size() < 8 || answer.substr(answer.size() - 8) != "errno=0\n") __builtin_trap();
    return 0;
}
