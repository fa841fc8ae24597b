// Upstream attempts: one server entry becomes at most one attempt of a
// question in flight (claimed, tracked for its time-out, sent with the
// client subnet when that is on), and replies of the clients come back in
// under the same label. Plus the heartbeat's sweep of attempts and pending
// lookups. Attempts are made on the redirect queue.

#include <arpa/inet.h>

#include "QVDNSClock.h"
#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVDNSQUICServer.h"
#include "QVDNSTLSServer.h"
#include "QVDNSUDPServer.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVSystemNetwork.h"
#include "QVUtils.h"

using qv::detail::startsWithIgnoreCase;
using qv::detail::toLowerASCII;

namespace {

constexpr double kAttemptTimeout = 3.0;
constexpr double kLocalRequestTimeout = 10.0;
constexpr int64_t kRetryLimit = 4;

bool isSystemWord(const std::string& address) {
    const std::string lower = toLowerASCII(address);
    return lower == "system" || lower == "syslib";
}

}  // namespace

// ---- The common start of an attempt -----------------------------------------------------------

bool QVDNSManager::startAttempt(int64_t transport, const std::string& host, int64_t port,
                                const std::string& peerName, const std::string& routeKey,
                                const QVDNSQuestion& question,
                                const std::shared_ptr<QVDNSObject>& message,
                                const std::function<void(const QVDNSBytes&)>& send,
                                const char* policyKind) {
    auto redirect = _redirectForUpstreamID(message->id_num());
    if (!_isRedirectActive(redirect)) return false;
    const std::string label = qv_dns_source_with_route(
        qv_dns_upstream_source_label(transport, host, port, peerName), routeKey);
    if (!_claimUpstreamAttemptForSource(label, redirect)) return false;
    _applyECSIfEnabled(*message);
    const std::string key = std::to_string(message->id_num()) + "\t" + label;
    const std::string timeoutPeer =
        transport == QVDNSTransportUDP ? "" : (peerName.empty() ? host : peerName);
    // Serialised once: a rebuilt question gets a new letter case each time,
    // and the reply must echo the one that went out.
    const QVDNSBytes bytes = message->toData();
    _trackTimeoutKey(key, label, transport, host, port, timeoutPeer, redirect, bytes);
    auto& log = QVLogManager::sharedInstance();
    if (policyKind) {
        QVLOG_SOURCE(*this, QVLogLevelVerbose,
                     "[%s via %s] Send DNS request upstream=%s:%ld qname=%s qtype=%ld", policyKind,
                     routeKey.c_str(), QVNetworkUtils::ipFormat(host).c_str(), long(port),
                     QVLogManager::boundedString(question.qname, 253).c_str(),
                     long(question.qtype));
    } else if (log.checkLogSection(logSection(), QVLogLevelTuning)) {
        const char* format =
            transport == QVDNSTransportUDP ? "Send DNS request upstream=%s:%ld%s qname=%s qtype=%ld"
            : transport == QVDNSTransportQUIC
                ? "[QUIC] Send DNS request upstream=%s:%ld%s qname=%s qtype=%ld"
            : routeKey == "tcp" ? "[TCP] Send DNS request upstream=%s:%ld%s qname=%s qtype=%ld"
                                : "[TLS] Send DNS request upstream=%s:%ld%s qname=%s qtype=%ld";
        const std::string via = transport == QVDNSTransportQUIC && !routeKey.empty()
                                    ? " via " + routeKey
                                    : std::string();
        log.QVLogFromSource(*this, QVLogLevelTuning, format, host.c_str(), long(port), via.c_str(),
                            question.qname.c_str(), long(question.qtype));
    }
    send(bytes);
    return true;
}

// ---- Entries ----------------------------------------------------------------------------------

bool QVDNSManager::_queryHostServerEntry(const std::string& E, const std::string& H, int64_t P,
                                         const QVDNSQuestion& Q,
                                         const std::shared_ptr<QVDNSObject>& M) {
    if (!qv_dns_entry_allows_qtype(E, Q.qtype)) return false;
    const std::string T = QVUtils::stringByRemovingFirstAndLastSpace(E);
    if (startsWithIgnoreCase(T, "tls://")) return _queryDNSWithTLSService(T.substr(6), 853, Q, M);
    if (startsWithIgnoreCase(T, "quic://")) return _queryDNSWithQUICService(T.substr(7), 853, Q, M);
    if (startsWithIgnoreCase(T, "tcp://")) return _queryDNSWithTCPService(T, Q, M);
    if (startsWithIgnoreCase(T, "h3://"))
        return _queryDoH3WithService("https://" + T.substr(5), H, P, Q, M);
    std::string address;
    int64_t port = 0;
    if (!QVHost::parseServerEntry(E, &address, &port)) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Host server entry unusable: %s", E.c_str());
        return false;
    }
    if (startsWithIgnoreCase(address, "https://") || startsWithIgnoreCase(address, "http://"))
        return _queryDoHWithService(E, H, P, Q, M);
    std::optional<std::string> policyName;
    bool viaProxy = false;
    qv_dns_entry_without_options(E, &policyName, &viaProxy);
    if (port < 1) port = 53;
    if (viaProxy) {
        if (isSystemWord(address)) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Host server entry %s: the system resolver cannot be sent through a "
                         "policy; entry skipped",
                         E.c_str());
            return false;
        }
        return _queryDNSOverPolicyWithHost(address, port, "", false, false, policyName.value_or(""),
                                           Q, M);
    }
    const std::string lower = toLowerASCII(address);
    if (lower == "system") {
        bool sent = false;
        for (const auto& server : systemDNS()) {
            const bool isV6 = QVNetworkUtils::isIPv6(server);
            if ((isV6 && Q.qtype == QVDNSTypeAAAA) || (!isV6 && server != "198.18.0.2"))
                sent = _queryDNSWithUDPServerHost(server, 53, Q, M) || sent;
        }
        return sent;
    }
    if (lower == "syslib") return _querySystemDNSWithHost(H, P, Q, M);
    return _queryDNSWithUDPServerHost(address, port, Q, M);
}

bool QVDNSManager::_queryProxiedPlainServerEntry(const std::string& E, const QVDNSQuestion& Q,
                                                 const std::shared_ptr<QVDNSObject>& M) {
    std::string address;
    int64_t port = 0;
    if (!QVHost::parseServerEntry(E, &address, &port)) return false;
    if (isSystemWord(address)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "DNS upstream %s: the system resolver cannot be sent through a policy; entry "
                     "skipped",
                     E.c_str());
        return false;
    }
    auto options = qv_dns_parse_upstream_options(E);
    if (!options.viaProxy) return false;
    return _queryDNSOverPolicyWithHost(address, port < 1 ? 53 : port, "", false, false,
                                       options.policyName.value_or(""), Q, M);
}

bool QVDNSManager::_queryDNSWithUDPServerHost(const std::string& host, int64_t port,
                                              const QVDNSQuestion& Q,
                                              const std::shared_ptr<QVDNSObject>& M) {
    return startAttempt(QVDNSTransportUDP, host, port, "", "", Q, M, [&](const QVDNSBytes& bytes) {
        udpServer()->sendData(bytes, host, port, "");
    });
}

bool QVDNSManager::_queryDNSWithTCPService(const std::string& E, const QVDNSQuestion& Q,
                                           const std::shared_ptr<QVDNSObject>& M) {
    std::string T = QVUtils::stringByRemovingFirstAndLastSpace(E);
    if (startsWithIgnoreCase(T, "tcp://")) T.erase(0, 6);
    const auto options = qv_dns_parse_upstream_options(T);
    std::string address;
    int64_t port = 53;
    if (!qv_dns_parse_host_port(options.entry, &address, &port) || address.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS TCP server entry unusable: %s",
                     QVLogManager::redactedString(E, 96).c_str());
        return false;
    }
    if (options.viaProxy)
        return _queryDNSOverPolicyWithHost(address, port, "", false, false,
                                           options.policyName.value_or(""), Q, M);
    return startAttempt(
        QVDNSTransportStream, address, port, address, "tcp", Q, M, [&](const QVDNSBytes& bytes) {
            tlsServer()->sendData(bytes, address, port, "", false, nullptr, "tcp", false);
        });
}

bool QVDNSManager::readEncryptedService(const std::string& S, int64_t D, const QVDNSObject& M,
                                        QVDNSUpstreamOptions* options, std::string* host,
                                        int64_t* port, std::string* peerName) const {
    *options = qv_dns_parse_upstream_options(S);
    _parseDoQService(options->entry, D, host, port, peerName);
    return !host->empty() && _isRedirectActive(_redirectForUpstreamID(M.id_num()));
}

bool QVDNSManager::_queryDNSWithTLSService(const std::string& S, int64_t D, const QVDNSQuestion& Q,
                                           const std::shared_ptr<QVDNSObject>& M) {
    QVDNSUpstreamOptions options;
    std::string host, peerName;
    int64_t port = D;
    if (!readEncryptedService(S, D, *M, &options, &host, &port, &peerName)) return false;
    if (options.viaProxy)
        return _queryDNSOverPolicyWithHost(host, port, peerName, true, options.skipCertVerify,
                                           options.policyName.value_or(""), Q, M);
    bool skip = false;
    if (auto factory = _followOutboundFactoryForHost(host, port, "DOT", Q.qname, &skip))
        return _queryDNSOverPolicyWithHost(host, port, peerName, true, options.skipCertVerify,
                                           factory, qv_dns_outbound_route_key(factory), Q, M);
    if (skip) return false;
    return startAttempt(
        QVDNSTransportStream, host, port, peerName, "", Q, M, [&](const QVDNSBytes& bytes) {
            tlsServer()->sendData(bytes, host, port, peerName, options.skipCertVerify);
        });
}

bool QVDNSManager::_queryDNSWithQUICService(const std::string& S, int64_t D, const QVDNSQuestion& Q,
                                            const std::shared_ptr<QVDNSObject>& M) {
    QVDNSUpstreamOptions options;
    std::string host, peerName;
    int64_t port = D;
    if (!readEncryptedService(S, D, *M, &options, &host, &port, &peerName)) return false;
    std::string routeKey;
    bool skip = false;
    auto factory = _datagramRouteForUpstream(options, host, port, "DOQ", Q.qname, &routeKey, &skip);
    if (skip) return false;
    auto client = quicServer();
    if (!client) return false;
    if (factory) {
        // Only the engine's own client routes a connection through a policy.
        auto quic = std::dynamic_pointer_cast<QVDNSQUICServer>(client);
        if (!quic) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "DoQ service cannot carry a policy route; proxied upstream %s:%ld skipped",
                         host.c_str(), long(port));
            return false;
        }
        return startAttempt(QVDNSTransportQUIC, host, port, peerName, routeKey, Q, M,
                            [&](const QVDNSBytes& bytes) {
                                quic->sendData(bytes, host, port, peerName, options.skipCertVerify,
                                               factory, routeKey);
                            });
    }
    auto quic = std::dynamic_pointer_cast<QVDNSQUICServer>(client);
    return startAttempt(QVDNSTransportQUIC, host, port, peerName, "", Q, M,
                        [&](const QVDNSBytes& bytes) {
                            if (quic)
                                quic->sendData(bytes, host, port, peerName, options.skipCertVerify);
                            else
                                client->sendData(bytes, host, port, peerName);
                        });
}

// ---- Service addresses, client subnet ---------------------------------------------------------

void QVDNSManager::_parseDoQService(std::string_view service, int64_t D, std::string* hostOut,
                                    int64_t* portOut, std::string* peerOut) {
    const std::string S(qv::detail::trimWhitespaceAndNewlines(service));
    std::string host = S, peer;
    int64_t port = D;
    std::vector<std::string> parts;
    bool malformed = false;
    if (!S.empty() && S[0] == '[') {
        const size_t close = S.find(']');
        if (close != std::string::npos && close >= 2) {
            host = S.substr(1, close - 1);
            const std::string rest = S.substr(close + 1);
            if (rest.size() > 1 && rest[0] == ':')
                parts = qv::detail::splitAll(std::string_view(rest).substr(1), ":");
            else if (!rest.empty())
                malformed = true;
        }
    } else if (!QVNetworkUtils::isIPv6(S)) {
        auto pieces = qv::detail::splitAll(S, ":");
        if (pieces.size() == 2 || pieces.size() == 3) {
            host = pieces[0];
            parts.assign(pieces.begin() + 1, pieces.end());
        }
    }
    if (parts.size() > 2) {
        malformed = true;
        parts.clear();
    }
    auto allDigits = [](const std::string& t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    auto validPort = [&](const std::string& t) {
        if (!allDigits(t) || t.size() > 5) return false;
        const int64_t value = std::stoll(t);
        return value >= 1 && value <= 65535;
    };
    if (!parts.empty()) {
        const std::string& A = parts[0];
        if (validPort(A)) port = std::stoll(A);
        if (parts.size() == 2) {
            if (allDigits(A) && !validPort(A)) malformed = true;
            if (!parts[1].empty()) peer = parts[1];
        } else if (!A.empty() && !validPort(A)) {
            if (allDigits(A))
                malformed = true;
            else
                peer = A;
        }
    }
    if (malformed)
        QVLOG(QVLogSectionDNS, QVLogLevelWarning,
              "Malformed encrypted-DNS service %s, using host %s with default port", S.c_str(),
              host.c_str());
    if (hostOut) *hostOut = host;
    if (portOut) *portOut = port;
    if (peerOut) *peerOut = peer;
}

std::string QVDNSManager::_ecsSubnetForCurrentNetwork() const {
    for (const auto& ip : QVSystemNetwork::localIPs())
        if (QVNetworkUtils::isIPv4(ip) && ip.rfind("127.", 0) != 0 && ip.rfind("0.", 0) != 0)
            return ip;
    return {};
}

void QVDNSManager::_applyECSIfEnabled(QVDNSObject& message) const {
    if (ecsEnabled_ && message.ecsSubnet.empty()) message.ecsSubnet = _ecsSubnetForCurrentNetwork();
}

// ---- Replies of the clients -------------------------------------------------------------------

void QVDNSManager::_queryDNSResponseData(std::span<const uint8_t> R, const std::string& host,
                                         int64_t port, const std::string& peerName,
                                         int64_t transport, const std::string& routeKey) {
    auto message = QVDNSObject::initWithData(R);
    if (!message) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Received invalid DNS response packet from %s:%ld",
                     host.c_str(), long(port));
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Invalid DNS response packet from %s:%ld",
                     host.c_str(), long(port));
        return;
    }
    if (message->questions.size() != 1 || message->qdCount != 1) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Receive bad response from %s:%ld - Zero Question",
                     host.c_str(), long(port));
        return;
    }
    const auto& q = message->questions.front();
    QVLOG_SOURCE(*this, QVLogLevelVerbose,
                 "Receive DNS response from %s:%ld of %s(%ld) (%ld, %ld, %ld, %ld)",
                 QVNetworkUtils::ipFormat(host).c_str(), long(port), q.qname.c_str(), long(q.qtype),
                 long(message->qdCount), long(message->anCount), long(message->nsCount),
                 long(message->arCount));
    const std::string label = qv_dns_source_with_route(
        qv_dns_upstream_source_label(transport, host, port, peerName), routeKey);
    _processUpstreamResponseData(R, label, std::to_string(message->id_num()) + "\t" + label);
}

// ---- The heartbeat's sweep --------------------------------------------------------------------

void QVDNSManager::_localDNSTimeCheck(double T) {
    udpServer()->expiredCheckWithTime(T);
    tlsServer()->expiredCheckWithTime(T);
    if (auto quic = quicServer()) quic->expiredCheckWithTime(T);
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    redirectQueue_->async([weak, T] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::string> keys;
        keys.reserve(self->requestsTimeout_.size());
        for (const auto& entry : self->requestsTimeout_) keys.push_back(entry.first);
        for (const auto& key : keys) {
            auto it = self->requestsTimeout_.find(key);
            if (it == self->requestsTimeout_.end() || it->second->startTime + kAttemptTimeout >= T)
                continue;
            auto entry = it->second;
            const auto& redirect = entry->redirect;
            if (!self->_isRedirectActive(redirect) || entry->source.empty() ||
                redirect->upstreamID != entry->requestID) {
                self->requestsTimeout_.erase(key);
                continue;
            }
            if (entry->transport == QVDNSTransportQUIC) {
                if (auto quic = self->quicServer())
                    quic->cancelRequestWithID(entry->requestID, entry->host, entry->port,
                                              entry->peerName, entry->routeKey);
            } else if (entry->transport == QVDNSTransportUDP) {
                self->udpServer()->reportTimeoutForHost(entry->host, entry->port);
            }
            QVLOG_SOURCE(*self, QVLogLevelWarning, "DNS upstream %s for %s(%ld) timed out",
                         entry->source.c_str(), redirect->question.qname.c_str(),
                         long(redirect->question.qtype));
            self->_settleFailureForRedirect(redirect, entry->source, key);
        }
        self->localBlockQueue_->async([weak, T] {
            auto self = weak.lock();
            if (!self || self->localDNSBlocks_.empty()) return;
            auto blocks = self->localDNSBlocks_;
            for (const auto& [key, request] : blocks) {
                const double age = T - request->time;
                if (age > kLocalRequestTimeout) {
                    QVLOG_SOURCE(*self, QVLogLevelWarning,
                                 "Local DNS resolve timeout for domain %s",
                                 QVLogManager::redactedString(request->domain, 96).c_str());
                    self->failLocalRequest(request, key, true);
                    continue;
                }
                const int64_t bucket = age >= 2 ? int64_t(age * 0.5) : 0;
                if (bucket <= request->lastRetryBucket) continue;
                request->lastRetryBucket = bucket;
                QVLOG_SOURCE(*self, QVLogLevelTrace, "Local DNS resolve retry");
                const int64_t number = self->localRequestNum();
                request->reqNum = number;
                ++request->tryCount;
                request->requestCount = 0;
                if (request->tryCount >= kRetryLimit) {
                    self->failLocalRequest(request, key, true);
                    continue;
                }
                const std::string mark = key.substr(0, key.find(':'));
                const std::string newKey = mark + ":" + std::to_string(number);
                if (!self->_moveLocalDNSRequest(request, key, newKey)) {
                    self->failLocalRequest(request, key, false);
                    continue;
                }
                request->DNSObjects.clear();
                for (const auto& data : request->originalRequestDatas)
                    if (auto message = QVDNSObject::initWithData(data))
                        request->DNSObjects.push_back(std::move(message));
                request->answeredQuestionTypes.clear();
                for (const auto& message : request->DNSObjects)
                    self->_queryDNSRequest(message, mark, number, false, true);
            }
        });
    });
}
