// Every stream protocol over every transport it may ride, against real
// servers on loopback: VMess, VLESS and Trojan over TCP, TLS, WebSocket and
// WebSocket under TLS to v2ray; Shadowsocks over WebSocket with Mux.Cool
// (plain and under TLS) to ss-server behind its WebSocket plug-in, and over
// WebSocket under TLS without Mux.Cool to v2ray's Shadowsocks inbound. Each
// row starts from a policy line, as a profile gives it, turns it into the
// protocol's factory with the fields the engine hands over, and pushes 100
// transfers of 64 KiB through the factory's legs to a loopback echo, each
// compared by SHA-256 with what was sent.
//
// The rows meet at the transport stack: a fault in one layer (TLS, the
// WebSocket, Mux.Cool) or in how a protocol sits on it shows as the rows
// that share it failing together.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "QVPolicy.h"
#include "QVSSRAdapterFactory.h"
#include "QVTrojanAdapterFactory.h"
#include "QVVLESSAdapterFactory.h"
#include "QVVMessAdapterFactory.h"
#include "ss_adapter_test_peers.h"
#include "ss_peer_test_support.h"

namespace {

using std::chrono::milliseconds;
using upstreamtest::V2RayPeer;
using upstreamtest::waitUntil;

constexpr const char* kUUID = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc";
constexpr const char* kTrojanPassword = "interop-trojan";
constexpr const char* kSSMethod = "aes-256-gcm";
constexpr const char* kSSPassword = "interop-ss";
constexpr int kTransfers = 100;
constexpr size_t kTransferSize = 64 * 1024;

// ss-server with the WebSocket plug-in's server in front of it, plain and
// under TLS. The plug-in's server always speaks Mux.Cool inside the
// WebSocket.
struct ShadowsocksPluginPeers {
    sstestpeer::SSServer server{kSSMethod, kSSPassword};
    sstestpeer::V2RayPluginServer plain{server.port(), false};
    sstestpeer::V2RayPluginServer tls{server.port(), true};
    bool ready() const { return server.ready() && plain.ready() && tls.ready(); }
    std::string log() const { return server.log() + plain.log() + tls.log(); }
};

enum class Server { VMess, VLESS, Trojan, SSPlugin, SSPluginTLS, SSV2Ray };

struct Row {
    const char* name;
    Server server;
    V2RayPeer::Transport transport;  // the inbound of a v2ray server with one per transport
    std::string options;             // the policy line's transport items
};

// Names the row in a failure instead of its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name << " {" << row.options << "}"; }

// The peers of the rows run so far; each starts with the first row that
// needs it and stops with the suite.
struct Peers {
    std::unique_ptr<V2RayPeer> vmess, vless;
    std::unique_ptr<V2RayPeer> trojan;
    std::unique_ptr<ShadowsocksPluginPeers> plugin;
    std::unique_ptr<sstestpeer::V2RayShadowsocksServer> v2rayShadowsocks;
};

class TransportInterop : public ::testing::TestWithParam<Row> {
protected:
    static void TearDownTestSuite() { peers_ = Peers{}; }

    void SetUp() override {
        for (const char* program : {"v2ray", "ss-server", "ss-v2ray-plugin"})
            if (!sspeer::programAvailable(program)) GTEST_SKIP() << program << " not installed";
        ASSERT_TRUE(upstreamtest::sharedPKI().ok);
    }

    // The started server of `row` and where the row's policy points.
    static const upstreamtest::Peer& serverOf(const Row& row, uint16_t& port) {
        const auto& pki = upstreamtest::sharedPKI();
        switch (row.server) {
            case Server::VMess:
                // At "info", v2ray logs why each connection ended; the
                // replays it refuses are counted from that.
                if (!peers_.vmess)
                    peers_.vmess = std::make_unique<V2RayPeer>(pki, "vmess", kUUID, "info");
                port = peers_.vmess->portOf(row.transport);
                return *peers_.vmess;
            case Server::VLESS:
                if (!peers_.vless) peers_.vless = std::make_unique<V2RayPeer>(pki, "vless", kUUID);
                port = peers_.vless->portOf(row.transport);
                return *peers_.vless;
            case Server::Trojan:
                if (!peers_.trojan)
                    peers_.trojan = std::make_unique<V2RayPeer>(pki, "trojan", kTrojanPassword);
                port = peers_.trojan->portOf(row.transport);
                return *peers_.trojan;
            case Server::SSPlugin:
            case Server::SSPluginTLS:
                if (!peers_.plugin) peers_.plugin = std::make_unique<ShadowsocksPluginPeers>();
                port = row.server == Server::SSPlugin ? peers_.plugin->plain.port()
                                                      : peers_.plugin->tls.port();
                return row.server == Server::SSPlugin ? peers_.plugin->plain : peers_.plugin->tls;
            case Server::SSV2Ray:
                if (!peers_.v2rayShadowsocks)
                    peers_.v2rayShadowsocks = std::make_unique<sstestpeer::V2RayShadowsocksServer>(
                        kSSMethod, kSSPassword);
                port = peers_.v2rayShadowsocks->port();
                return *peers_.v2rayShadowsocks;
        }
        std::abort();
    }
    static bool allReady(const Row& row) {
        if (row.server == Server::SSPlugin || row.server == Server::SSPluginTLS)
            return peers_.plugin && peers_.plugin->ready();
        return true;
    }
    static std::string allLogs(const Row& row, const upstreamtest::Peer& server) {
        if (row.server == Server::SSPlugin || row.server == Server::SSPluginTLS)
            return peers_.plugin->log();
        return server.log();
    }

    // The policy line of `row` for a server at `port`.
    static std::string policyLine(const Row& row, uint16_t port) {
        std::string line = std::string(row.name) + " = ";
        const std::string at = ", 127.0.0.1, " + std::to_string(port) + ", ";
        switch (row.server) {
            case Server::VMess:
                line += "vmess" + at + "username=" + kUUID + ", encrypt-method=aes-128-gcm";
                break;
            case Server::VLESS:
                line += "vless" + at + "uuid=" + kUUID;
                break;
            case Server::Trojan:
                line += "trojan" + at + "password=" + kTrojanPassword;
                break;
            default:
                line += std::string("ss") + at + kSSMethod + ", " + kSSPassword;
                break;
        }
        if (!row.options.empty()) line += ", " + row.options;
        return line;
    }

    // The factory the engine makes of `policy`: the fields it hands each
    // protocol's factory, and the policy's name.
    static std::shared_ptr<QVAdapterFactory> factoryOf(const QVPolicy& policy) {
        const QVPolicyTransferOptions& options = *policy.tranOptions;
        std::shared_ptr<QVAdapterFactory> factory;
        switch (policy.type) {
            case QVPolicyTypeVMess:
                factory = QVVMessAdapterFactory::initHost(policy.host, policy.port, policy.method,
                                                          policy.password, options);
                break;
            case QVPolicyTypeVLESS:
                factory = QVVLESSAdapterFactory::initHost(policy.host, policy.port, policy.password,
                                                          options);
                break;
            case QVPolicyTypeTrojan:
                factory = QVTrojanAdapterFactory::initHost(policy.host, policy.port,
                                                           policy.password, options);
                break;
            case QVPolicyTypeSS:
                factory = QVSSRAdapterFactory::initHost(
                    policy.host, policy.port, policy.method, policy.password, policy.protocol,
                    policy.protocol_param, policy.obfs, policy.obfs_param, options);
                break;
            default:
                break;
        }
        if (factory) factory->name = policy.name;
        return factory;
    }

    // Transfers that came back intact, refused replays run again.
    static int transfers(const std::shared_ptr<QVAdapterFactory>& factory,
                         const upstreamtest::Peer& server, uint16_t echoPort) {
        return upstreamtest::runVMessTransfers(
            [&factory] { return factory->prepareAdapterSocket(factory->getAdapterSocket()); },
            server, "127.0.0.1", echoPort, kTransfers, kTransferSize);
    }

    static inline Peers peers_;
    sockettest::TCPServer echo_{sockettest::TCPServer::echo};
};

TEST_P(TransportInterop, HundredTransfersOf64KiBComeBackWhole) {
    const Row& row = GetParam();
    uint16_t port = 0;
    const upstreamtest::Peer& server = serverOf(row, port);
    ASSERT_TRUE(server.ready() && allReady(row)) << allLogs(row, server);

    const std::string line = policyLine(row, port);
    QVPolicy policy;
    ASSERT_TRUE(policy.initWithString(line)) << line << ": " << policy.error.value_or("");
    ASSERT_TRUE(policy.tranOptions);
    auto factory = factoryOf(policy);
    ASSERT_TRUE(factory) << line;

    EXPECT_EQ(transfers(factory, server, echo_.port()), kTransfers) << line << "\n"
                                                                    << allLogs(row, server);
}

const std::string kTLS = "tls=true, sni=localhost";
const std::string kWS = std::string("ws=true, ws-path=") + V2RayPeer::kPath;
const std::string kPluginWS =
    std::string("ws=true, ws-path=") + sstestpeer::V2RayPluginServer::kPath;
const std::string kV2RaySSWS =
    std::string("ws=true, ws-path=") + sstestpeer::V2RayShadowsocksServer::kPath;

const Row kRows[] = {
    {"VMess_TCP", Server::VMess, V2RayPeer::TCP, ""},
    {"VMess_TLS", Server::VMess, V2RayPeer::TLS, kTLS},
    {"VMess_WebSocket", Server::VMess, V2RayPeer::WebSocket, kWS},
    {"VMess_WebSocketTLS", Server::VMess, V2RayPeer::WebSocketTLS, kWS + ", " + kTLS},
    {"VLESS_TCP", Server::VLESS, V2RayPeer::TCP, ""},
    {"VLESS_TLS", Server::VLESS, V2RayPeer::TLS, kTLS},
    {"VLESS_WebSocket", Server::VLESS, V2RayPeer::WebSocket, kWS},
    {"VLESS_WebSocketTLS", Server::VLESS, V2RayPeer::WebSocketTLS, kWS + ", " + kTLS},
    {"Trojan_TCP", Server::Trojan, V2RayPeer::TCP, ""},
    {"Trojan_TLS", Server::Trojan, V2RayPeer::TLS, kTLS},
    {"Trojan_WebSocket", Server::Trojan, V2RayPeer::WebSocket, kWS},
    {"Trojan_WebSocketTLS", Server::Trojan, V2RayPeer::WebSocketTLS, kWS + ", " + kTLS},
    // Mux.Cool is on by default on a Shadowsocks WebSocket.
    {"Shadowsocks_WebSocketMuxCool", Server::SSPlugin, V2RayPeer::TCP, kPluginWS},
    {"Shadowsocks_WebSocketTLSMuxCool", Server::SSPluginTLS, V2RayPeer::TCP,
     kPluginWS + ", " + kTLS},
    {"Shadowsocks_WebSocketTLS", Server::SSV2Ray, V2RayPeer::TCP,
     kV2RaySSWS + ", " + kTLS + ", ws-mux=false"},
};

INSTANTIATE_TEST_SUITE_P(EveryProtocolAndTransport, TransportInterop, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
