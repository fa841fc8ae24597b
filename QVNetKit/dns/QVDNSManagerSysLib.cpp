// The "syslib" upstream: a question's name resolved through the system
// resolver library (getaddrinfo_a, so no thread of ours waits on it) within
// a deadline, its addresses of the asked family turned into an answer under
// the "[System] sys" label, and a back-off after repeated empty results.

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>

#include <atomic>
#include <mutex>

#include "QVDNSClock.h"
#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVUtils.h"

namespace {

constexpr double kLookupTimeout = 3.0;
constexpr double kBackoffSeconds = 10;
constexpr int64_t kBackoffAfter = 2;  // counted failures before a back-off

// One asynchronous lookup, shared by the library's notification and the
// deadline; whichever comes first ends it. It keeps itself alive until the
// library is done with its control block.
struct SystemLookup {
    gaicb block{};
    addrinfo hints{};
    sigevent event{};
    std::string name;
    int64_t qtype = 0;
    std::atomic<bool> ended{false};
    std::mutex mutex;  // guards `self` and `complete`
    std::shared_ptr<SystemLookup> self;
    std::function<void(QVDNSSystemLookupResult)> complete;
    QVDNSSystemLookupResult result;

    void end() {
        std::function<void(QVDNSSystemLookupResult)> callback;
        {
            std::lock_guard lock(mutex);
            callback = std::move(complete);
            complete = nullptr;
        }
        if (callback) callback(result);
    }
    void release() {
        std::shared_ptr<SystemLookup> keep;
        std::lock_guard lock(mutex);
        keep = std::move(self);
    }

    // The library finished (on a thread of its own).
    static void notified(sigval value) {
        auto* lookup = static_cast<SystemLookup*>(value.sival_ptr);
        std::shared_ptr<SystemLookup> keep;
        {
            std::lock_guard lock(lookup->mutex);
            keep = lookup->self;
        }
        if (!keep) return;
        addrinfo* list = keep->block.ar_result;
        if (!keep->ended.exchange(true)) {
            const int status = gai_error(&keep->block);
            keep->read(status, list);
            keep->end();
        }
        if (list) freeaddrinfo(list);
        keep->block.ar_result = nullptr;
        keep->release();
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
        lookup->end();
        return;
    }
    lookup->name = Q.qname;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;  // one entry per address
    lookup->block.ar_name = lookup->name.c_str();
    lookup->block.ar_request = &lookup->hints;
    lookup->event.sigev_notify = SIGEV_THREAD;
    lookup->event.sigev_notify_function = SystemLookup::notified;
    lookup->event.sigev_value.sival_ptr = lookup.get();
    lookup->self = lookup;
    lookup->result.clientSet = true;
    gaicb* list[] = {&lookup->block};
    const int started = getaddrinfo_a(GAI_NOWAIT, list, 1, &lookup->event);
    if (started != 0) {
        lookup->result.error = {QVDNSStreamErrorDomainNetDB, started};
        lookup->ended = true;
        lookup->end();
        lookup->release();
        return;
    }
    lookup->result.started = true;
    std::weak_ptr<SystemLookup> weak = lookup;
    sysLibQueue_->after(
        std::chrono::duration_cast<qv::dispatch::Duration>(std::chrono::duration<double>(timeout)),
        [weak] {
            auto lookup = weak.lock();
            if (!lookup || lookup->ended.exchange(true)) return;
            lookup->result.timedOut = true;
            // A request still queued is dropped and never
            // notified; a running one is, and frees itself.
            if (gai_cancel(&lookup->block) == EAI_CANCELED) lookup->release();
            lookup->end();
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
