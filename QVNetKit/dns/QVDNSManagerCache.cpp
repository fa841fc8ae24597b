// The record cache: one record per name, refreshed in place, evicted oldest
// first, served once more while it is refreshed after it expired; negative
// answers with their SOA data; the reverse map from address to name.
//
// Every change is a barrier block on the record queue that takes the write
// lock; lookups take the read lock from any thread. Changes are
// asynchronous: a lookup right after a store may still miss.

#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVDNSClock.h"
#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVDNSRecord.h"
#include "QVNetworkUtils.h"
#include "QVPlatformGate.h"

namespace {

constexpr int64_t kMinimumTTL = 60;
constexpr int64_t kMaximumNegativeTTL = 86400;

}  // namespace

void QVDNSManager::setCacheSize(int64_t size) {
    const int64_t effective = QVPlatformGate::DNSRecordCacheSizeForRequested(size);
    if (effective != size)
        QVLOG_SOURCE(*this, QVLogLevelNotify,
                     "DNS record cache size %ld is not allowed on this platform (an unbounded "
                     "cache inside the extension); using %ld",
                     long(size), long(effective));
    cacheSize_ = effective;
}

int64_t QVDNSManager::cacheSize() const { return cacheSize_; }
bool QVDNSManager::optimisticDNS() const { return optimisticDNS_; }
void QVDNSManager::setOptimisticDNS(bool flag) { optimisticDNS_ = flag; }

std::shared_ptr<const QVDNSRecord> QVDNSManager::_getRecordOfDomain(std::string_view domain) {
    const std::string name = qv_dns_normalized_name(domain);
    std::shared_ptr<const QVDNSRecord> record;
    {
        std::shared_lock lock(recordLock_);
        auto it = records_.dictionary().find(name);
        if (it != records_.dictionary().end()) record = it->second;
    }
    if (!record || record->ips.empty() || record->updateDate > qv_dns_now()) return record;

    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Local record need update for %s", name.c_str());
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    recordQueue_->barrierAsync([weak, name, record] {
        auto self = weak.lock();
        if (!self) return;
        {
            // A record stored since the read stays.
            std::unique_lock lock(self->recordLock_);
            auto current = self->records_.objectForKey(name);
            if (!current || *current != record) return;
            self->records_.removeObjectForKey(name);
        }
        self->_removeReverseRecordForDomain(name);
    });
    if (optimisticDNS_) {
        _updateRecordOfDomain(name);
        return record;
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Optimistic DNS off: expired record for %s not served",
                 name.c_str());
    return nullptr;
}

void QVDNSManager::_updateRecordOfDomain(std::string_view domain) {
    auto query = QVDNSObject::initWithDomain(qv_dns_normalized_name(domain));
    _queryDNSRequest(query, QVDNSNoReturnMark, localRequestNum(), false, false);
}

namespace {

// Removes the oldest records so one more fits; answers the names removed.
std::vector<std::string> evictForNewRecord(
    QVOrderDictionary<std::string, std::shared_ptr<const QVDNSRecord>>& records, int64_t size) {
    std::vector<std::string> removed;
    if (size <= 0 || records.keyCount() < size) return removed;
    const int64_t count = records.keyCount() - size + 1;
    for (int64_t i = 0; i < count && records.keyCount() > 0; ++i) {
        removed.push_back(records.allKeys().front());
        records.removeFirst();
    }
    return removed;
}

}  // namespace

void QVDNSManager::_cacheRecordWithDomain(std::string_view domain,
                                          const std::vector<std::string>& ips, int64_t ttl,
                                          const std::string& from, bool doh) {
    const std::string name = qv_dns_normalized_name(domain);
    if (name.empty()) return;
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    recordQueue_->barrierAsync([weak, name, ips, ttl, from, doh] {
        auto self = weak.lock();
        if (!self) return;
        const int64_t storedTTL = std::max(ttl, kMinimumTTL);
        const double now = qv_dns_now();
        std::unique_lock lock(self->recordLock_);
        auto existing = self->records_.objectForKey(name);
        self->_removeReverseRecordForDomain(name);

        auto record =
            existing ? std::make_shared<QVDNSRecord>(**existing) : std::make_shared<QVDNSRecord>();
        auto add = [&](const std::string& ip) {
            if (std::find(record->ips.begin(), record->ips.end(), ip) == record->ips.end())
                record->ips.push_back(ip);
        };
        if (existing) {
            for (const auto& item : ips)
                if (QVNetworkUtils::isIP(item)) add(item);
        } else {
            QVLOG_SOURCE(*self, QVLogLevelVerbose, "New DNS cache record for %s", name.c_str());
            record->domain = name;
            for (const auto& item : ips) {
                if (QVNetworkUtils::isIP(item)) {
                    add(item);
                } else if (auto alias = self->records_.objectForKey(qv_dns_normalized_name(item))) {
                    for (const auto& ip : (*alias)->ips) add(ip);
                }
            }
        }
        record->dnsServer = from;
        record->isDoH = doh;
        record->ttl = storedTTL;
        record->updateDate = now + double(storedTTL);

        if (record->ips.empty()) {
            QVLOG_SOURCE(*self, QVLogLevelWarning,
                         "Record not cached due to record illegal domain=%s",
                         QVLogManager::boundedString(name, 253).c_str());
            if (existing) self->records_.dic()[name] = record;
            return;
        }
        std::vector<std::string> evicted;
        if (existing) {
            self->records_.dic()[name] = record;
            self->records_.moveToLast(name);
        } else {
            evicted = evictForNewRecord(self->records_, self->cacheSize_);
            self->records_.setObject(record, name);
        }
        lock.unlock();
        for (const auto& gone : evicted) self->_removeReverseRecordForDomain(gone);
        self->_setReverseRecordWithDomain(name, record->ips);
        self->_pushDNSRecordForDomain(name);
    });
}

void QVDNSManager::_cacheNegativeRecordWithDomain(std::string_view domain, int64_t ttl,
                                                  const QVDNSBytes& soaRData) {
    const std::string name = qv_dns_normalized_name(domain);
    if (name.empty() || _hostsMapDomain(name)) return;
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    recordQueue_->barrierAsync([weak, name, ttl, soaRData] {
        auto self = weak.lock();
        if (!self) return;
        const int64_t clamped = std::clamp(ttl, kMinimumTTL, kMaximumNegativeTTL);
        const double now = qv_dns_now();
        std::vector<std::string> evicted;
        {
            std::unique_lock lock(self->recordLock_);
            auto existing = self->records_.objectForKey(name);
            auto record = existing ? std::make_shared<QVDNSRecord>(**existing)
                                   : std::make_shared<QVDNSRecord>();
            record->nxdomain = true;
            record->nxdomainExpire = now + double(clamped);
            record->soaRData = soaRData;
            if (existing) {
                self->records_.dic()[name] = record;
                self->records_.moveToLast(name);
            } else {
                QVLOG_SOURCE(*self, QVLogLevelVerbose, "New DNS negative cache for %s (ttl=%ld)",
                             name.c_str(), long(clamped));
                record->domain = name;
                record->ttl = clamped;
                evicted = evictForNewRecord(self->records_, self->cacheSize_);
                self->records_.setObject(record, name);
            }
        }
        for (const auto& gone : evicted) self->_removeReverseRecordForDomain(gone);
    });
}

void QVDNSManager::_sendNXDOMAINResponseToHost(const std::string& host, int64_t port,
                                               const QVDNSQuestion& question,
                                               const std::array<uint8_t, 2>& id,
                                               const QVDNSBytes& soaRData) {
    const bool withSOA = !soaRData.empty();
    QVDNSBytes reply{id[0], id[1], 0x81, 0x83, 0, 1, 0, 0, 0, uint8_t(withSOA ? 1 : 0), 0, 0};
    question.appendEchoData(reply);
    if (withSOA) {
        // Owner: a pointer to the question's name; TYPE 6, CLASS 1, TTL 3600.
        const uint8_t fixed[] = {0xC0,
                                 0x0C,
                                 0,
                                 6,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0x0E,
                                 0x10,
                                 uint8_t(soaRData.size() >> 8),
                                 uint8_t(soaRData.size())};
        reply.insert(reply.end(), std::begin(fixed), std::end(fixed));
        reply.insert(reply.end(), soaRData.begin(), soaRData.end());
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Send NXDOMAIN DNS response qtype=%ld",
                 long(question.qtype));
    _sendData(reply, host, port, 0, 0);
}

// ---- The reverse map --------------------------------------------------------------------------

void QVDNSManager::_setReverseRecordWithDomain(std::string_view domain,
                                               const std::vector<std::string>& ips) {
    if (domain.empty() || ips.empty()) return;
    std::lock_guard lock(ipDomainLock_);
    for (const auto& ip : ips)
        if (!ip.empty()) ipDomains_[ip] = std::string(domain);
}

void QVDNSManager::_removeReverseRecordForDomain(std::string_view domain) {
    if (domain.empty()) return;
    std::lock_guard lock(ipDomainLock_);
    std::erase_if(ipDomains_, [&](const auto& entry) { return entry.second == domain; });
}

void QVDNSManager::_removeAllReverseRecords() {
    std::lock_guard lock(ipDomainLock_);
    ipDomains_.clear();
}

std::optional<std::string> QVDNSManager::domainForIP(std::string_view address) {
    if (address.empty()) return std::nullopt;
    std::lock_guard lock(ipDomainLock_);
    auto it = ipDomains_.find(std::string(address));
    if (it == ipDomains_.end()) return std::nullopt;
    return it->second;
}

// ---- Last used address, notification, cache-wide operations -----------------------------------

void QVDNSManager::_updateDomain(std::string_view domain, const std::string& lastIP) {
    const std::string name = qv_dns_normalized_name(domain);
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    recordQueue_->barrierAsync([weak, name, lastIP] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::unique_lock lock(self->recordLock_);
            auto existing = self->records_.objectForKey(name);
            if (!existing) return;
            auto record = std::make_shared<QVDNSRecord>(**existing);
            record->lastIP = lastIP;
            self->records_.dic()[name] = std::move(record);
        }
        self->_pushDNSRecordForDomain(name);
    });
}

void QVDNSManager::_pushDNSRecordForDomain(const std::string& domain) {
    qv::NotificationCenter::defaultCenter().post(QVDNSRecordUpdateNotification, std::any(domain));
}

void QVDNSManager::purgeRecords() {
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    recordQueue_->barrierAsync([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::unique_lock lock(self->recordLock_);
            self->records_.removeAllObjects();
        }
        self->_removeAllReverseRecords();
        QVLOG_SOURCE(*self, QVLogLevelNotify, "DNS Records purged");
    });
}

void QVDNSManager::removeRecordForDomain(std::string_view domain) {
    const std::string name = qv_dns_normalized_name(domain);
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    recordQueue_->barrierAsync([weak, name] {
        auto self = weak.lock();
        if (!self) return;
        self->_removeReverseRecordForDomain(name);
        {
            std::unique_lock lock(self->recordLock_);
            self->records_.removeObjectForKey(name);
        }
        QVLOG_SOURCE(*self, QVLogLevelNotify, "DNS Record of %s removed", name.c_str());
    });
}

std::map<std::string, QVDNSRecord> QVDNSManager::records() {
    std::map<std::string, QVDNSRecord> out;
    std::shared_lock lock(recordLock_);
    for (const auto& [name, record] : records_.dictionary()) out.emplace(name, *record);
    return out;
}
