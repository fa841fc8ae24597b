// Questions in flight upstream: each gets a random upstream request ID and a
// share of the pending budget, counts one attempt per upstream, keeps a
// time-out entry per attempt (with the question exactly as it went out),
// takes the first usable reply (an answer or NXDOMAIN) that echoes ID and
// question from the attempt's source (ignoring any other), keeps the best
// non-final one meanwhile, and when every attempt failed hands over to the
// next pool or answers SERVFAIL. Everything here runs on the redirect queue,
// except the network generation (its own lock) and the first checks of an
// upstream reply (the delivering queue).

#include <algorithm>
#include <nlohmann/json.hpp>

#include "QVDNSClock.h"
#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVLineText.h"

namespace {

constexpr double kRetiredIDLifetime = 10.0;

std::string timeoutKeyFor(int64_t requestID, const std::string& label) {
    return std::to_string(requestID) + "\t" + label;
}

// The wire length of the uncompressed name at offset 12, or 0.
size_t plainNameLength(std::span<const uint8_t> message) {
    size_t at = 12;
    while (at < message.size()) {
        const uint8_t length = message[at];
        if (length == 0) return at + 1 - 12;
        if (length > 63) return 0;
        at += 1 + length;
    }
    return 0;
}

// A reply to a question we sent in our own letter case (a rebuilt message
// with a client subnet) goes back with the requester's spelling.
void restoreAskedSpelling(QVDNSBytes& reply, std::span<const uint8_t> request) {
    const size_t length = plainNameLength(request);
    if (length == 0 || plainNameLength(reply) != length) return;
    for (size_t i = 12; i < 12 + length; ++i)
        if (std::tolower(reply[i]) != std::tolower(request[i])) return;
    std::copy(request.begin() + 12, request.begin() + 12 + long(length), reply.begin() + 12);
}

const char* roleWord(int64_t role) {
    switch (role) {
        case QVDNSRoleDirect:
            return "direct";
        case QVDNSRoleProxyServer:
            return "proxy-server";
        case QVDNSRoleFallback:
            return "fallback";
        default:
            return "primary";
    }
}

}  // namespace

// ---- Network generation -----------------------------------------------------------------------

uint64_t QVDNSManager::_currentNetworkGeneration() const {
    std::lock_guard lock(generationLock_);
    return networkGeneration_;
}

bool QVDNSManager::_isNetworkGenerationAdmitted(uint64_t generation) const {
    std::lock_guard lock(generationLock_);
    return resetDepth_ == 0 && generation == networkGeneration_;
}

void QVDNSManager::_beginDNSStateReset() {
    std::lock_guard lock(generationLock_);
    ++resetDepth_;
    ++networkGeneration_;
}

void QVDNSManager::_endDNSStateReset() {
    std::lock_guard lock(generationLock_);
    ++networkGeneration_;
    if (resetDepth_ > 0) --resetDepth_;
}

// ---- Redirect life ----------------------------------------------------------------------------

int64_t QVDNSManager::_allocateUpstreamRequestID() {
    const double now = qv_dns_now();
    auto isFree = [&](int64_t candidate) {
        if (redirects_.count(candidate)) return false;
        auto retired = retiredRequestIDs_.find(candidate);
        if (retired == retiredRequestIDs_.end()) return true;
        // A retirement "in the future" is from before the engine clock
        // restarted with a new run: long over.
        const double age = now - retired->second;
        if (age >= 0 && age < kRetiredIDLifetime) return false;
        retiredRequestIDs_.erase(retired);
        return true;
    };
    // IDs 1 to 65535 drawn from the kernel's generator: an ID that cannot be
    // foretold is half of what an off-path forger has to guess.
    auto draw = [] {
        uint8_t bytes[2];
        do {
            qv_dns_random_bytes(bytes, 2);
        } while (bytes[0] == 0 && bytes[1] == 0);
        return int64_t(bytes[0]) << 8 | bytes[1];
    };
    for (int tries = 0; tries < 64; ++tries)
        if (const int64_t candidate = draw(); isFree(candidate)) return candidate;
    // Nearly every ID is busy: walk on from a random one.
    const int64_t start = draw();
    for (int64_t step = 0; step < 65535; ++step) {
        const int64_t candidate = (start - 1 + step) % 65535 + 1;
        if (isFree(candidate)) return candidate;
    }
    return -1;
}

void QVDNSManager::answerRequesterWithFailure(const std::shared_ptr<QVLocalRedirect>& redirect) {
    _sendData(qv_dns_failure_reply(redirect->originalRequestData), redirect->host, redirect->port,
              QVDNSFromLocalTimeout, -2, 0, 0);
}

bool QVDNSManager::_activateRedirect(const std::shared_ptr<QVLocalRedirect>& redirect,
                                     const std::shared_ptr<QVDNSObject>& message) {
    if (!redirect || !message) return false;
    if (redirect->activated) return _isRedirectActive(redirect);
    redirect->activated = true;
    const uint64_t L = redirect->originalRequestData.size();
    if (!_isNetworkGenerationAdmitted(redirect->networkGeneration)) {
        answerRequesterWithFailure(redirect);
        return false;
    }
    if (pendingRedirectCount_ >= maxPendingRedirects || L > maxPendingRedirectBytes ||
        pendingRedirectBytes_ + L > maxPendingRedirectBytes) {
        // A flood would write one line per refused question: one a second.
        if (QVLogManager::shouldLogWarningForKey("dns.redirect-budget", 1.0))
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Rejecting DNS redirect because pending budget is full (count=%lu/%lu "
                         "bytes=%lu/%lu requestBytes=%lu qname=%s)",
                         static_cast<unsigned long>(pendingRedirectCount_),
                         static_cast<unsigned long>(maxPendingRedirects),
                         static_cast<unsigned long>(pendingRedirectBytes_),
                         static_cast<unsigned long>(maxPendingRedirectBytes),
                         static_cast<unsigned long>(L),
                         QVLogManager::boundedString(redirect->question.qname, 253).c_str());
        answerRequesterWithFailure(redirect);
        return false;
    }
    const int64_t id = _allocateUpstreamRequestID();
    if (id < 0) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "DNS request ID space exhausted for %s(%ld)",
                     redirect->question.qname.c_str(), long(redirect->question.qtype));
        answerRequesterWithFailure(redirect);
        return false;
    }
    redirect->upstreamID = id;
    redirect->generation = nextRedirectGeneration_++;
    redirect->admissionBytes = L;
    redirect->admissionClaimed = true;
    ++pendingRedirectCount_;
    pendingRedirectBytes_ += L;
    message->setId_num(id);
    redirects_[id] = redirect;
    return true;
}

bool QVDNSManager::_isRedirectActive(const std::shared_ptr<QVLocalRedirect>& redirect) const {
    if (!redirect || redirect->upstreamID < 0) return false;
    auto it = redirects_.find(redirect->upstreamID);
    return it != redirects_.end() && it->second == redirect;
}

std::shared_ptr<QVLocalRedirect> QVDNSManager::_redirectForUpstreamID(int64_t upstreamID) const {
    auto it = redirects_.find(upstreamID);
    return it == redirects_.end() ? nullptr : it->second;
}

void QVDNSManager::_retireRedirect(const std::shared_ptr<QVLocalRedirect>& redirect) {
    if (!_isRedirectActive(redirect)) return;
    redirects_.erase(redirect->upstreamID);
    retiredRequestIDs_[redirect->upstreamID] = qv_dns_now();
    for (const auto& key : redirect->timeoutKeys) {
        auto it = requestsTimeout_.find(key);
        if (it != requestsTimeout_.end() && it->second->redirect == redirect)
            requestsTimeout_.erase(it);
    }
    redirect->timeoutKeys.clear();
    _releaseAllUpstreamAttemptsForRedirect(redirect);
    _releaseAdmissionForRedirect(redirect);
    redirect->bestNonTerminalResponseData.reset();
    redirect->bestNonTerminalResponseSource.clear();
    redirect->bestNonTerminalResponseRank = 0;
}

// ---- Attempts ---------------------------------------------------------------------------------

bool QVDNSManager::_claimUpstreamAttemptForSource(
    const std::string& source, const std::shared_ptr<QVLocalRedirect>& redirect) {
    if (source.empty() || !_isRedirectActive(redirect)) return false;
    if (redirect->servers.count(source)) return false;
    const uint64_t limit = std::min(redirect->upstreamAttemptLimit, maxUpstreamAttemptsPerRedirect);
    if (redirect->servers.size() >= limit ||
        pendingUpstreamAttemptCount_ >= maxPendingUpstreamAttempts) {
        if (QVLogManager::shouldLogWarningForKey("dns.attempt-budget", 1.0))
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Skipping DNS upstream %s because the attempt budget is full "
                         "(redirect=%lu/%lu global=%lu/%lu)",
                         source.c_str(), static_cast<unsigned long>(redirect->servers.size()),
                         static_cast<unsigned long>(limit),
                         static_cast<unsigned long>(pendingUpstreamAttemptCount_),
                         static_cast<unsigned long>(maxPendingUpstreamAttempts));
        return false;
    }
    redirect->servers.insert(source);
    ++pendingUpstreamAttemptCount_;
    return true;
}

bool QVDNSManager::_releaseUpstreamAttemptForSource(
    const std::string& source, const std::shared_ptr<QVLocalRedirect>& redirect) {
    if (!redirect || !redirect->servers.erase(source)) return false;
    if (pendingUpstreamAttemptCount_ == 0)
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "DNS upstream-attempt accounting underflow while releasing %s",
                     source.c_str());
    else
        --pendingUpstreamAttemptCount_;
    return true;
}

void QVDNSManager::_releaseAllUpstreamAttemptsForRedirect(
    const std::shared_ptr<QVLocalRedirect>& redirect) {
    const uint64_t count = redirect->servers.size();
    if (count > pendingUpstreamAttemptCount_) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "DNS upstream-attempt accounting underflow while retiring redirect (%lu > "
                     "%lu)",
                     static_cast<unsigned long>(count),
                     static_cast<unsigned long>(pendingUpstreamAttemptCount_));
        pendingUpstreamAttemptCount_ = 0;
    } else {
        pendingUpstreamAttemptCount_ -= count;
    }
    redirect->servers.clear();
}

void QVDNSManager::_trackTimeoutKey(const std::string& key, const std::string& source,
                                    int64_t transport, const std::string& host, int64_t port,
                                    const std::string& peerName,
                                    const std::shared_ptr<QVLocalRedirect>& redirect,
                                    std::span<const uint8_t> sentMessage) {
    if (key.empty() || source.empty() || !_isRedirectActive(redirect)) return;
    auto entry = std::make_shared<QVDNSTimeoutEntry>();
    entry->startTime = qv_dns_now();
    entry->redirect = redirect;
    entry->source = source;
    entry->transport = transport;
    entry->host = host;
    entry->peerName = peerName;
    entry->port = port;
    entry->requestID = redirect->upstreamID;
    const auto question = qv_dns_question_wire(sentMessage);
    entry->sentQuestion.assign(question.begin(), question.end());
    requestsTimeout_[key] = std::move(entry);
    redirect->timeoutKeys.insert(key);
}

void QVDNSManager::_removeTimeoutKey(const std::string& key,
                                     const std::shared_ptr<QVLocalRedirect>& redirect) {
    auto it = requestsTimeout_.find(key);
    if (it == requestsTimeout_.end() || it->second->redirect != redirect) return;
    requestsTimeout_.erase(it);
    redirect->timeoutKeys.erase(key);
}

void QVDNSManager::_settleOutstandingAttemptsForTransport(int64_t transport) {
    auto entries = requestsTimeout_;
    for (const auto& [key, entry] : entries) {
        if (entry->transport != transport || !entry->redirect) continue;
        _settleFailureForRedirect(entry->redirect, entry->source,
                                  timeoutKeyFor(entry->requestID, entry->source));
    }
}

void QVDNSManager::_releaseAdmissionForRedirect(const std::shared_ptr<QVLocalRedirect>& redirect) {
    if (!redirect->admissionClaimed) return;
    if (pendingRedirectCount_ == 0 || pendingRedirectBytes_ < redirect->admissionBytes)
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "DNS redirect admission accounting underflow (count=%lu bytes=%lu "
                     "releaseBytes=%lu)",
                     static_cast<unsigned long>(pendingRedirectCount_),
                     static_cast<unsigned long>(pendingRedirectBytes_),
                     static_cast<unsigned long>(redirect->admissionBytes));
    pendingRedirectCount_ = pendingRedirectCount_ > 0 ? pendingRedirectCount_ - 1 : 0;
    pendingRedirectBytes_ = pendingRedirectBytes_ > redirect->admissionBytes
                                ? pendingRedirectBytes_ - redirect->admissionBytes
                                : 0;
    redirect->admissionBytes = 0;
    redirect->bestResponseAdmissionBytes = 0;
    redirect->admissionClaimed = false;
}

bool QVDNSManager::_replaceBestResponseData(std::span<const uint8_t> data,
                                            const std::string& source, int64_t rank,
                                            const std::shared_ptr<QVLocalRedirect>& redirect) {
    if (!_isRedirectActive(redirect) || !redirect->admissionClaimed || data.empty() ||
        data.size() > 65535)
        return false;
    const uint64_t B = redirect->bestResponseAdmissionBytes;
    if (redirect->admissionBytes < B || pendingRedirectBytes_ < B) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "DNS retained-response admission accounting underflow");
        return false;
    }
    const uint64_t N = data.size();
    if (N > maxPendingRedirectBytes || pendingRedirectBytes_ - B + N > maxPendingRedirectBytes) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Dropping retained DNS response because redirect byte budget is full "
                     "(bytes=%lu/%lu responseBytes=%lu)",
                     static_cast<unsigned long>(pendingRedirectBytes_),
                     static_cast<unsigned long>(maxPendingRedirectBytes),
                     static_cast<unsigned long>(N));
        return false;
    }
    pendingRedirectBytes_ = pendingRedirectBytes_ - B + N;
    redirect->admissionBytes = redirect->admissionBytes - B + N;
    redirect->bestResponseAdmissionBytes = N;
    redirect->bestNonTerminalResponseData =
        std::make_shared<const QVDNSBytes>(data.begin(), data.end());
    redirect->bestNonTerminalResponseSource = source;
    redirect->bestNonTerminalResponseRank = rank;
    return true;
}

// ---- Outcome ----------------------------------------------------------------------------------

void QVDNSManager::_processUpstreamResponseData(std::span<const uint8_t> data,
                                                const std::string& source,
                                                const std::string& timeoutKey) {
    if (data.empty() || data.size() >= 65536) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Ignoring oversized DNS response from %s (%lu bytes)", source.c_str(),
                     static_cast<unsigned long>(data.size()));
        return;
    }
    auto response = QVDNSObject::initWithData(data);
    if (!response || response->type != 1 || response->questions.size() != 1 ||
        response->qdCount != 1) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Ignoring malformed DNS response from %s",
                     source.c_str());
        return;
    }
    if (int64_t(response->answers.size()) != response->anCount) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "DNS record parser count mismatch from %s",
                     source.c_str());
        return;
    }
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    redirectQueue_->async([weak, response, source, timeoutKey] {
        auto self = weak.lock();
        if (!self) return;
        const int64_t id = response->id_num();
        // Whatever fails below may be a forgery racing the real answer: the
        // attempt goes on waiting for it, and a flood of forgeries writes a
        // line a second at most.
        auto ignore = [&](const char* why) {
            const uint64_t count = ++self->ignoredUpstreamReplies_;
            if (QVLogManager::shouldLogWarningForKey("dns.unmatched-reply", 1.0))
                QVLOG_SOURCE(*self, QVLogLevelVerbose,
                             "Ignoring DNS response from %s (txid=%ld): %s (%lu ignored so far)",
                             source.c_str(), long(id), why, static_cast<unsigned long>(count));
        };
        auto redirect = self->_redirectForUpstreamID(id);
        if (!redirect || !redirect->servers.count(source))
            return ignore("no question in flight to that source has that ID");
        auto entry = self->requestsTimeout_.find(timeoutKey);
        if (entry == self->requestsTimeout_.end() || entry->second->redirect != redirect)
            return ignore("expired");
        const auto& sent = entry->second->sentQuestion;
        const auto& q = response->questions.front();
        const bool sameQuestion =
            sent.empty()
                // An answer the engine made itself, to the question as asked.
                ? q.qtype == redirect->question.qtype && q.qclass == redirect->question.qclass &&
                      qv::detail::equalsIgnoreCase(q.qname, redirect->question.qname)
                : std::ranges::equal(qv_dns_question_wire(*response->oriData), sent);
        if (!sameQuestion) return ignore("question differs from the one sent");
        self->_removeTimeoutKey(timeoutKey, redirect);
        self->_releaseUpstreamAttemptForSource(source, redirect);
        const QVDNSBytes& bytes = *response->oriData;
        if (!response->answers.empty() || response->rcode == 3) {
            self->_retireRedirect(redirect);
            self->_deliverUpstreamResponseData(bytes, redirect, source);
            return;
        }
        const int64_t rank = response->rcode == 0 ? 2 : 1;
        if (!redirect->bestNonTerminalResponseData || redirect->bestNonTerminalResponseRank < rank)
            self->_replaceBestResponseData(bytes, source, rank, redirect);
        if (!redirect->servers.empty()) {
            QVLOG_SOURCE(*self, QVLogLevelVerbose,
                         "DNS response from %s had no answer; waiting for %lu other upstreams",
                         source.c_str(), static_cast<unsigned long>(redirect->servers.size()));
            return;
        }
        if (auto best = redirect->bestNonTerminalResponseData) {
            const std::string label = redirect->bestNonTerminalResponseSource;
            self->_retireRedirect(redirect);
            self->_deliverUpstreamResponseData(*best, redirect, label);
            return;
        }
        self->_settleFailureForRedirect(redirect, "", "");
    });
}

void QVDNSManager::_settleFailureForRedirect(const std::shared_ptr<QVLocalRedirect>& redirect,
                                             const std::string& source,
                                             const std::string& timeoutKey) {
    if (!_isRedirectActive(redirect)) return;
    if (!timeoutKey.empty()) _removeTimeoutKey(timeoutKey, redirect);
    if (!source.empty() && !_releaseUpstreamAttemptForSource(source, redirect)) return;
    if (!redirect->servers.empty()) return;
    if (auto best = redirect->bestNonTerminalResponseData) {
        const std::string label = redirect->bestNonTerminalResponseSource;
        _retireRedirect(redirect);
        _deliverUpstreamResponseData(*best, redirect, label);
        return;
    }
    auto failWithServFail = [&] {
        _retireRedirect(redirect);
        answerRequesterWithFailure(redirect);
    };
    if (redirect->poolFallbackIssued || redirect->scriptRouted) return failWithServFail();
    int64_t nextRole = -1;
    if ((redirect->role == QVDNSRoleDirect || redirect->role == QVDNSRoleProxyServer) &&
        _roleHasDedicatedPool(redirect->role)) {
        nextRole = QVDNSRolePrimary;
    } else if (redirect->role == QVDNSRolePrimary) {
        auto base = upstreamConfiguration();
        if (base && base->fallbackPool) nextRole = QVDNSRoleFallback;
    }
    if (nextRole < 0) return failWithServFail();
    auto message = QVDNSObject::initWithData(redirect->originalRequestData);
    if (!message) return failWithServFail();
    QVLOG_SOURCE(*this, QVLogLevelInfo,
                 "DNS qname=%s qtype=%ld: %s pool failed, retrying on the %s pool",
                 QVLogManager::boundedString(redirect->question.qname, 253).c_str(),
                 long(redirect->question.qtype), roleWord(redirect->role), roleWord(nextRole));
    _retireRedirect(redirect);
    if (redirect->host == QVDNSLocalBlockMark || redirect->host == QVDNSLocalDataBlockMark) {
        std::weak_ptr<QVDNSManager> weak = weak_from_this();
        const std::string key = redirect->host + ":" + std::to_string(redirect->port);
        localBlockQueue_->async([weak, key] {
            auto self = weak.lock();
            if (!self) return;
            auto request = self->findLocalRequest(key, nullptr);
            if (request && request->requestCount > 0) --request->requestCount;
        });
    }
    _queryDNSRequest(message, redirect->host, redirect->port, false, false, nextRole,
                     redirect->scriptOutcome);
}

void QVDNSManager::_deliverUpstreamResponseData(std::span<const uint8_t> data,
                                                const std::shared_ptr<QVLocalRedirect>& redirect,
                                                const std::string& source) {
    auto response = QVDNSObject::initWithData(data);
    if (!response || response->questions.empty()) return;
    if (!IPv6Enabled_ && redirect->host != QVDNSLocalBlockMark) {
        for (const auto& answer : response->answers) {
            if (answer.atype != QVDNSTypeAAAA) continue;
            _sendLocalDNSResponseToHost(redirect->host, redirect->port, redirect->question, {},
                                        redirect->id_, QVDNSFromLocalTimeout);
            return;
        }
    }
    if (!response->answers.empty()) {
        std::vector<std::string> ips;
        const QVDNSAnswer* first = nullptr;
        for (auto it = response->answers.rbegin(); it != response->answers.rend(); ++it) {
            if ((it->atype != QVDNSTypeA && it->atype != QVDNSTypeAAAA) || !it->data ||
                it->ofDomain.empty())
                continue;
            ips.push_back(*it->data);
            first = &*it;
        }
        if (first) {
            _cacheRecordWithDomain(first->ofDomain, ips, first->ttl, source, false);
            // A name answered through a CNAME chain is cached under the name
            // asked as well, stored last so that its addresses map back to it.
            const std::string& asked = response->questions.front().qname;
            if (!asked.empty() && !qv::detail::equalsIgnoreCase(asked, first->ofDomain))
                _cacheRecordWithDomain(asked, ips, first->ttl, source, false);
        }
    } else if (response->rcode == 3 && !response->questions.front().qname.empty()) {
        int64_t ttl = 0;
        QVDNSBytes soa;
        for (const auto& authority : response->authorities) {
            if (authority.atype != QVDNSTypeSOA || authority.rdata.empty()) continue;
            ttl = authority.soaMinimum > 0 ? authority.soaMinimum : authority.ttl;
            soa = authority.rdata;
            break;
        }
        _cacheNegativeRecordWithDomain(response->questions.front().qname,
                                       std::max<int64_t>(ttl, 60), soa);
    }
    QVDNSBytes reply(data.begin(), data.end());
    if (reply.size() > 1) {
        reply[0] = redirect->id_[0];
        reply[1] = redirect->id_[1];
    }
    restoreAskedSpelling(reply, redirect->originalRequestData);
    _sendData(reply, redirect->host, redirect->port, "", -1, 0, 0);
}
