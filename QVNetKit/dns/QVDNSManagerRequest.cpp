// The way in: name lookups of the engine, raw DNS packets, packets of the
// local DNS server's clients, and the dispatch that decides for each question
// how it is answered: at once (suppressions, fake addresses, the cache, a DNS
// script, host lines) or by every upstream of one pool in parallel.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "QVDNSClock.h"
#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVDNSRecord.h"
#include "QVEngineState.h"
#include "QVFakeDNSManager.h"
#include "QVHost.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVRegularExpression.h"
#include "QVRuleManager.h"
#include "QVSystemNetwork.h"
#include "QVUtils.h"

namespace {

bool isMark(const std::string& host) {
    return host == QVDNSLocalBlockMark || host == QVDNSLocalDataBlockMark;
}

// The addresses of `list` that `recordType` keeps (1: all).
std::vector<std::string> filterByRecordType(std::vector<std::string> list, uint64_t recordType) {
    if (recordType != QVDNSRecordTypeIPv4 && recordType != QVDNSRecordTypeIPv6) return list;
    std::erase_if(list, [recordType](const std::string& ip) {
        return recordType == QVDNSRecordTypeIPv4 ? !QVNetworkUtils::isIPv4(ip)
                                                 : !QVNetworkUtils::isIPv6(ip);
    });
    return list;
}

std::string hexDump(std::span<const uint8_t> bytes) { return QVUtils::hexStringOfData(bytes); }

}  // namespace

// ---- Request numbers and the pending-lookup table ---------------------------------------------

int64_t QVDNSManager::localRequestNum() {
    std::lock_guard lock(monitor_);
    localRequestNum_ = localRequestNum_ == INT64_MAX ? 13000 : localRequestNum_ + 1;
    return localRequestNum_;
}

bool QVDNSManager::_isOnLocalBlockQueue() const { return localBlockQueue_->isCurrent(); }

void QVDNSManager::_syncOnLocalBlockQueue(const std::function<void()>& block) {
    if (_isOnLocalBlockQueue())
        block();
    else
        localBlockQueue_->sync(block);
}

bool QVDNSManager::_storeLocalDNSRequest(const std::shared_ptr<QVLocalDNSRequest>& request,
                                         const std::string& key) {
    if (!request || key.empty() || request->admissionClaimed || localDNSBlocks_.count(key))
        return false;
    uint64_t bytes = 0;
    for (const auto& data : request->originalRequestDatas) {
        if (bytes > UINT64_MAX - data.size()) {
            bytes = UINT64_MAX;
            break;
        }
        bytes += data.size();
    }
    if (localPendingRequestCount_ >= maxLocalPendingRequests || bytes > maxLocalPendingBytes ||
        localPendingRequestBytes_ + bytes > maxLocalPendingBytes) {
        // A flood would write one line per refused lookup: one a second.
        if (QVLogManager::shouldLogWarningForKey("dns.local-request-budget", 1.0))
            QVLOG_SOURCE(
                *this, QVLogLevelWarning,
                "Rejecting local DNS request because pending budget is full (count=%lu/%lu "
                "bytes=%lu/%lu requestBytes=%lu source=%s)",
                static_cast<unsigned long>(localPendingRequestCount_),
                static_cast<unsigned long>(maxLocalPendingRequests),
                static_cast<unsigned long>(localPendingRequestBytes_),
                static_cast<unsigned long>(maxLocalPendingBytes), static_cast<unsigned long>(bytes),
                QVLogManager::boundedString(key, 64).c_str());
        return false;
    }
    request->admissionBytes = bytes;
    request->admissionClaimed = true;
    ++localPendingRequestCount_;
    localPendingRequestBytes_ += bytes;
    localDNSBlocks_[key] = request;
    return true;
}

bool QVDNSManager::_moveLocalDNSRequest(const std::shared_ptr<QVLocalDNSRequest>& request,
                                        const std::string& fromKey, const std::string& toKey) {
    if (!request || !request->admissionClaimed || fromKey.empty() || toKey.empty()) return false;
    auto from = localDNSBlocks_.find(fromKey);
    if (from == localDNSBlocks_.end() || from->second != request) return false;
    auto to = localDNSBlocks_.find(toKey);
    if (to != localDNSBlocks_.end() && to->second != request) return false;
    if (fromKey == toKey) return true;
    localDNSBlocks_.erase(from);
    localDNSBlocks_[toKey] = request;
    request->formerKeys.push_back(fromKey);
    localRequestAliases_[fromKey] = request;
    return true;
}

std::shared_ptr<QVLocalDNSRequest> QVDNSManager::findLocalRequest(const std::string& key,
                                                                  std::string* currentKey,
                                                                  bool* byFormerKey) const {
    if (byFormerKey) *byFormerKey = false;
    auto it = localDNSBlocks_.find(key);
    if (it != localDNSBlocks_.end()) {
        if (currentKey) *currentKey = key;
        return it->second;
    }
    auto alias = localRequestAliases_.find(key);
    if (alias == localRequestAliases_.end()) return nullptr;
    const auto& request = alias->second;
    const std::string mark = key.substr(0, key.find(':'));
    const std::string now = mark + ":" + std::to_string(request->reqNum);
    auto stored = localDNSBlocks_.find(now);
    if (stored == localDNSBlocks_.end() || stored->second != request) return nullptr;
    if (currentKey) *currentKey = now;
    if (byFormerKey) *byFormerKey = true;
    return request;
}

bool QVDNSManager::_removeLocalDNSRequest(const std::shared_ptr<QVLocalDNSRequest>& request,
                                          const std::string& key) {
    auto it = localDNSBlocks_.find(key);
    if (!request || it == localDNSBlocks_.end() || it->second != request) return false;
    localDNSBlocks_.erase(it);
    for (const auto& former : request->formerKeys) localRequestAliases_.erase(former);
    request->formerKeys.clear();
    if (request->admissionClaimed) {
        if (localPendingRequestCount_ == 0 || localPendingRequestBytes_ < request->admissionBytes)
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "Local DNS admission accounting underflow (count=%lu bytes=%lu "
                         "releaseBytes=%lu)",
                         static_cast<unsigned long>(localPendingRequestCount_),
                         static_cast<unsigned long>(localPendingRequestBytes_),
                         static_cast<unsigned long>(request->admissionBytes));
        localPendingRequestCount_ =
            localPendingRequestCount_ > 0 ? localPendingRequestCount_ - 1 : 0;
        localPendingRequestBytes_ = localPendingRequestBytes_ > request->admissionBytes
                                        ? localPendingRequestBytes_ - request->admissionBytes
                                        : 0;
        request->admissionBytes = 0;
        request->admissionClaimed = false;
    }
    return true;
}

// ---- Name lookups -----------------------------------------------------------------------------

void QVDNSManager::queryIPsForDomain(const std::string& domain, QVDNSLookupCompletion complete) {
    queryIPsForDomain(domain, QVDNSRecordTypeAny, QVDNSRolePrimary, std::move(complete));
}

void QVDNSManager::queryIPsForDomain(const std::string& domain, uint64_t recordType,
                                     QVDNSLookupCompletion complete) {
    queryIPsForDomain(domain, recordType, QVDNSRolePrimary, std::move(complete));
}

void QVDNSManager::queryIPsForPolicyServerDomain(const std::string& domain,
                                                 QVDNSLookupCompletion complete) {
    queryIPsForDomain(domain, QVDNSRecordTypeAny, QVDNSRoleProxyServer, std::move(complete));
}

void QVDNSManager::queryIPsForDomain(const std::string& domain, uint64_t recordType, int64_t role,
                                     QVDNSLookupCompletion complete) {
    if (!complete) return;
    const std::string name = qv_dns_normalized_name(domain);
    if (recordType == 0) recordType = QVDNSRecordTypeAny;
    QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS query qname=%s qtype=%ld", name.c_str(),
                 long(recordType));

    uint64_t action = 0;
    nlohmann::json result;
    const bool ran = _runDNSScriptForDomain(name, &action, &result);
    if (ran && action == 1 && result.is_object()) {
        const int64_t ttl = result.contains("ttl") && result["ttl"].is_number()
                                ? int64_t(result["ttl"].get<double>())
                                : 60;
        auto answer = [&](std::vector<std::string> list, bool single) {
            list = filterByRecordType(std::move(list), recordType);
            if (list.empty()) return false;
            if (single)
                QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS script returned one address qname=%s",
                             name.c_str());
            else
                QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS script returned %lu address(es) qname=%s",
                             static_cast<unsigned long>(list.size()), name.c_str());
            _cacheRecordWithDomain(name, list, ttl, QVDNSFromScript, false);
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "DNS result qname=%s source=script cacheHit=0 count=%lu", name.c_str(),
                         static_cast<unsigned long>(list.size()));
            complete(true, true, std::move(list), nullptr);
            return true;
        };
        auto address = result.find("address");
        if (address != result.end() && address->is_string() &&
            answer({address->get<std::string>()}, true))
            return;
        auto addresses = result.find("addresses");
        if (addresses != result.end() && addresses->is_array() && !addresses->empty()) {
            std::vector<std::string> list;
            for (const auto& item : *addresses)
                if (item.is_string()) list.push_back(item.get<std::string>());
            if (answer(std::move(list), false)) return;
        }
    }

    const double before = qv_dns_now();
    if (auto record = _getRecordOfDomain(name)) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS record lookup qname=%s elapsed=%.3f",
                     name.c_str(), qv_dns_now() - before);
        auto ips = record->returnIPs(recordType, true);
        const std::string source = record->dnsServer.empty() ? "cache" : record->dnsServer;
        if (!ips.empty()) {
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "DNS result qname=%s source=%s cacheHit=1 count=%lu", name.c_str(),
                         source.c_str(), static_cast<unsigned long>(ips.size()));
            complete(true, true, std::move(ips), nullptr);
            return;
        }
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "DNS record found no usable addresses qname=%s source=%s",
                     QVLogManager::boundedString(name, 253).c_str(),
                     QVLogManager::boundedString(source, 96).c_str());
    } else {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS record miss qname=%s elapsed=%.3f", name.c_str(),
                     qv_dns_now() - before);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS record miss qname=%s", name.c_str());
    }

    auto request = std::make_shared<QVLocalDNSRequest>();
    request->reqNum = localRequestNum();
    if (recordType == QVDNSRecordTypeIPv6) {
        request->DNSObjects.push_back(QVDNSObject::initWithDomain(name, true));
    } else {
        request->DNSObjects.push_back(QVDNSObject::initWithDomain(name, false));
        if (recordType == QVDNSRecordTypeAny && IPv6Enabled_)
            request->DNSObjects.push_back(QVDNSObject::initWithDomain(name, true));
    }
    request->domain = name;
    request->recordType = recordType;
    request->role = role;
    for (const auto& m : request->DNSObjects) request->originalRequestDatas.push_back(m->toData());
    request->completeBlock = std::move(complete);
    request->time = qv_dns_now();
    request->networkGeneration = _currentNetworkGeneration();
    auto outcome = std::make_shared<QVDNSScriptOutcome>();
    outcome->ran = ran;
    outcome->action = action;
    outcome->result = std::move(result);
    request->scriptOutcome = std::move(outcome);

    if (!admitAndDispatch(request, QVDNSLocalBlockMark, false))
        QVQueueManager::executeOnQueueAsynchronizedly(
            [complete = request->completeBlock] { complete(false, false, {}, nullptr); });
}

bool QVDNSManager::admitAndDispatch(const std::shared_ptr<QVLocalDNSRequest>& request,
                                    const char* mark, bool withCache) {
    const std::string key = localRequestKey(mark, request->reqNum);
    bool pending = false;
    _syncOnLocalBlockQueue([&] {
        pending = _isNetworkGenerationAdmitted(request->networkGeneration) &&
                  _storeLocalDNSRequest(request, key);
    });
    if (!pending) return false;
    // Dispatched after the caller has returned; a request completed, moved
    // or cut off by a reset meanwhile is left alone.
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    localBlockQueue_->async([weak, request, key, mark, withCache] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->localDNSBlocks_.find(key);
        if (it == self->localDNSBlocks_.end() || it->second != request ||
            !self->_isNetworkGenerationAdmitted(request->networkGeneration))
            return;
        for (const auto& message : request->DNSObjects)
            self->_queryDNSRequest(message, mark, request->reqNum, withCache, false);
    });
    return true;
}

// ---- Raw packets ------------------------------------------------------------------------------

void QVDNSManager::_completeRawRequest(const std::shared_ptr<QVLocalDNSRequest>& request,
                                       bool failure) {
    if (!failure || !request->dataBlock || request->originalRequestDatas.empty()) return;
    QVQueueManager::executeOnQueueAsynchronizedly(
        [block = request->dataBlock,
         reply = qv_dns_failure_reply(request->originalRequestDatas[0])] { block(reply); });
}

void QVDNSManager::queryDNSRequestData(std::span<const uint8_t> data, const std::string& host,
                                       int64_t port, QVDNSDataCompletion complete) {
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Receive DNS request from %s:%ld", host.c_str(),
                 long(port));
    auto answerNow = [&](QVDNSBytes reply) {
        if (complete)
            QVQueueManager::executeOnQueueAsynchronizedly(
                [complete, reply = std::move(reply)] { complete(reply); });
    };
    if (data.size() > std::min<uint64_t>(maxLocalPendingBytes, 65535))
        return answerNow(qv_dns_overload_reply(data));
    auto message = QVDNSObject::initWithData(data);
    if (!message || message->type != 0 || message->qdCount != 1 || message->questions.size() != 1 ||
        message->questions[0].qname.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Received invalid local DNS request packet from %s:%ld", host.c_str(),
                     long(port));
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Invalid local DNS request packet from %s:%ld",
                     host.c_str(), long(port));
        QVLOG_SOURCE(*this, QVLogLevelTuning, "Bad local DNS REQ: %s", hexDump(data).c_str());
        return answerNow(qv_dns_format_error_reply(data));
    }
    auto request = std::make_shared<QVLocalDNSRequest>();
    request->reqNum = localRequestNum();
    request->domain = host + ":" + std::to_string(port);
    request->DNSObjects.push_back(message);
    request->originalRequestDatas.emplace_back(data.begin(), data.end());
    request->dataBlock = std::move(complete);
    request->time = qv_dns_now();
    request->networkGeneration = _currentNetworkGeneration();
    if (!admitAndDispatch(request, QVDNSLocalDataBlockMark, true))
        _completeRawRequest(request, true);
}

void QVDNSManager::_queryDNSRequestData(std::span<const uint8_t> data, const std::string& host,
                                        int64_t port, bool withCache) {
    auto message = QVDNSObject::initWithData(data);
    if (!message) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Received invalid DNS request packet from %s:%ld",
                     host.c_str(), long(port));
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Invalid DNS request packet from %s:%ld", host.c_str(),
                     long(port));
        QVLOG_SOURCE(*this, QVLogLevelTuning, "Bad DNS REQ: %s", hexDump(data).c_str());
        // Refused at once, as a raw packet is: its client would otherwise
        // wait for a time-out of its own (a name the parser refuses, such as
        // one with a dot inside a label, is among these). A reply is never
        // answered, so two servers cannot keep each other busy.
        if (data.size() >= 12 && !(data[2] & 0x80))
            _sendData(qv_dns_format_error_reply(data), host, port, 0, 0);
        return;
    }
    _queryDNSRequest(message, host, port, withCache, false);
}

// ---- The dispatch of one question -------------------------------------------------------------

void QVDNSManager::_queryDNSRequest(const std::shared_ptr<QVDNSObject>& M, const std::string& H,
                                    int64_t P, bool U, bool R, int64_t F,
                                    std::shared_ptr<const QVDNSScriptOutcome> O) {
    if (!M) return;
    // The pending lookup of an engine requester is read where it lives.
    if (isMark(H) && !_isOnLocalBlockQueue()) {
        std::weak_ptr<QVDNSManager> weak = weak_from_this();
        localBlockQueue_->async([weak, M, H, P, U, R, F, O] {
            if (auto self = weak.lock()) self->_queryDNSRequest(M, H, P, U, R, F, O);
        });
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Receive DNS request from %s:%ld", H.c_str(), long(P));
    if (QVLogManager::sharedInstance().checkLogSection(logSection(), QVLogLevelTuning))
        QVLOG_SOURCE(*this, QVLogLevelTuning, "[REV-REQ] %s", hexDump(M->toData()).c_str());
    if (M->type != 0 || M->qdCount != 1 || M->questions.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Ignoring invalid DNS query from %s:%ld", H.c_str(),
                     long(P));
        return;
    }
    // Decisions take the name in lower case; replies echo it as asked.
    const QVDNSQuestion& asked = M->questions.front();
    QVDNSQuestion Q = asked;
    Q.qname = qv_dns_normalized_name(Q.qname);
    const bool internal = H == QVDNSLocalBlockMark;

    // Suppressed question types.
    if (!IPv6Enabled_ && Q.qtype == QVDNSTypeAAAA && !internal)
        return _sendNoIPv6RecordDNSResponseToHost(H, P, asked, M->id_);
    if (!allowDNSSVCB_ && !internal && (Q.qtype == QVDNSTypeSVCB || Q.qtype == QVDNSTypeHTTPS)) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "SVCB/HTTPS query for %s answered empty (allow-dns-svcb=false)",
                     Q.qname.c_str());
        return _sendNoIPv6RecordDNSResponseToHost(H, P, asked, M->id_);
    }
    if (Q.qname.rfind("https://", 0) == 0 || Q.qname.rfind("http://", 0) == 0) return;

    // Fake addresses.
    if (fakeIPForDNSRequest_ && !internal && H != QVDNSNoReturnMark) {
        const bool needsReal = QVEngineState::shared().outboundMode() != 2 &&
                               QVRuleManager::sharedInstance().domainNeedResolve(Q.qname);
        bool alwaysReal = false;
        for (const auto& expression : *alwaysRealIPs_.load())
            if (QVUtils::stringMatchExpression(Q.qname, expression.get())) alwaysReal = true;
        if (!alwaysReal && !needsReal) {
            if (auto fake =
                    QVFakeDNSManager::sharedInstance().fakeDNSRecordForDNSRequest(M->toData()))
                return _sendData(*fake, H, P, 0, 0);
        }
    }

    // The cache.
    if (U && !noCache_ && H != QVDNSNoReturnMark && !internal &&
        (Q.qtype == QVDNSTypeA || Q.qtype == QVDNSTypeAAAA)) {
        if (auto record = _getRecordOfDomain(Q.qname)) {
            auto ips = record->returnIPs(
                Q.qtype == QVDNSTypeA ? QVDNSRecordTypeIPv4 : QVDNSRecordTypeIPv6, false);
            if (!ips.empty()) {
                QVLOG_SOURCE(*this, QVLogLevelTrace, "Local DNS record found qname=%s qtype=%ld",
                             Q.qname.c_str(), long(Q.qtype));
                return _sendLocalDNSResponseToHost(H, P, asked, ips, M->id_, QVDNSFromLocalRecord);
            }
            if (record->nxdomain && record->nxdomainExpire > qv_dns_now()) {
                QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS negative cache hit qname=%s qtype=%ld",
                             Q.qname.c_str(), long(Q.qtype));
                return _sendNXDOMAINResponseToHost(H, P, asked, M->id_, record->soaRData);
            }
        }
    }

    // The requester's pending lookup, its network generation and role.
    uint64_t generation = _currentNetworkGeneration();
    std::shared_ptr<QVLocalDNSRequest> localRequest;
    int64_t baseRole = QVDNSRolePrimary;
    if (isMark(H)) {
        localRequest = findLocalRequest(H + ":" + std::to_string(P), nullptr);
        if (!localRequest) return;
        generation = localRequest->networkGeneration;
        if (internal) baseRole = localRequest->role;
    }
    const auto base = upstreamConfiguration();
    if (!internal && base && base->directPool && _domainIsDirectBound(Q.qname))
        baseRole = QVDNSRoleDirect;
    int64_t role = baseRole;
    if (F >= 0) {
        role = F;
    } else if (R && localRequest) {
        if (localRequest->tryCount > 0 && _roleHasDedicatedPool(baseRole)) {
            QVLOG_SOURCE(*this, QVLogLevelInfo,
                         "DNS qname=%s: %s pool did not answer, retrying on the primary pool",
                         QVLogManager::boundedString(Q.qname, 253).c_str(),
                         baseRole == QVDNSRoleDirect ? "direct" : "proxy-server");
            role = QVDNSRolePrimary;
        } else if (localRequest->tryCount > 0 && baseRole == QVDNSRolePrimary) {
            if (base && base->fallbackPool) {
                QVLOG_SOURCE(*this, QVLogLevelInfo,
                             "DNS qname=%s: primary pool did not answer, retrying on the fallback "
                             "pool",
                             QVLogManager::boundedString(Q.qname, 253).c_str());
                role = QVDNSRoleFallback;
            }
        }
    }

    // The message sent upstream carries the upstream ID; a message that a
    // pending lookup keeps is not changed under it.
    auto message = isMark(H) ? std::make_shared<QVDNSObject>(*M) : M;
    auto redirect = QVLocalRedirect::redirectWithHost(H, P, asked, M->id_);
    redirect->originalRequestData = M->toData();
    redirect->networkGeneration = generation;
    redirect->role = role;
    redirect->poolFallbackIssued = F >= 0;

    // A DNS script.
    auto outcome = _scriptOutcomeForQuestion(Q, localRequest, O);
    redirect->scriptOutcome = outcome;
    if (outcome) {
        std::optional<std::vector<std::string>> servers;
        auto ips = _scriptAnswerForQuestion(Q, outcome, &servers);
        if (!ips.empty())
            return _sendLocalDNSResponseToHost(H, P, asked, ips, M->id_, QVDNSFromScript);
        if (servers) {
            std::weak_ptr<QVDNSManager> weak = weak_from_this();
            redirectQueue_->async([weak, redirect, message, Q = asked, H, P, servers = *servers] {
                auto self = weak.lock();
                if (!self) return;
                redirect->scriptRouted = true;
                if (!self->_activateRedirect(redirect, message)) return;
                bool sent = false;
                for (const auto& server : servers)
                    sent = self->_queryHostServerEntry(server, H, P, Q, message) || sent;
                if (!sent) {
                    QVLOG_SOURCE(
                        *self, QVLogLevelWarning,
                        "The dns script chose %lu DNS server(s) for %s, none of them usable",
                        static_cast<unsigned long>(servers.size()),
                        QVLogManager::boundedString(Q.qname, 253).c_str());
                    self->_settleFailureForRedirect(redirect, "", "");
                }
            });
            return;
        }
    }

    // Host lines.
    bool matched = false;
    if (auto snapshot = rules()) {
        snapshot->forEachCandidate(Q.qname, [&](const std::shared_ptr<QVHost>& line) {
            if (line->type == QVHostTypeScript ||
                !line->canHandleQuestion(Q.qname, uint64_t(Q.qtype)))
                return true;
            matched = true;
            std::weak_ptr<QVDNSManager> weak = weak_from_this();
            redirectQueue_->async([weak, line, Q = asked, message, H, P, redirect] {
                if (auto self = weak.lock()) self->routeHostLine(*line, Q, message, H, P, redirect);
            });
            return true;
        });
    }
    if (matched) return;
    if (auto line = _mappingOfOtherFamilyForQuestion(Q.qname, Q.qtype))
        return _sendLocalDNSResponseToHost(H, P, asked, *line, M->id_);

    // A pool.
    const bool v4 = QVSystemNetwork::IPv4Available();
    const bool v6 = IPv6Enabled_ && QVSystemNetwork::IPv6Available();
    const auto pool = _poolForRole(role);
    if (role != QVDNSRolePrimary)
        QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS qname=%s uses the %s pool", Q.qname.c_str(),
                     role == QVDNSRoleDirect        ? "direct"
                     : role == QVDNSRoleProxyServer ? "proxy-server"
                                                    : "fallback");
    const bool addressQuestion = Q.qtype == QVDNSTypeA || Q.qtype == QVDNSTypeAAAA;
    const uint64_t limit = qv_dns_upstream_attempt_limit(pool, v4, v6, !R, addressQuestion);
    const bool noPlain = (!v4 || pool->dnsServers.empty()) && (!v6 || pool->dns6Servers.empty());
    const bool systemOnly = QVUtils::stringLike(Q.qname, "*.local") || Q.qname == "localhost" ||
                            (noPlain && pool->tcpServices.empty() && pool->doHServices.empty() &&
                             pool->doTServices.empty() && pool->doQServices.empty() &&
                             pool->doH3Services.empty() && pool->proxiedDNSServers.empty());
    std::function<void()> route;
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    if (systemOnly && R) {
        QVLOG_SOURCE(*this, QVLogLevelInfo,
                     "Could not retry DNS qname=%s qtype=%ld: syslib-only upstream",
                     QVLogManager::boundedString(Q.qname, 253).c_str(), long(Q.qtype));
        return;
    }
    if (systemOnly && addressQuestion) {
        route = [weak, redirect, message, Q = asked, H, P] {
            auto self = weak.lock();
            if (!self) return;
            redirect->upstreamAttemptLimit = 1;
            if (!self->_activateRedirect(redirect, message)) return;
            if (!self->_querySystemDNSWithHost(H, P, Q, message))
                self->_settleFailureForRedirect(redirect, "", "");
        };
    } else {
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "Send DNS request qname=%s qtype=%ld",
                     QVLogManager::boundedString(Q.qname, 253).c_str(), long(Q.qtype));
        route = [weak, redirect, message, Q = asked, pool, v4, v6, R, limit] {
            if (auto self = weak.lock()) self->fanOut(redirect, Q, message, pool, v4, v6, R, limit);
        };
    }
    if (localRequest) ++localRequest->requestCount;
    redirectQueue_->async(std::move(route));
}

void QVDNSManager::fanOut(const std::shared_ptr<QVLocalRedirect>& redirect, const QVDNSQuestion& Q,
                          const std::shared_ptr<QVDNSObject>& M,
                          const QVDNSUpstreamConfigurationSnapshot::Ptr& pool, bool v4, bool v6,
                          bool isRetry, uint64_t limit) {
    redirect->upstreamAttemptLimit = limit;
    if (!_activateRedirect(redirect, M)) return;
    auto allowed = [&](const std::string& entry) {
        return qv_dns_entry_allows_qtype(entry, Q.qtype);
    };
    auto plain = [&](const std::vector<std::string>& list) {
        for (const auto& entry : list) {
            std::string address;
            int64_t port = 53;
            if (allowed(entry) && qv_dns_parse_host_port(entry, &address, &port))
                _queryDNSWithUDPServerHost(address, port, Q, M);
        }
    };
    if (v4) plain(pool->dnsServers);
    if (v6) plain(pool->dns6Servers);
    for (const auto& entry : pool->proxiedDNSServers)
        if (allowed(entry)) _queryProxiedPlainServerEntry(entry, Q, M);
    for (const auto& entry : pool->tcpServices)
        if (allowed(entry)) _queryDNSWithTCPService(entry, Q, M);
    for (const auto& entry : pool->doTServices)
        if (allowed(entry)) _queryDNSWithTLSService(entry, 853, Q, M);
    for (const auto& entry : pool->doQServices)
        if (allowed(entry)) _queryDNSWithQUICService(entry, 853, Q, M);
    if (!isRetry) {
        if (pool->useSysLib) {
            const double left = syslibBackoffUntil_ - qv_dns_now();
            if (left > 0)
                QVLOG_SOURCE(
                    *this, QVLogLevelInfo, "[SYS]Skip syslib for %s(%ld) in backoff (%.1fs left)",
                    QVLogManager::boundedString(Q.qname, 253).c_str(), long(Q.qtype), left);
            else
                _querySystemDNSWithHost(redirect->host, redirect->port, Q, M);
        }
        for (const auto& entry : pool->doHServices)
            if (allowed(entry)) _queryDoHWithService(entry, redirect->host, redirect->port, Q, M);
        for (const auto& entry : pool->doH3Services)
            if (allowed(entry)) _queryDoH3WithService(entry, redirect->host, redirect->port, Q, M);
    }
    if (redirect->servers.empty()) _settleFailureForRedirect(redirect, "", "");
}

void QVDNSManager::routeHostLine(const QVHost& X, const QVDNSQuestion& Q,
                                 const std::shared_ptr<QVDNSObject>& M, const std::string& H,
                                 int64_t P, const std::shared_ptr<QVLocalRedirect>& redirect) {
    const bool upstream =
        !X.serverEntries.empty() || (X.type >= QVHostTypeServer && X.type <= QVHostTypeDoH3);
    if (upstream && !_activateRedirect(redirect, M)) return;
    if (!X.serverEntries.empty()) {
        for (const auto& entry : X.serverEntries) _queryHostServerEntry(entry, H, P, Q, M);
    } else {
        switch (X.type) {
            case QVHostTypeServer:
                if (X.DNSHost.empty()) break;
                if (X.DNSHost == "system") {
                    for (const auto& address : systemDNS()) {
                        const bool isV6 = QVNetworkUtils::isIPv6(address);
                        if ((isV6 && Q.qtype == QVDNSTypeAAAA) ||
                            (!isV6 && address != "198.18.0.2"))
                            _queryDNSWithUDPServerHost(address, 53, Q, M);
                    }
                } else if (X.DNSHost == "syslib") {
                    _querySystemDNSWithHost(H, P, Q, M);
                } else {
                    _queryDNSWithUDPServerHost(X.DNSHost, 53, Q, M);
                }
                break;
            case QVHostTypeDoH:
                _queryDoHWithService(X.DoHService, H, P, Q, M);
                break;
            case QVHostTypeDoT:
                _queryDNSWithTLSService(X.DoTService, 853, Q, M);
                break;
            case QVHostTypeDoQ:
                _queryDNSWithQUICService(X.DoQService, 853, Q, M);
                break;
            case QVHostTypeDoH3:
                _queryDoH3WithService(X.DoH3Service, H, P, Q, M);
                break;
            default:
                return _sendLocalDNSResponseToHost(H, P, Q, X, redirect->id_);
        }
    }
    if (upstream && _isRedirectActive(redirect) && redirect->servers.empty())
        _settleFailureForRedirect(redirect, "", "");
}
