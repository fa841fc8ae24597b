#pragma once
// Everything on a proxy line beyond type, server, port and credentials: the
// transport (TLS, WebSocket, gRPC, XHTTP), the TLS handshake shaping, protocol
// extras, UDP handling, egress interface, underlying proxy and test URL.
//
// Items arrive one at a time through setWithConfig, in line order; the writer
// turns the options back into option text. Absent texts, lists and maps are
// empty here: nothing the line grammar or the writer does tells the two apart.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QVPolicyTransferOptions {
public:
    // AnyTLS padding entries being collected (entry number to entry text);
    // nullopt until a "stop" item starts a collection.
    std::optional<std::map<int64_t, std::string>> paddingSchemeDic;
    // Lower-cased keys that were not recognised, each once, in first order.
    std::vector<std::string> unsupportedOptionKeys;
    // "key=value" of the unrecognised items, each once, written back verbatim.
    std::vector<std::string> carriedOptions;

    bool fastOpen = false;
    bool mux = false;
    bool tls = false;
    bool skipVerify = false;
    bool ech = false;
    bool wsEnable = false;
    bool wsMuxDisabled = false;
    bool grpcEnable = false;
    bool grpcMultiMode = false;
    bool xhttpEnable = false;
    bool xtls = false;
    bool serverFingerprintConfigured = false;
    bool reality = false;
    bool allowOtherInterface = false;
    bool udpRelayDisabled = false;
    bool udpOverTCP = false;
    bool reachedThroughRelay = false;          // set by the policy registry
    bool awaitsGlobalUnderlyingProxy = false;  // set by the policy registry

    std::string sni;
    std::string certFingerprint;
    std::vector<std::string> alpn;
    std::string echConfig;
    std::string echPublicName;
    std::string wsPath;
    std::map<std::string, std::string> wsHeader;
    std::string grpcServiceName;
    std::string xhttpMode;
    std::string xhttpPath;
    std::string xhttpHost;
    std::map<std::string, std::string> xhttpHeader;
    uint64_t xhttpMaxPostBytes = 0;
    uint64_t xhttpMinPostIntervalMs = 0;
    std::string xhttpPadding;
    uint64_t xhttpXmuxMaxConcurrency = 0;
    uint64_t xhttpXmuxMaxConnections = 0;
    uint64_t xhttpXmuxMaxReuseTimes = 0;
    uint64_t xhttpXmuxMaxLifetimeSeconds = 0;
    std::string xhttpDownloadServer;
    int64_t xhttpDownloadPort = 0;
    std::string flow;
    std::string publicKey;
    std::string privateKey;
    std::vector<std::string> fingerPrints;
    int64_t idle_timeout = 0;
    int64_t paddingStopCount = 0;
    std::vector<std::string> paddingScheme;
    std::string obfs;
    std::string obfsPassword;
    uint64_t upMbps = 0;
    uint64_t downMbps = 0;
    std::string shortId;
    std::string serverName;
    std::string fingerprint;
    std::string inheritedFingerprint;  // set by the profile, never by an item
    std::string spiderX;
    std::string peerPublicKey;
    std::string presharedKey;
    std::string selfIP;
    std::string selfIPv6;
    std::vector<std::string> allowedIPs;
    std::string egressInterfaceName;
    int64_t keepalive = 0;
    int64_t wgMTU = 0;
    std::string reservedBits;
    int64_t awgJc = 0, awgJmin = 0, awgJmax = 0;
    int64_t awgS1 = 0, awgS2 = 0, awgS3 = 0, awgS4 = 0;
    std::string awgH1, awgH2, awgH3, awgH4;
    std::string awgI1, awgI2, awgI3, awgI4, awgI5;
    std::string masqueToken;
    std::string masqueMode;
    int64_t udpOverTCPVersion = 0;  // 1 or 2; 0 when not given or invalid
    std::string underlyingProxy;
    std::string testURL;
    std::string udpOverTCPVersionWritten;

    friend bool operator==(const QVPolicyTransferOptions&,
                           const QVPolicyTransferOptions&) = default;

    // ---- Reading ----

    // One option item: key (case-insensitive) and value, trimmed and unquoted.
    void setWithConfig(std::string_view key, std::string_view value);
    // The list form, accepted for "server-fingerprint" only; other keys ignore it.
    void setWithConfig(std::string_view key, const std::vector<std::string>& listValue);
    // After the last item of an AnyTLS line: checks and adopts the padding
    // scheme; false when the collected entries do not form one.
    bool completeCheck();

    static const std::set<std::string>& recognizedOptionKeys();
    void recordUnsupportedOptionKey(std::string_view key);
    void carryOption(std::string_view key, std::string_view value);

    // "name:value|name:value"; pieces without ":" are ignored.
    static std::map<std::string, std::string> headerDictionaryFromString(std::string_view text);
    // Empty for an empty map.
    static std::string headerStringFromDictionary(const std::map<std::string, std::string>& map);

    // ---- Writing and derived settings ----

    // ", key=value" pieces; hide-TLS leaves out ", tls=true" (types whose TLS
    // follows from the type); redact hides the secret option values and the
    // credentials inside URLs, headers and items kept as read.
    std::string toConfigStringHideTLS(bool hideTLS, bool redactSensitive = false,
                                      bool diagnostic = false) const;
    // The short option text of lines whose tunnel settings live in a section.
    std::string policyLineOptionsString(bool redactSensitive = false) const;
    // ", item" for each item kept as read.
    std::string carriedOptionsString(bool redactSensitive) const;

    bool connectionPoolMuxAllowed() const { return !xhttpEnable; }
    void recordMuxRefusedForXHTTP();
    std::string webSocketHeaderString() const { return headerStringFromDictionary(wsHeader); }
    std::string xhttpHeaderString() const { return headerStringFromDictionary(xhttpHeader); }
    std::string effectiveFingerprint() const {
        return fingerprint.empty() ? inheritedFingerprint : fingerprint;
    }
    // The line's own fingerprint when it cannot be honoured for this policy
    // type; nullopt when it can (or when there is none).
    std::optional<std::string> refusedFingerprintForPolicyType(uint64_t policyType) const;
    bool hasAmneziaWGParameters() const;
    // The AnyTLS protocol's own notation: "stop=N" then "\ni=entry" with ",".
    std::string paddingSchemeString() const;
};
