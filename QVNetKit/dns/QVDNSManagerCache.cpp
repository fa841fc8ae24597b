// The record cache: one record per name, refreshed in place, evicted oldest
// first, served once more while it is refreshed after it expired; negative
// answers with their SOA data; the reverse map from address to name.
//
// Every change is a barrier block on the record queue that takes the write
// lock; lookups take the read lock from any thread. Changes are
// asynchronous: a lookup right after a store may still miss.

#include <arpa/inet.h>

#include <cstring>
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

// ---- Cached answers on the local server's receiving thread ------------------------------------

namespace {

// The question of a plain query whose answer the cache path would build
// byte for byte from the question as asked: one question, a name of plain
// labels (what decodes and encodes back unchanged), no other records but an
// empty EDNS OPT. Anything else takes the full path.
struct PlainQuestion {
    size_t nameEnd = 0;  // offset of QTYPE
    uint16_t qtype = 0;
};

bool plainLabelByte(uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
           b == '_';
}

bool readPlainQuestion(std::span<const uint8_t> m, std::string& key, PlainQuestion* q) {
    if (m.size() < 12 || (m[2] & 0x80) || m[4] != 0 || m[5] != 1 || m[6] != 0 || m[7] != 0 ||
        m[8] != 0 || m[9] != 0 || m[10] != 0 || m[11] > 1)
        return false;
    key.clear();
    size_t at = 12;
    while (true) {
        if (at >= m.size()) return false;
        const uint8_t length = m[at];
        if (length == 0) break;
        if (length > 63 || at + 1 + length > m.size()) return false;
        if (!key.empty()) key.push_back('.');
        for (size_t i = at + 1; i < at + 1 + length; ++i) {
            const uint8_t b = m[i];
            if (!plainLabelByte(b)) return false;
            key.push_back(char(b >= 'A' && b <= 'Z' ? b | 0x20 : b));
        }
        if (key.size() > 253) return false;
        at += 1 + length;
    }
    if (key.empty() || at + 5 > m.size()) return false;
    q->nameEnd = at + 1;
    q->qtype = uint16_t(m[q->nameEnd] << 8 | m[q->nameEnd + 1]);
    size_t end = q->nameEnd + 4;
    if (m[11] == 1) {
        // The OPT record: root owner, TYPE 41, no options.
        if (end + 11 > m.size() || m[end] != 0 || m[end + 1] != 0 || m[end + 2] != 41 ||
            m[end + 9] != 0 || m[end + 10] != 0)
            return false;
    }
    return true;
}

}  // namespace

size_t QVDNSManager::_answerCachedQuestion(std::span<const uint8_t> query, std::span<uint8_t> out) {
    // Every check the full path makes before it reaches the cache, and its
    // traces, send the question there.
    if (fakeIPForDNSRequest_.load(std::memory_order_relaxed) ||
        noCache_.load(std::memory_order_relaxed) ||
        QVLogManager::sharedInstance().checkLogSection(logSection(), QVLogLevelTrace))
        return 0;
    thread_local std::string key = [] {
        std::string s;
        s.reserve(256);
        return s;
    }();
    PlainQuestion q;
    if (!readPlainQuestion(query, key, &q)) return 0;
    if (q.qtype != QVDNSTypeA && q.qtype != QVDNSTypeAAAA) return 0;
    const bool wantV6 = q.qtype == QVDNSTypeAAAA;
    if (wantV6 && !IPv6Enabled_.load(std::memory_order_relaxed)) return 0;

    const size_t questionEnd = q.nameEnd + 4;
    std::shared_lock lock(recordLock_);
    const auto& all = records_.dictionary();
    auto it = all.find(key);
    if (it == all.end()) return 0;
    const QVDNSRecord& record = *it->second;
    // An expired record is dropped or refreshed by the full path.
    if (record.ips.empty() || !(record.updateDate > qv_dns_now())) return 0;

    // Header: the query's ID, response with RD and RA, one question.
    if (out.size() < questionEnd) return 0;
    std::memcpy(out.data(), query.data(), questionEnd);
    out[2] = 0x81;
    out[3] = 0x80;
    out[4] = 0;
    out[5] = 1;
    std::memset(out.data() + 6, 0, 6);
    size_t at = questionEnd, count = 0;
    const size_t rdLength = wantV6 ? 16 : 4;
    for (const auto& ip : record.ips) {
        if (wantV6 ? !QVNetworkUtils::isIPv6(ip) : !QVNetworkUtils::isIPv4(ip)) continue;
        if (at + 12 + rdLength > out.size()) return 0;
        uint8_t* answer = out.data() + at;
        if (inet_pton(wantV6 ? AF_INET6 : AF_INET, ip.c_str(), answer + 12) != 1) continue;
        // A pointer to the question's name, class IN, TTL 3600.
        const uint8_t fixed[] = {0xC0, 0x0C, 0, uint8_t(q.qtype), 0, 1, 0, 0,
                                 0x0E, 0x10, 0, uint8_t(rdLength)};
        std::memcpy(answer, fixed, sizeof fixed);
        at += 12 + rdLength;
        ++count;
    }
    if (count == 0 || count > 0xFFFF) return 0;
    out[6] = uint8_t(count >> 8);
    out[7] = uint8_t(count);
    return at;
}
