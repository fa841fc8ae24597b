#pragma once
// The resolver: every name question of the engine. Connections and proxy
// servers ask for addresses (`queryIPsForDomain`); raw DNS packets from the
// TUN device, the SOCKS5 UDP relay and the local DNS server are answered with
// reply bytes. A question is answered at once when it can be (a suppression,
// a fake address, the cache, a DNS script, a host line) or sent to every
// upstream of one pool at the same time: the first usable reply wins, a
// dedicated pool that fails hands over to the primary pool and the primary
// pool to the fallback pool. Answers are cached with their TTL floors,
// negative answers and a reverse map from address to name.
//
// Queues (all owned here):
//   "QV.DNS.RedirectQueue"      serial: configuration changes, questions in
//                               flight upstream, their attempts and time-outs
//   "QV.DNS.LocalBlockQueue"    serial: pending lookups and their replies
//   "QV.DNS.RecordQueue"        concurrent: cache changes (barrier blocks)
//   "QV.DNS.RulesQueue"         concurrent: the host-line snapshot
//   "QV.DNS.LocalResponseQueue" concurrent: the local DNS server's requests
//   "QV.DNS.LocalSocketQueue"   serial: the local server socket's own work
// The engine heartbeat drives every time-out (`_localDNSTimeCheck`).
//
// Upstreams over UDP, TCP, TLS, QUIC, HTTPS and HTTP/3, through a policy or
// not, and the system resolver library are asked from here.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "QVDNDServerProtocol.h"
#include "QVDNSLocalListener.h"
#include "QVDNSObject.h"
#include "QVDNSUpstreamOptions.h"
#include "QVLogManager.h"
#include "QVOrderDictionary.h"

class QVAdapterFactoryProtocol;
class QVHost;
class QVRegularExpression;
class QVTCPSocketProtocol;
class QVDNSUDPServer;
class QVDNSTLSServer;
class QVHTTP3Client;
struct QVDNSRecord;
struct QVLocalDNSRequest;
struct QVLocalRedirect;
struct QVDNSTimeoutEntry;
struct QVDNSScriptOutcome;
struct QVDNSRulesSnapshot;

// Called with the address a connection finally used, so later lookups of the
// name prefer it.
using QVDNSUsedAddressReporter = std::function<void(const std::string& address)>;
// success, answered locally (script or cache), addresses (empty on failure),
// reporter (only for upstream answers).
using QVDNSLookupCompletion =
    std::function<void(bool success, bool answeredLocally, std::vector<std::string> addresses,
                       QVDNSUsedAddressReporter reporter)>;
// The reply to a raw DNS packet.
using QVDNSDataCompletion = std::function<void(QVDNSBytes reply)>;
// An ECHConfigList in base64, or none.
using QVDNSECHConfigCompletion = std::function<void(std::optional<std::string> echConfig)>;

// An error of a system lookup: a domain (0 none, 12 the resolver library's
// own codes) and the code.
struct QVDNSStreamError {
    int64_t domain = 0;
    int32_t error = 0;
};

// The outcome of one lookup through the system resolver library.
struct QVDNSSystemLookupResult {
    bool clientSet = false;  // asynchronous with a deadline
    bool started = false;
    bool timedOut = false;
    bool resolved = false;               // the system reports the name resolved
    bool hadAnyAddress = false;          // of any family
    std::vector<std::string> addresses;  // of the asked family, in the system's order
    QVDNSStreamError error;
};
inline constexpr int64_t QVDNSStreamErrorDomainNetDB = 12;

// Posted (object: the lower-cased name as std::string) whenever a cached
// record is stored, refreshed or gets a new last-used address.
inline constexpr const char* QVDNSRecordUpdateNotification = "qvDNSRecordUpdate";

// Requesters inside the engine, named by a pseudo host and a request number.
inline constexpr const char* QVDNSLocalBlockMark = "QVDNSLOCALBLOCKMARK";          // name lookups
inline constexpr const char* QVDNSLocalDataBlockMark = "QVDNSLOCALDATABLOCKMARK";  // raw packets
inline constexpr const char* QVDNSNoReturnMark = "QVDNSNORETURNMARK";  // cache refreshes
// Sources of replies the resolver makes itself.
inline constexpr const char* QVDNSFromLocalRecord = "QVDNSFROMLOCALRECORD";
inline constexpr const char* QVDNSFromLocalTimeout = "QVDNSFROMLOCALTIMEOUT";
inline constexpr const char* QVDNSFromScript = "script";

// Pools a question is sent to.
enum : int64_t {
    QVDNSRolePrimary = 0,
    QVDNSRoleDirect = 1,
    QVDNSRoleProxyServer = 2,
    QVDNSRoleFallback = 3,
};

// Upstream transports.
enum : int64_t {
    QVDNSTransportSystem = 0,
    QVDNSTransportUDP = 1,
    QVDNSTransportStream = 2,  // DNS over TLS, and plain DNS over TCP
    QVDNSTransportQUIC = 3,
    QVDNSTransportDoH = 4,
    QVDNSTransportDoH3 = 5,
};

// "[UDP] host:port", "[DoT] host:port peer=name", … ; the one spelling both
// the sender of an attempt and the reply intake produce.
std::string qv_dns_upstream_source_label(int64_t transport, std::string_view host, int64_t port,
                                         std::string_view peerName);
std::string qv_dns_source_with_route(const std::string& label, std::string_view routeKey);
// "[DoH] service", "[System] sys": attempts that answer under their own label.
std::string qv_dns_service_source_label(int64_t transport, std::string_view service);
// Route keys of attempts through a policy: the "#proxy" policy name
// ("default-outbound" without one), and "outbound:name" of a followed
// outbound ("outbound" when it has no name).
std::string qv_dns_policy_route_key(const std::optional<std::string>& policyName);
std::string qv_dns_outbound_route_key(const std::shared_ptr<QVAdapterFactoryProtocol>& factory);
// The factory carries UDP: it says so and its applied factory has not
// switched UDP relaying off.
bool qv_dns_factory_relays_udp(const std::shared_ptr<QVAdapterFactoryProtocol>& factory);
// Makes a stream socket for an upstream: TLS or not.
using QVDNSStreamProvider = std::function<std::shared_ptr<QVTCPSocketProtocol>(bool enableTLS)>;
// The attempts one question may make on a pool.
uint64_t qv_dns_upstream_attempt_limit(const QVDNSUpstreamConfigurationSnapshot::Ptr& pool,
                                       bool IPv4Available, bool IPv6Usable, bool firstTry,
                                       bool addressQuestion);
// Failure replies: a SERVFAIL that echoes the question (FORMERR when the
// request does not parse or has none), the 12-byte FORMERR and SERVFAIL
// headers.
QVDNSBytes qv_dns_failure_reply(std::span<const uint8_t> request);
QVDNSBytes qv_dns_format_error_reply(std::span<const uint8_t> request);
QVDNSBytes qv_dns_overload_reply(std::span<const uint8_t> request);
// Lower case; "" stays "".
std::string qv_dns_normalized_name(std::string_view name);
// The host lines of a hosts file's text ("address name..." lines, "#"
// comments): each line maps its last name to its address.
std::vector<std::shared_ptr<QVHost>> qv_dns_hosts_from_text(std::string_view text);

class QVDNSManager : public QVLogProtocol,
                     public QVDNDServerDelegate,
                     public QVDNSLocalListenerOwner,
                     public std::enable_shared_from_this<QVDNSManager> {
public:
    static QVDNSManager& sharedInstance();
    ~QVDNSManager() override;
    QVDNSManager(const QVDNSManager&) = delete;
    QVDNSManager& operator=(const QVDNSManager&) = delete;

    int64_t logSection() const override { return QVLogSectionDNS; }

    // ---- Name lookups ---------------------------------------------------
    // Record types: 1 any family, 2 IPv4 only, 3 IPv6 only (0 reads as 1).
    // Roles: 0 primary, 1 direct, 2 proxy-server. Script and cache answers
    // complete on the caller's thread, every other outcome on the shared
    // processing queue.
    void queryIPsForDomain(const std::string& domain, uint64_t recordType, int64_t role,
                           QVDNSLookupCompletion complete);
    void queryIPsForDomain(const std::string& domain, QVDNSLookupCompletion complete);
    void queryIPsForDomain(const std::string& domain, uint64_t recordType,
                           QVDNSLookupCompletion complete);
    void queryIPsForPolicyServerDomain(const std::string& domain, QVDNSLookupCompletion complete);

    // ---- Raw packets ----------------------------------------------------
    // A DNS packet of a TUN client or of the SOCKS5 UDP relay; the completion
    // gets the reply exactly once, on the shared processing queue.
    void queryDNSRequestData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                             QVDNSDataCompletion complete);
    // A packet of a local DNS server client; the reply goes back through the
    // server's socket.
    void _queryDNSRequestData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                              bool withCache);
    // Dispatch of one question for the requester host:port.
    void _queryDNSRequest(const std::shared_ptr<QVDNSObject>& message, const std::string& host,
                          int64_t port, bool withCache, bool isRetry, int64_t forcedRole = -1,
                          std::shared_ptr<const QVDNSScriptOutcome> scriptOutcome = nullptr);
    void _completeRawRequest(const std::shared_ptr<QVLocalDNSRequest>& request, bool failure);

    // ---- Pending lookups (the local block queue) ------------------------
    bool _storeLocalDNSRequest(const std::shared_ptr<QVLocalDNSRequest>& request,
                               const std::string& key);
    bool _moveLocalDNSRequest(const std::shared_ptr<QVLocalDNSRequest>& request,
                              const std::string& fromKey, const std::string& toKey);
    bool _removeLocalDNSRequest(const std::shared_ptr<QVLocalDNSRequest>& request,
                                const std::string& key);
    bool _isOnLocalBlockQueue() const;
    void _syncOnLocalBlockQueue(const std::function<void()>& block);
    // The next request number (13001 first); any thread.
    int64_t localRequestNum();

    // ---- Questions upstream (the redirect queue) ------------------------
    uint64_t _currentNetworkGeneration() const;
    bool _isNetworkGenerationAdmitted(uint64_t generation) const;
    void _beginDNSStateReset();
    void _endDNSStateReset();
    // A random ID that no question in flight holds and none retired in the
    // last 10 seconds held; -1 when there is none.
    int64_t _allocateUpstreamRequestID();
    bool _activateRedirect(const std::shared_ptr<QVLocalRedirect>& redirect,
                           const std::shared_ptr<QVDNSObject>& message);
    bool _isRedirectActive(const std::shared_ptr<QVLocalRedirect>& redirect) const;
    void _retireRedirect(const std::shared_ptr<QVLocalRedirect>& redirect);
    bool _claimUpstreamAttemptForSource(const std::string& source,
                                        const std::shared_ptr<QVLocalRedirect>& redirect);
    bool _releaseUpstreamAttemptForSource(const std::string& source,
                                          const std::shared_ptr<QVLocalRedirect>& redirect);
    void _releaseAllUpstreamAttemptsForRedirect(const std::shared_ptr<QVLocalRedirect>& redirect);
    // `sentMessage`: the bytes the attempt sends, whose question the reply
    // must echo exactly.
    void _trackTimeoutKey(const std::string& key, const std::string& source, int64_t transport,
                          const std::string& host, int64_t port, const std::string& peerName,
                          const std::shared_ptr<QVLocalRedirect>& redirect,
                          std::span<const uint8_t> sentMessage = {});
    void _removeTimeoutKey(const std::string& key,
                           const std::shared_ptr<QVLocalRedirect>& redirect);
    void _settleOutstandingAttemptsForTransport(int64_t transport);
    void _releaseAdmissionForRedirect(const std::shared_ptr<QVLocalRedirect>& redirect);
    bool _replaceBestResponseData(std::span<const uint8_t> data, const std::string& source,
                                  int64_t rank, const std::shared_ptr<QVLocalRedirect>& redirect);
    // Any queue: checks the reply, then matches it on the redirect queue: its
    // ID, its source and its question (exactly as the attempt sent it) must
    // be those of an attempt still pending, or it is ignored and counted
    // while the attempt goes on waiting.
    void _processUpstreamResponseData(std::span<const uint8_t> data, const std::string& source,
                                      const std::string& timeoutKey);
    void _settleFailureForRedirect(const std::shared_ptr<QVLocalRedirect>& redirect,
                                   const std::string& source, const std::string& timeoutKey);
    void _deliverUpstreamResponseData(std::span<const uint8_t> data,
                                      const std::shared_ptr<QVLocalRedirect>& redirect,
                                      const std::string& source);
    std::shared_ptr<QVLocalRedirect> _redirectForUpstreamID(int64_t upstreamID) const;

    // ---- Upstream transports (the redirect queue) -----------------------
    // Each answers whether it claimed an attempt and sent.
    bool _queryHostServerEntry(const std::string& entry, const std::string& host, int64_t port,
                               const QVDNSQuestion& question,
                               const std::shared_ptr<QVDNSObject>& message);
    bool _queryProxiedPlainServerEntry(const std::string& entry, const QVDNSQuestion& question,
                                       const std::shared_ptr<QVDNSObject>& message);
    bool _queryDNSWithUDPServerHost(const std::string& host, int64_t port,
                                    const QVDNSQuestion& question,
                                    const std::shared_ptr<QVDNSObject>& message);
    bool _queryDNSWithTCPService(const std::string& entry, const QVDNSQuestion& question,
                                 const std::shared_ptr<QVDNSObject>& message);
    bool _queryDNSWithTLSService(const std::string& service, int64_t defaultPort,
                                 const QVDNSQuestion& question,
                                 const std::shared_ptr<QVDNSObject>& message);
    bool _queryDNSWithQUICService(const std::string& service, int64_t defaultPort,
                                  const QVDNSQuestion& question,
                                  const std::shared_ptr<QVDNSObject>& message);
    // DNS over HTTPS (the "h3" option hands over to HTTP/3) and HTTP/3.
    bool _queryDoHWithService(const std::string& service, const std::string& host, int64_t port,
                              const QVDNSQuestion& question,
                              const std::shared_ptr<QVDNSObject>& message);
    bool _queryDoH3WithService(const std::string& service, const std::string& host, int64_t port,
                               const QVDNSQuestion& question,
                               const std::shared_ptr<QVDNSObject>& message);
    // The requester's packet (or the message) with the upstream ID and the
    // client subnet, as DNS over HTTPS sends it; empty when it is not a
    // one-question query under 65,536 bytes.
    QVDNSBytes _wireQueryDataForRedirect(const std::shared_ptr<QVLocalRedirect>& redirect,
                                         const QVDNSObject& message) const;
    // The system resolver library.
    bool _querySystemDNSWithHost(const std::string& host, int64_t port,
                                 const QVDNSQuestion& question,
                                 const std::shared_ptr<QVDNSObject>& message);

    // Resolves the question's name (A or AAAA) through the system resolver
    // library within `timeout` seconds, waiting on one of the resolver's own
    // threads, never on a shared worker; the completion runs once, on that
    // thread or on "QV.DNS.SysLib" (at the deadline, or when the resolver's
    // queue is full).
    void _systemDNSLookupForQuestion(const QVDNSQuestion& question, double timeout,
                                     std::function<void(QVDNSSystemLookupResult)> complete);
    // Stands in for the system resolver library (tests never ask the
    // machine's resolver); null returns to the library.
    using QVDNSSystemLookup = std::function<void(const QVDNSQuestion&, double,
                                                 std::function<void(QVDNSSystemLookupResult)>)>;
    static void _setSystemLookupForTesting(QVDNSSystemLookup lookup);
    // Whether an empty lookup counts towards the back-off.
    static bool _shouldCountSyslibLookupForBackoff(const QVDNSSystemLookupResult& result);
    // The back-off state (read on the redirect queue).
    int64_t syslibConsecutiveFailures();
    double syslibBackoffUntil();

    // ---- Upstreams through a policy (the redirect queue) ---------------
    // Names of proxy servers are never asked through a proxied upstream.
    bool _shouldBypassProxiedUpstreamsForName(const std::string& name) const;
    // The named policy (none: the global policy, else the FINAL rule's);
    // none when that resolves to REJECT.
    std::shared_ptr<QVAdapterFactoryProtocol> _upstreamFactoryForPolicyName(
        const std::optional<std::string>& name);
    QVDNSStreamProvider _transportProviderForFactory(
        const std::shared_ptr<QVAdapterFactoryProtocol>& factory);
    // DNS over TCP (TLS off) or TLS through the named policy.
    bool _queryDNSOverPolicyWithHost(const std::string& host, int64_t port,
                                     const std::string& peerName, bool enableTLS,
                                     bool skipCertVerify, const std::string& policyName,
                                     const QVDNSQuestion& question,
                                     const std::shared_ptr<QVDNSObject>& message);
    bool _queryDNSOverPolicyWithHost(const std::string& host, int64_t port,
                                     const std::string& peerName, bool enableTLS,
                                     bool skipCertVerify,
                                     const std::shared_ptr<QVAdapterFactoryProtocol>& factory,
                                     const std::string& routeKey, const QVDNSQuestion& question,
                                     const std::shared_ptr<QVDNSObject>& message);
    // With "encrypted-dns-follow-outbound-mode": the factory an encrypted
    // upstream follows (none: direct); `skipUpstream` when the route
    // rejects it. `protocol`: "DOT", "DOQ", "DOH" or "DOH3".
    std::shared_ptr<QVAdapterFactoryProtocol> _followOutboundFactoryForHost(
        const std::string& host, int64_t port, const std::string& protocol,
        const std::string& qname, bool* skipUpstream);
    // The UDP route of a QUIC-based upstream: a factory that relays UDP,
    // none for direct, or `skipUpstream` (never direct for "#proxy").
    std::shared_ptr<QVAdapterFactoryProtocol> _datagramRouteForUpstream(
        const QVDNSUpstreamOptions& options, const std::string& host, int64_t port,
        const std::string& protocol, const std::string& qname, std::string* routeKey,
        bool* skipUpstream);

    // host, port (the default when none is written) and TLS name of a
    // "tls://" or "quic://" service without its scheme.
    static void _parseDoQService(std::string_view service, int64_t defaultPort, std::string* host,
                                 int64_t* port, std::string* peerName);
    std::string _ecsSubnetForCurrentNetwork() const;
    void _applyECSIfEnabled(QVDNSObject& message) const;
    // Reply intake of the UDP, stream and QUIC clients.
    void _queryDNSResponseData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                               const std::string& peerName, int64_t transport,
                               const std::string& routeKey = "");

    // ---- Replies --------------------------------------------------------
    void _sendNoIPv6RecordDNSResponseToHost(const std::string& host, int64_t port,
                                            const QVDNSQuestion& question,
                                            const std::array<uint8_t, 2>& id);
    void _sendLocalDNSResponseToHost(const std::string& host, int64_t port,
                                     const QVDNSQuestion& question, const QVHost& localHost,
                                     const std::array<uint8_t, 2>& id);
    void _sendLocalDNSResponseToHost(const std::string& host, int64_t port,
                                     const QVDNSQuestion& question,
                                     const std::vector<std::string>& ips,
                                     const std::array<uint8_t, 2>& id,
                                     const std::string& fromService);
    void _sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                   double timeout, int64_t tag);
    // fromPort -1: no source, the reply goes to the requester; -2: `fromHost`
    // is an upstream label; anything else: a UDP server's port.
    void _sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                   const std::string& fromHost, int64_t fromPort, double timeout, int64_t tag);
    // The name in wire form, as written.
    static QVDNSBytes _buildDataOfDomain(std::string_view domain);

    // ---- The cache ------------------------------------------------------
    void setCacheSize(int64_t size);
    int64_t cacheSize() const;
    bool optimisticDNS() const;
    void setOptimisticDNS(bool flag);
    std::shared_ptr<const QVDNSRecord> _getRecordOfDomain(std::string_view domain);
    void _updateRecordOfDomain(std::string_view domain);
    // Asynchronous, like every change of the cache.
    void _cacheRecordWithDomain(std::string_view domain, const std::vector<std::string>& ips,
                                int64_t ttl, const std::string& from, bool doh);
    void _cacheNegativeRecordWithDomain(std::string_view domain, int64_t ttl,
                                        const QVDNSBytes& soaRData);
    void _sendNXDOMAINResponseToHost(const std::string& host, int64_t port,
                                     const QVDNSQuestion& question,
                                     const std::array<uint8_t, 2>& id, const QVDNSBytes& soaRData);
    void _setReverseRecordWithDomain(std::string_view domain, const std::vector<std::string>& ips);
    void _removeReverseRecordForDomain(std::string_view domain);
    void _removeAllReverseRecords();
    void _updateDomain(std::string_view domain, const std::string& lastIP);
    void _pushDNSRecordForDomain(const std::string& domain);

    // ---- Cache-wide operations and the reverse map ----------------------
    void purgeRecords();
    void removeRecordForDomain(std::string_view domain);
    std::map<std::string, QVDNSRecord> records();
    std::optional<std::string> domainForIP(std::string_view address);

    // ---- Upstream configuration ----------------------------------------
    void setDNSServer(const std::vector<std::string>& servers);
    void setDoHService(const std::vector<std::string>& services);
    void setDoTService(const std::vector<std::string>& services);
    void setDoQService(const std::vector<std::string>& services);
    void setDoH3Service(const std::vector<std::string>& services);
    void setDirectDNSServers(const std::vector<std::string>& entries);
    void setProxyDNSServers(const std::vector<std::string>& entries);
    void setFallbackDNSServers(const std::vector<std::string>& entries);
    void setNetworkOverridePlainServers(const std::vector<std::string>& plain,
                                        const std::vector<std::string>& encrypted,
                                        bool encryptedOff);
    void clearNetworkOverride();
    void _publishUpstreamConfiguration(QVDNSUpstreamConfigurationSnapshot::Ptr base);
    QVDNSUpstreamConfigurationSnapshot::Ptr _effectiveUpstreamConfigurationFromBase(
        const QVDNSUpstreamConfigurationSnapshot::Ptr& base);
    QVDNSUpstreamConfigurationSnapshot::Ptr upstreamConfiguration() const;
    void setUpstreamConfiguration(QVDNSUpstreamConfigurationSnapshot::Ptr snapshot);
    QVDNSUpstreamConfigurationSnapshot::Ptr effectiveUpstreamConfiguration() const;
    std::vector<std::string> oriDNSServers() const;
    std::vector<std::string> doQServices() const;
    std::vector<std::string> doH3Services() const;
    QVDNSUpstreamConfigurationSnapshot::Ptr _poolForRole(int64_t role) const;
    bool _roleHasDedicatedPool(int64_t role) const;
    bool _domainIsDirectBound(std::string_view domain) const;
    void reloadSystemDNS();
    void _reexpandSystemDNSInPools();
    // The operating system's DNS servers, read once and kept until cleared.
    std::vector<std::string> systemDNS();
    void _breakdownPlainServers(const std::vector<std::string>& entries,
                                std::vector<std::string>* dns4, std::vector<std::string>* dns6,
                                std::vector<std::string>* proxied, std::vector<std::string>* tcp,
                                bool* useSysLib);
    QVDNSUpstreamConfigurationSnapshot::Ptr _poolFromMixedEntries(
        const std::vector<std::string>& entries);
    // Each wildcard text becomes a case-insensitive expression over the whole
    // name; a text that does not compile is logged and left out.
    void setAlwaysRealIPs(const std::vector<std::string>& patterns);
    std::vector<std::shared_ptr<const QVRegularExpression>> alwaysRealIPExpressions() const;

    // Settings the run manager sets from the profile.
    bool IPv6Enabled() const { return IPv6Enabled_; }
    void setIPv6Enabled(bool flag) { IPv6Enabled_ = flag; }
    bool allowDNSSVCB() const { return allowDNSSVCB_; }
    void setAllowDNSSVCB(bool flag) { allowDNSSVCB_ = flag; }
    bool encryptedDNSFollowOutboundMode() const { return encryptedDNSFollowOutboundMode_; }
    void setEncryptedDNSFollowOutboundMode(bool flag) { encryptedDNSFollowOutboundMode_ = flag; }
    bool encryptedDNSSkipCertVerification() const { return encryptedDNSSkipCertVerification_; }
    void setEncryptedDNSSkipCertVerification(bool flag);
    bool fakeIPForDNSRequest() const { return fakeIPForDNSRequest_; }
    void setFakeIPForDNSRequest(bool flag) { fakeIPForDNSRequest_ = flag; }
    bool ecsEnabled() const { return ecsEnabled_; }
    void setEcsEnabled(bool flag) { ecsEnabled_ = flag; }
    bool noCache() const { return noCache_; }
    void setNoCache(bool flag) { noCache_ = flag; }
    bool useSysLib() const { return useSysLib_; }

    // ---- Host lines and DNS scripts -------------------------------------
    void addHost(const std::shared_ptr<QVHost>& host);
    void addHosts(const std::vector<std::shared_ptr<QVHost>>& hosts);
    // Removes every line that is one of the given objects (not an equal one).
    void removeHosts(const std::vector<std::shared_ptr<QVHost>>& hosts);
    void removeHostForDomain(std::string_view domain);
    void removeAllHost();
    std::vector<std::shared_ptr<QVHost>> hosts() const;
    void _dropCachedRecordsMappedByHosts(const std::vector<std::shared_ptr<QVHost>>& hosts);
    bool _hostsMapDomain(std::string_view domain);
    std::shared_ptr<QVHost> _mappingOfOtherFamilyForQuestion(std::string_view name, int64_t qtype);
    std::shared_ptr<QVHost> _scriptHostForDomain(std::string_view domain);
    bool _runDNSScriptForDomain(const std::string& domain, uint64_t* outAction,
                                nlohmann::json* outResult);
    std::shared_ptr<const QVDNSScriptOutcome> _scriptOutcomeForQuestion(
        const QVDNSQuestion& question, const std::shared_ptr<QVLocalDNSRequest>& localRequest,
        const std::shared_ptr<const QVDNSScriptOutcome>& inherited);
    std::vector<std::string> _scriptAnswerForQuestion(
        const QVDNSQuestion& question, const std::shared_ptr<const QVDNSScriptOutcome>& outcome,
        std::optional<std::vector<std::string>>* forwardServers);
    std::vector<std::string> _scriptAnswerForQuestion(
        const QVDNSQuestion& question, uint64_t action, const nlohmann::json& result,
        std::optional<std::vector<std::string>>* forwardServers);

    // ---- The system hosts file and the host-line snapshot --------------
    void _importDNSFromHostFile();
    bool readSystemHosts() const;
    void setReadSystemHosts(bool flag);
    std::optional<std::vector<std::shared_ptr<QVHost>>> localHosts() const;
    std::shared_ptr<const QVDNSRulesSnapshot> _buildRulesSnapshot();
    void _updateRules();
    std::shared_ptr<const QVDNSRulesSnapshot> rules();
    void setRules(std::shared_ptr<const QVDNSRulesSnapshot> rules);
    // "/etc/hosts" unless a test points elsewhere.
    void setHostsFilePath(std::string path);
    std::string hostsFilePath() const;

    // ---- Upstream clients ----------------------------------------------
    std::shared_ptr<QVDNSUDPServer> udpServer();
    std::shared_ptr<QVDNSTLSServer> tlsServer();
    // No QUIC client exists yet; one set here takes part in every step.
    std::shared_ptr<QVDNDServerProtocol> quicServer();
    void setUdpServer(std::shared_ptr<QVDNSUDPServer> server);
    void setTlsServer(std::shared_ptr<QVDNSTLSServer> server);
    void setQuicServer(std::shared_ptr<QVDNDServerProtocol> server);
    // QVDNDServerDelegate
    void service(QVDNDServerProtocol* service, std::vector<uint8_t> data, const std::string& host,
                 int64_t port) override;
    void service(QVDNDServerProtocol* service, std::vector<uint8_t> data, const std::string& host,
                 int64_t port, const std::string& peerName) override;
    void service(QVDNDServerProtocol* service, std::vector<uint8_t> data, const std::string& host,
                 int64_t port, const std::string& peerName, const std::string& routeKey) override;

    // ---- The local DNS server ------------------------------------------
    void startServerWithLocalPort(int64_t port);
    void startDNSServer();
    void stopDNSServer();
    void _restartLocalServer();
    void _drainDNSSocketQueue();
    // The bound port, 0 while stopped.
    int64_t localServerPort() const;
    // Answers given on the local server's receiving threads (cache hits).
    uint64_t localAnswersOnReceivingThread() const;
    // One datagram to the local server from the socket address `address`,
    // as its receiving thread takes it: a cache hit is answered at once,
    // anything else goes the full path.
    void receiveLocalServerDatagram(std::vector<uint8_t> data, std::vector<uint8_t> address);
    // QVDNSLocalListenerOwner (on the receiving threads)
    size_t answerOnReceivingThread(std::span<const uint8_t> query, std::span<uint8_t> out) override;
    void localDatagramReceived(std::vector<uint8_t> data, std::vector<uint8_t> address) override;
    void localListenerFailed(const QVError& error) override;
    // The answer to a question the cache holds, written into `out` exactly as
    // the full path would build it; 0 when the question needs that path.
    // Allocates nothing and changes nothing: safe on any thread.
    size_t _answerCachedQuestion(std::span<const uint8_t> query, std::span<uint8_t> out);

    // ---- ECH configurations --------------------------------------------
    // The server's ECHConfigList from its HTTPS record, over DNS over HTTPS
    // (the first DoH service, else the "cloudflare" preset), cached for its
    // TTL (at most 300 seconds) for the life of the process. The completion
    // runs once, on the shared processing queue.
    void queryECHConfigForDomain(const std::string& domain, QVDNSECHConfigCompletion complete);
    std::optional<std::string> _cachedECHConfigForDomain(const std::string& domain);
    // Lifetime in seconds (capped at 3600); nothing for 0 or less.
    void _cacheECHConfig(const std::string& echConfig, const std::string& domain, double ttl);
    // Pins the ECH cache's clock (wall seconds); null returns it to the system clock.
    static void _setECHClockForTesting(std::function<double()> clock);

    // ---- Lifecycle -----------------------------------------------------
    void networkChanged();
    void _clearPendingDNSForNetworkChanged();
    void cleanAll();
    // Called by the heartbeat with the engine time.
    void _localDNSTimeCheck(double time);

    // ---- For tests and diagnostics -------------------------------------
    struct PendingCounts {
        uint64_t localRequests = 0;
        uint64_t localBytes = 0;
        uint64_t redirects = 0;
        uint64_t redirectBytes = 0;
        uint64_t upstreamAttempts = 0;
        uint64_t timeoutEntries = 0;
        uint64_t retiredIDs = 0;
        uint64_t h3Clients = 0;  // HTTP/3 connections kept for DoH3 services
    };
    PendingCounts pendingCounts();
    // Upstream replies ignored because they matched no pending attempt.
    uint64_t ignoredUpstreamReplyCount() const { return ignoredUpstreamReplies_.load(); }
    qv::dispatch::QueuePtr redirectQueue() const { return redirectQueue_; }
    qv::dispatch::QueuePtr localBlockQueue() const { return localBlockQueue_; }
    qv::dispatch::QueuePtr recordQueue() const { return recordQueue_; }
    qv::dispatch::QueuePtr rulesQueue() const { return rulesQueue_; }

    static constexpr uint64_t maxLocalPendingRequests = 4096;
    static constexpr uint64_t maxLocalPendingBytes = 16777216;
    static constexpr uint64_t maxPendingRedirects = 4096;
    static constexpr uint64_t maxPendingRedirectBytes = 33554432;
    static constexpr uint64_t maxPendingUpstreamAttempts = 8192;
    static constexpr uint64_t maxUpstreamAttemptsPerRedirect = 385;

protected:
    QVDNSManager();
    void setUp();

private:
    std::string localRequestKey(const char* mark, int64_t number) const;
    // The pending lookup stored under `key`, or under the key it moved to
    // from there; `currentKey` receives the key it is stored under now.
    std::shared_ptr<QVLocalDNSRequest> findLocalRequest(const std::string& key,
                                                        std::string* currentKey,
                                                        bool* byFormerKey = nullptr) const;
    void deliverToLocalRequest(const std::string& mark, int64_t number, QVDNSBytes reply);
    // Stores a new pending lookup under `mark` and its number and queues the
    // dispatch of its questions; false when it was not admitted.
    bool admitAndDispatch(const std::shared_ptr<QVLocalDNSRequest>& request, const char* mark,
                          bool withCache);
    void failLocalRequest(const std::shared_ptr<QVLocalDNSRequest>& request, const std::string& key,
                          bool withHeldAddresses);
    void routeHostLine(const QVHost& line, const QVDNSQuestion& question,
                       const std::shared_ptr<QVDNSObject>& message, const std::string& host,
                       int64_t port, const std::shared_ptr<QVLocalRedirect>& redirect);
    void fanOut(const std::shared_ptr<QVLocalRedirect>& redirect, const QVDNSQuestion& question,
                const std::shared_ptr<QVDNSObject>& message,
                const QVDNSUpstreamConfigurationSnapshot::Ptr& pool, bool IPv4Available,
                bool IPv6Usable, bool isRetry, uint64_t attemptLimit);
    // The options, host, port and TLS name of a "tls://" or "quic://"
    // service; false when the entry is to be skipped.
    bool readEncryptedService(const std::string& service, int64_t defaultPort,
                              const QVDNSObject& message, QVDNSUpstreamOptions* options,
                              std::string* host, int64_t* port, std::string* peerName) const;
    // `policyKind` ("DoT" or "TCP") names an attempt through a policy.
    bool startAttempt(int64_t transport, const std::string& host, int64_t port,
                      const std::string& peerName, const std::string& routeKey,
                      const QVDNSQuestion& question, const std::shared_ptr<QVDNSObject>& message,
                      const std::function<void(const QVDNSBytes&)>& send,
                      const char* policyKind = nullptr);
    void answerRequesterWithFailure(const std::shared_ptr<QVLocalRedirect>& redirect);
    void setDedicatedPool(int64_t role, const std::vector<std::string>& entries);
    void setEncryptedList(int64_t transport, const std::vector<std::string>& services);
    void restartTransport(int64_t transport);
    void changeBase(const std::function<void(QVDNSUpstreamConfigurationSnapshot&)>& change);
    void failAllLocalRequests(bool logEach);
    void retireAllRedirects();

    // Queues.
    qv::dispatch::QueuePtr localResponseQueue_;
    qv::dispatch::QueuePtr localSocketQueue_;
    qv::dispatch::QueuePtr recordQueue_;
    qv::dispatch::QueuePtr redirectQueue_;
    qv::dispatch::QueuePtr rulesQueue_;
    qv::dispatch::QueuePtr sysLibQueue_;
    qv::dispatch::QueuePtr dohQueue_;
    qv::dispatch::QueuePtr localBlockQueue_;

    // The monitor lock: request numbers, the base snapshot, the clients.
    mutable std::recursive_mutex monitor_;
    int64_t localRequestNum_ = 13000;
    QVDNSUpstreamConfigurationSnapshot::Ptr upstreamConfiguration_;
    std::shared_ptr<QVDNSUDPServer> udpServer_;
    std::shared_ptr<QVDNSTLSServer> tlsServer_;
    std::shared_ptr<QVDNDServerProtocol> quicServer_;

    // Published with an atomic swap; read anywhere.
    std::atomic<std::shared_ptr<const QVDNSUpstreamConfigurationSnapshot>> effective_;
    std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<const QVRegularExpression>>>>
        alwaysRealIPs_;
    std::atomic<std::shared_ptr<const QVDNSRulesSnapshot>> rules_;

    // Settings.
    std::atomic<bool> IPv6Enabled_{false};
    std::atomic<bool> allowDNSSVCB_{false};
    std::atomic<bool> encryptedDNSFollowOutboundMode_{false};
    std::atomic<bool> encryptedDNSSkipCertVerification_{false};
    std::atomic<bool> fakeIPForDNSRequest_{true};
    std::atomic<bool> ecsEnabled_{false};
    std::atomic<bool> noCache_{false};
    std::atomic<bool> useSysLib_{false};
    std::atomic<bool> optimisticDNS_{true};
    std::atomic<int64_t> cacheSize_{0};

    // Network generation and reset depth.
    mutable std::mutex generationLock_;
    uint64_t networkGeneration_ = 1;
    uint64_t resetDepth_ = 0;

    // The redirect queue's state.
    std::unordered_map<int64_t, std::shared_ptr<QVLocalRedirect>> redirects_;
    // HTTP/3 connections shared by the DoH3 attempts to one service.
    std::unordered_map<std::string, std::shared_ptr<QVHTTP3Client>> h3Clients_;
    std::unordered_map<std::string, std::shared_ptr<QVDNSTimeoutEntry>> requestsTimeout_;
    std::unordered_map<int64_t, double> retiredRequestIDs_;
    std::atomic<uint64_t> ignoredUpstreamReplies_{0};
    uint64_t nextRedirectGeneration_ = 1;
    uint64_t pendingRedirectCount_ = 0;
    uint64_t pendingRedirectBytes_ = 0;
    uint64_t pendingUpstreamAttemptCount_ = 0;
    std::optional<std::vector<std::string>> systemDNS_;
    int64_t syslibConsecutiveFailures_ = 0;
    double syslibBackoffUntil_ = 0;

    // The local block queue's state.
    std::unordered_map<std::string, std::shared_ptr<QVLocalDNSRequest>> localDNSBlocks_;
    std::unordered_map<std::string, std::shared_ptr<QVLocalDNSRequest>> localRequestAliases_;
    uint64_t localPendingRequestCount_ = 0;
    uint64_t localPendingRequestBytes_ = 0;

    // The cache: changed by barrier blocks on the record queue, each under
    // the write lock; read anywhere under the read lock.
    mutable std::shared_mutex recordLock_;
    QVOrderDictionary<std::string, std::shared_ptr<const QVDNSRecord>> records_;
    mutable std::mutex ipDomainLock_;
    std::unordered_map<std::string, std::string> ipDomains_;

    // Host lines and the hosts file.
    mutable std::mutex hostsLock_;
    std::vector<std::shared_ptr<QVHost>> hosts_;
    bool hostRuleSetRegistered_ = false;                              // under hostsLock_
    std::optional<std::vector<std::shared_ptr<QVHost>>> localHosts_;  // under hostsLock_
    std::atomic<bool> readSystemHosts_{true};
    std::string hostsFilePath_ = "/etc/hosts";  // under hostsLock_

    // The local DNS server.
    mutable std::mutex serverLock_;
    int64_t serverPort_ = 1375;
    std::atomic<bool> dnsServerStopping_{false};
    std::shared_ptr<QVDNSLocalListener> dnsSocket_;

    uint64_t notificationObserver_ = 0;
    uint64_t egressChangedObserver_ = 0;
};
