// The "syslib" upstream: a question's name resolved through the system
// resolver library within a deadline, its addresses of the asked family
// turned into an answer under the "[System] sys" label, and a back-off after
// repeated empty results. The blocking lookup runs on the resolver's own few
// threads (QVDNSSystemResolverThreads), never on the shared worker pool.

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <mutex>

#include "QVDNSClock.h"
#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVDNSSystemResolverThreads.h"
#include "QVUtils.h"

namespace {

constexpr double kLookupTimeout = 3.0;
constexpr double kBackoffSeconds = 10;
constexpr int64_t kBackoffAfter = 2;  // counted failures before a back-off

// One lookup, shared by the resolver thread and the deadline; whichever
// first flips `ended` owns `result` and `complete` from then on, and the
// other leaves them alone (an answer after the deadline is dropped).
struct SystemLookup {
    std::string name;
    int64_t qtype = 0;
    std::atomic<bool> ended{false};
    std::function<void(QVDNSSystemLookupResult)> complete;
    QVDNSSystemLookupResult result;

    void finish() {
        auto callback = std::move(complete);
        complete = nullptr;
        if (callback) callback(std::move(result));
    }

    // On a resolver thread.
    void resolve() {
        // Past its deadline before a thread took it: never asked.
        if (ended.load()) return;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;  // one entry per address
        addrinfo* list = nullptr;
        const int status = getaddrinfo(name.c_str(), nullptr, &hints, &list);
        if (!ended.exchange(true)) {
            read(status, list);
            finish();
        }
        if (list) freeaddrinfo(list);
    }

    void read(int status, const addrinfo* list) {
        result.resolved = status == 0;
        if (status != 0) result.error = {QVDNSStreamErrorDomainNetDB, status};
        const int family = qtype == QVDNSTypeAAAA ? AF_INET6 : AF_INET;
        for (const addrinfo* a = list; status == 0 && a; a = a->ai_next) {
            if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
            result.hadAnyAddress = true;
            if (a->ai_family != family) continue;
            char text[INET6_ADDRSTRLEN] = {};
            const void* address =
                family == AF_INET ? static_cast<const void*>(
                                        &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                  : static_cast<const void*>(
                                        &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
            if (!inet_ntop(family, address, text, sizeof text) || !*text) continue;
            if (std::find(result.addresses.begin(), result.addresses.end(), text) ==
                result.addresses.end())
                result.addresses.emplace_back(text);
        }
    }
};

std::mutex& testLookupMutex() {
    static auto* const mutex = new std::mutex();
    return *mutex;
}
QVDNSManager::QVDNSSystemLookup& testLookup() {
    static auto* const lookup = new QVDNSManager::QVDNSSystemLookup();
    return *lookup;
}

}  // namespace

void QVDNSManager::_setSystemLookupForTesting(QVDNSSystemLookup lookup) {
    std::lock_guard lock(testLookupMutex());
    testLookup() = std::move(lookup);
}

bool QVDNSManager::_shouldCountSyslibLookupForBackoff(const QVDNSSystemLookupResult& r) {
    if (r.timedOut || !r.started) return true;
    if (r.error.domain != 0 || r.error.error != 0) return true;
    return !r.resolved && !r.hadAnyAddress;
}

void QVDNSManager::_systemDNSLookupForQuestion(
    const QVDNSQuestion& Q, double timeout, std::function<void(QVDNSSystemLookupResult)> complete) {
    QVDNSSystemLookup stand;
    {
        std::lock_guard lock(testLookupMutex());
        stand = testLookup();
    }
    if (stand) return stand(Q, timeout, std::move(complete));
    auto lookup = std::make_shared<SystemLookup>();
    lookup->complete = std::move(complete);
    lookup->qtype = Q.qtype;
    if (Q.qname.empty()) {
        lookup->finish();
        return;
    }
    lookup->name = Q.qname;
    lookup->result.clientSet = true;
    lookup->result.started = true;
    // Set up before the job is handed over: the queue's lock orders it.
    if (!QVDNSSystemResolverThreads::shared().submit([lookup] { lookup->resolve(); })) {
        // Every resolver thread is busy and the queue is full.
        lookup->result.started = false;
        lookup->result.error = {QVDNSStreamErrorDomainNetDB, EAI_AGAIN};
        if (!lookup->ended.exchange(true)) lookup->finish();
        return;
    }
    std::weak_ptr<SystemLookup> weak = lookup;
    sysLibQueue_->after(
        std::chrono::duration_cast<qv::dispatch::Duration>(std::chrono::duration<double>(timeout)),
        [weak] {
            auto lookup = weak.lock();
            if (!lookup || lookup->ended.exchange(true)) return;
            lookup->result.timedOut = true;
            lookup->finish();
        });
}

int64_t QVDNSManager::syslibConsecutiveFailures() {
    int64_t value = 0;
    QVUtils::runBlockInQueue(redirectQueue_, [&] { value = syslibConsecutiveFailures_; });
    return value;
}

double QVDNSManager::syslibBackoffUntil() {
    double value = 0;
    QVUtils::runBlockInQueue(redirectQueue_, [&] { value = syslibBackoffUntil_; });
    return value;
}

bool QVDNSManager::_querySystemDNSWithHost(const std::string& H, int64_t P, const QVDNSQuestion& Q,
                                           const std::shared_ptr<QVDNSObject>& M) {
    if (Q.qtype != QVDNSTypeA && Q.qtype != QVDNSTypeAAAA) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[SYS] DNS unavailable qname=%s qtype=%ld",
                     Q.qname.c_str(), long(Q.qtype));
        return false;
    }
    auto R = _redirectForUpstreamID(M->id_num());
    if (!_isRedirectActive(R)) return false;
    const std::string label = qv_dns_service_source_label(QVDNSTransportSystem, "sys");
    const std::string key = std::to_string(R->upstreamID) + "\t" + label;
    const uint64_t G = R->networkGeneration;
    if (!_claimUpstreamAttemptForSource(label, R)) return false;
    _trackTimeoutKey(key, label, QVDNSTransportSystem, "", 0, "", R);
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "[SYS] Send DNS request qname=%s qtype=%ld",
                 QVLogManager::boundedString(Q.qname, 253).c_str(), long(Q.qtype));
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    const std::array<uint8_t, 2> id{uint8_t(R->upstreamID >> 8), uint8_t(R->upstreamID)};
    sysLibQueue_->async([weak, Q, H, P, R, G, label, key, id] {
        auto self = weak.lock();
        if (!self) return;
        self->_systemDNSLookupForQuestion(
            Q, kLookupTimeout,
            [weak, Q, H, P, R, G, label, key, id](QVDNSSystemLookupResult result) {
                auto self = weak.lock();
                if (!self) return;
                self->redirectQueue_->async([weak, Q, H, P, R, G, label, key, id,
                                             result = std::move(result)] {
                    auto self = weak.lock();
                    if (!self || !self->_isNetworkGenerationAdmitted(G) ||
                        !self->_isRedirectActive(R))
                        return;
                    const auto name = QVLogManager::boundedString(Q.qname, 253);
                    if (!result.addresses.empty()) {
                        QVLOG_SOURCE(*self, QVLogLevelTrace,
                                     "[SYS] DNS result received qname=%s qtype=%ld", name.c_str(),
                                     long(Q.qtype));
                        if (self->syslibConsecutiveFailures_ > 0)
                            QVLOG_SOURCE(*self, QVLogLevelVerbose,
                                         "[SYS]Recovered after %ld consecutive failures",
                                         long(self->syslibConsecutiveFailures_));
                        self->syslibConsecutiveFailures_ = 0;
                        self->syslibBackoffUntil_ = 0;
                    } else {
                        QVLOG_SOURCE(*self, QVLogLevelWarning,
                                     "[SYS] DNS query returned no result qname=%s qtype=%ld",
                                     name.c_str(), long(Q.qtype));
                        if (_shouldCountSyslibLookupForBackoff(result)) {
                            const int64_t count = ++self->syslibConsecutiveFailures_;
                            const double T = qv_dns_now();
                            if (count > kBackoffAfter && T > self->syslibBackoffUntil_) {
                                self->syslibBackoffUntil_ = T + kBackoffSeconds;
                                QVLOG_SOURCE(*self, QVLogLevelWarning,
                                             "[SYS]Backoff enabled for %.0fs after %ld consecutive "
                                             "failures",
                                             kBackoffSeconds, long(count));
                            }
                        } else {
                            QVLOG_SOURCE(*self, QVLogLevelVerbose,
                                         "[SYS]No requested-family result for %s(%ld), not counted "
                                         "for backoff",
                                         Q.qname.c_str(), long(Q.qtype));
                        }
                    }
                    self->_sendLocalDNSResponseToHost(H, P, Q, result.addresses, id, label);
                });
            });
    });
    return true;
}
