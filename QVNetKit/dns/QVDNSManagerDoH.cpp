// Attempts over DNS over HTTPS: one question of a redirect POSTed to one
// service, directly, through a "#proxy" policy or following the outbound
// mode. Unlike the stream and datagram clients, the DoH client reports
// failures, so an attempt ends here: a validated reply goes to the reply
// intake, an error settles the attempt at once. Runs on the redirect queue;
// the request itself starts on "QV.DNS.DoH".

#include "QVAdapterFactoryProtocol.h"
#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVDoHUtils.h"
#include "QVLineText.h"
#include "QVURL.h"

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
