// Attempts over DNS over HTTPS and HTTP/3: one question of a redirect POSTed
// to one service, directly, through a "#proxy" policy or following the
// outbound mode. Unlike the stream and datagram clients, these transports
// report failures, so an attempt ends here: a reply goes to the reply
// intake, an error settles the attempt at once. Runs on the redirect queue;
// a DoH request itself starts on "QV.DNS.DoH", HTTP/3 connections run on
// their own queues and are shared by the attempts to one service.

#include "QVAdapterFactoryProtocol.h"
#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVDoHUtils.h"
#include "QVHTTP3Client.h"
#include "QVLineText.h"
#include "QVURL.h"
#include "QVUtils.h"

std::string qv_dns_service_source_label(int64_t transport, std::string_view service) {
    static const char* const words[] = {"System", "UDP", "DoT", "DoQ", "DoH", "DoH3"};
    const char* word = transport >= 0 && transport <= 5 ? words[transport] : "Unknown";
    return std::string("[") + word + "] " + std::string(service);
}

QVDNSBytes QVDNSManager::_wireQueryDataForRedirect(const std::shared_ptr<QVLocalRedirect>& R,
                                                   const QVDNSObject& M) const {
    const QVDNSBytes source = R->originalRequestData.empty() ? M.toData() : R->originalRequestData;
    auto N = QVDNSObject::initWithData(source);
    if (!N || N->type != 0 || N->qdCount != 1 || N->questions.size() != 1) return {};
    N->setId_num(R->upstreamID);
    _applyECSIfEnabled(*N);
    QVDNSBytes bytes = N->toData();
    return bytes.size() < 65536 ? bytes : QVDNSBytes{};
}

bool QVDNSManager::_queryDoHWithService(const std::string& S, const std::string& H, int64_t P,
                                        const QVDNSQuestion& Q,
                                        const std::shared_ptr<QVDNSObject>& M) {
    const auto O = qv_dns_parse_upstream_options(S);
    const std::string& E = O.entry;
    const int64_t preset = QVDoHUtils::presetIndexOfKeyword(E);
    if (O.useH3) {
        std::string service = preset >= 0 ? *QVDoHUtils::wireHostOfService(preset) : E;
        if (const size_t hash = S.find('#'); hash != std::string::npos) service += S.substr(hash);
        return _queryDoH3WithService(service, H, P, Q, M);
    }
    auto R = _redirectForUpstreamID(M->id_num());
    if (!_isRedirectActive(R) || E.empty()) return false;

    std::shared_ptr<QVAdapterFactoryProtocol> F;
    std::string routeKey;
    if (O.viaProxy) {
        if (_shouldBypassProxiedUpstreamsForName(Q.qname)) {
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "[DoH] %s is a policy server host; proxied upstream %s skipped",
                         Q.qname.c_str(), QVLogManager::URLSummary(S, 160).c_str());
            return false;
        }
        F = _upstreamFactoryForPolicyName(O.policyName);
        if (!F) return false;
        routeKey = qv_dns_policy_route_key(O.policyName);
    } else if (encryptedDNSFollowOutboundMode_) {
        std::string U = preset >= 0 ? *QVDoHUtils::wireHostOfService(preset) : E;
        if (!qv::detail::startsWithIgnoreCase(U, "https://") &&
            !qv::detail::startsWithIgnoreCase(U, "http://"))
            U = "https://" + U;
        auto url = QVURL::URLWithString(U);
        bool skip = false;
        F = _followOutboundFactoryForHost(
            url ? url->host() : "", url ? url->port().value_or(443) : 443, "DOH", Q.qname, &skip);
        if (skip) return false;
        if (F) routeKey = qv_dns_outbound_route_key(F);
    }

    QVDNSBytes D = _wireQueryDataForRedirect(R, *M);
    if (D.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[DoH] Failed to serialize DNS request qname=%s",
                     QVLogManager::boundedString(Q.qname, 253).c_str());
        return false;
    }
    const std::string label =
        qv_dns_source_with_route(qv_dns_service_source_label(QVDNSTransportDoH, E), routeKey);
    const std::string key = std::to_string(R->upstreamID) + "\t" + label;
    const uint64_t G = R->networkGeneration;
    if (!_claimUpstreamAttemptForSource(label, R)) return false;
    _trackTimeoutKey(key, label, QVDNSTransportDoH, "", 0, "", R, D);
    const std::string display = preset >= 0 ? *QVDoHUtils::displayNameOfService(preset) : E;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "[DoH] Send DNS request upstream=%s qname=%s qtype=%ld",
                 QVLogManager::URLSummary(display, 160).c_str(),
                 QVLogManager::boundedString(Q.qname, 253).c_str(), long(Q.qtype));

    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    auto done = [weak, R, G, label, key, display, Q](std::optional<QVDNSBytes> data,
                                                     std::optional<QVError> error) {
        auto self = weak.lock();
        if (!self) return;
        self->redirectQueue_->async(
            [weak, R, G, label, key, display, Q, data = std::move(data), error = std::move(error)] {
                auto self = weak.lock();
                if (!self || !self->_isNetworkGenerationAdmitted(G) || !self->_isRedirectActive(R))
                    return;
                if (error || !data) {
                    QVLOG_SOURCE(*self, QVLogLevelWarning,
                                 "[DoH] request failed upstream=%s qname=%s qtype=%ld error=%s",
                                 QVLogManager::URLSummary(display, 160).c_str(),
                                 QVLogManager::boundedString(Q.qname, 253).c_str(), long(Q.qtype),
                                 QVLogManager::errorSummary(error, 160).c_str());
                    self->_settleFailureForRedirect(R, label, key);
                    return;
                }
                QVLOG_SOURCE(*self, QVLogLevelTrace, "[DoH] DNS result received qtype=%ld",
                             long(Q.qtype));
                self->_processUpstreamResponseData(*data, label, key);
            });
    };
    const bool skipVerify = encryptedDNSSkipCertVerification_ || O.skipCertVerify;
    QVDNSStreamProvider provider = F ? _transportProviderForFactory(F) : nullptr;
    dohQueue_->async([E, D = std::move(D), provider = std::move(provider), routeKey, skipVerify,
                      done = std::move(done)]() mutable {
        QVDoHUtils::query(E, D, std::move(provider), routeKey, skipVerify, std::move(done));
    });
    return true;
}

bool QVDNSManager::_queryDoH3WithService(const std::string& S, const std::string&, int64_t,
                                         const QVDNSQuestion& Q,
                                         const std::shared_ptr<QVDNSObject>& M) {
    const auto O = qv_dns_parse_upstream_options(S);
    const bool skipVerify = encryptedDNSSkipCertVerification_ || O.skipCertVerify;
    const std::string& E = O.entry;
    std::string A = QVUtils::stringByRemovingFirstAndLastSpace(E);
    if (A.rfind("https://", 0) != 0) A = "https://" + A;
    const auto url = QVURL::URLWithString(A);
    if (!url || url->host().empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[DoH3]Invalid service URL");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[DoH3]Invalid service URL: %s",
                     QVLogManager::URLSummary(E, 160).c_str());
        return false;
    }
    const std::string host = url->host();
    const int64_t port = url->port().value_or(443);
    std::string path = url->path().empty() ? "/dns-query" : url->path();
    if (url->query() && !url->query()->empty()) path += "?" + *url->query();

    auto R = _redirectForUpstreamID(M->id_num());
    if (!_isRedirectActive(R)) return false;
    std::string K;
    bool skip = false;
    auto F = _datagramRouteForUpstream(O, host, port, "DOH3", Q.qname, &K, &skip);
    if (skip) return false;
    QVDNSBytes D = _wireQueryDataForRedirect(R, *M);
    if (D.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[DoH3] Failed to serialize DNS request qname=%s",
                     QVLogManager::boundedString(Q.qname, 253).c_str());
        return false;
    }
    const std::string label =
        qv_dns_source_with_route(qv_dns_service_source_label(QVDNSTransportDoH3, E), K);
    const std::string key = std::to_string(R->upstreamID) + "\t" + label;
    const uint64_t G = R->networkGeneration;
    if (!_claimUpstreamAttemptForSource(label, R)) return false;
    _trackTimeoutKey(key, label, QVDNSTransportDoH3, host, port, host, R, D);
    const std::string via = K.empty() ? std::string() : " via " + K;
    QVLOG_SOURCE(*this, QVLogLevelVerbose,
                 "[DoH3] Send DNS request upstream=%s:%ld%s qname=%s qtype=%ld",
                 QVLogManager::boundedString(host, 253).c_str(), long(port), via.c_str(),
                 QVLogManager::boundedString(Q.qname, 253).c_str(), long(Q.qtype));

    const QVHTTP3Client::Headers headers = {{"content-type", "application/dns-message"},
                                            {"accept", "application/dns-message"}};
    const std::string clientKey = std::to_string(G) + "|" + host + ":" + std::to_string(port) +
                                  "|" + (skipVerify ? "insecure" : "verified") +
                                  (K.empty() ? "" : "|via=" + K);
    auto& slot = h3Clients_[clientKey];
    if (!slot) {
        slot = QVHTTP3Client::create(host, port, host, skipVerify);
        slot->setUnderlyingProxyFactory(F);
    }
    const std::shared_ptr<QVHTTP3Client> client = slot;

    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    // Ends the attempt as failed, dropping the connection while it is still
    // the one registered for the service.
    auto fail = [R, label, key, clientKey, client](QVDNSManager& self) {
        auto it = self.h3Clients_.find(clientKey);
        if (it != self.h3Clients_.end() && it->second == client) {
            self.h3Clients_.erase(it);
            client->disconnect();
        }
        self._settleFailureForRedirect(R, label, key);
    };
    auto onRedirectQueue = [weak, G, R](std::function<void(QVDNSManager&)> work) {
        auto self = weak.lock();
        if (!self) return;
        self->redirectQueue_->async([weak, G, R, work = std::move(work)] {
            auto self = weak.lock();
            if (!self || !self->_isNetworkGenerationAdmitted(G) || !self->_isRedirectActive(R))
                return;
            work(*self);
        });
    };
    client->connectWithCompletion([=, D = std::move(D)](bool connected,
                                                        std::optional<QVError> error) {
        onRedirectQueue([=](QVDNSManager& self) {
            auto it = self.h3Clients_.find(clientKey);
            if (it == self.h3Clients_.end() || it->second != client) return;
            if (!connected) {
                QVLOG_SOURCE(self, QVLogLevelWarning, "[DoH3] connection failed server=%s error=%s",
                             QVLogManager::redactedString(host, 96).c_str(),
                             QVLogManager::errorSummary(error, 160).c_str());
                fail(self);
                return;
            }
            client->sendRequestWithMethod(
                "POST", path, headers, D, 65535,
                [=](int64_t status, std::optional<QVHTTP3Client::Headers>,
                    std::optional<std::vector<uint8_t>> body, std::optional<QVError> error) {
                    onRedirectQueue([=](QVDNSManager& self) {
                        if (error) {
                            QVLOG_SOURCE(self, QVLogLevelWarning, "[DoH3]%s fail for %s(%ld): %s",
                                         host.c_str(), Q.qname.c_str(), long(Q.qtype),
                                         QVLogManager::errorSummary(error, 160).c_str());
                        } else if (status == 200 && body && !body->empty()) {
                            self._processUpstreamResponseData(*body, label, key);
                            return;
                        } else {
                            QVLOG_SOURCE(self, QVLogLevelWarning,
                                         "[DoH3]%s fail for %s(%ld) status=%ld", host.c_str(),
                                         Q.qname.c_str(), long(Q.qtype), long(status));
                        }
                        fail(self);
                    });
                });
        });
    });
    return true;
}
