#pragma once
// Test-only gRPC peers: grpcio's server with a generic handler that joins
// each call of "SERVICE" ("Tun", "TunMulti") to a TCP connection to a
// target port on loopback and fails every call of "FAIL" with status 14;
// and a python-h2 server that resets every stream, or answers status 503
// for paths under "/status/". Both listen with the test certificate and are
// stopped by PID.

#include <string>

#include "SocketTestPeers.h"

namespace grpctest {

inline bool pythonModuleAvailable(const std::string& module) {
    return sockettest::runProgram({"/usr/bin/python3", "-c", "import " + module}) == 0;
}

class ScriptPeer {
public:
    ScriptPeer(const std::string& script, std::vector<std::string> args) {
        port_ = sockettest::freeDualLoopbackPort();
        std::vector<std::string> argv{
            "/usr/bin/python3", std::string(VEYRA_SOURCE_DIR) + "/QVNetKit/transports/" + script,
            std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<sockettest::Process>(argv, dir_.file("peer.log"));
        ready_ = process_->started() &&
                 sockettest::waitUntil(
                     [this] {
                         return sockettest::readFile(dir_.file("peer.log")).find("ready") !=
                                std::string::npos;
                     },
                     std::chrono::milliseconds(20000)) &&
                 sockettest::waitUntil([this] { return sockettest::canConnect(port_); });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    std::string log() const { return sockettest::readFile(dir_.file("peer.log")); }

private:
    sockettest::TempDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<sockettest::Process> process_;
    bool ready_ = false;
};

// The gRPC bridge to 127.0.0.1:target.
inline std::unique_ptr<ScriptPeer> grpcBridge(uint16_t target) {
    const auto& pki = sockettest::sharedPKI();
    return std::make_unique<ScriptPeer>(
        "grpc_test_server.py",
        std::vector<std::string>{pki.serverChain, pki.serverKey, std::to_string(target)});
}

inline std::unique_ptr<ScriptPeer> h2ResetServer() {
    const auto& pki = sockettest::sharedPKI();
    return std::make_unique<ScriptPeer>("h2_reset_server.py",
                                        std::vector<std::string>{pki.serverChain, pki.serverKey});
}

}  // namespace grpctest
