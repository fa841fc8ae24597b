#include "QVFakeDNSManager.h"

#include <cstdio>

#include "QVDNSObject.h"
#include "QVEngineState.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVPlatformGate.h"
#include "QVQueueManager.h"
#include "QVRegularExpression.h"
#include "QVUtils.h"

QVFakeDNSManager& QVFakeDNSManager::sharedInstance() {
    static QVFakeDNSManager* instance = new QVFakeDNSManager();
    return *instance;
}

namespace {
constexpr const char* kBuiltInHost = "198.18.0.2";
constexpr const char* kBuiltInHostV6 = "fd12:1:1:1::2";
constexpr int64_t kDNSPort = 53;

// The leading integer of `text` the way a lenient number reader takes it
// ("53", " 53", "+53x" all read 53); 0 when there is none or it overflows.
int64_t leadingInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > (INT64_MAX - 9) / 10) return 0;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}
}  // namespace

QVFakeDNSManager::QVFakeDNSManager()
    : recordQueue_(QVQueueManager::createQueueWithLabel("QV.DNS.Fake.RecordQueue")),
      realIPQueue_(QVQueueManager::createQueueWithLabel("QV.DNS.Fake.IPQueue")) {
    auto lists = std::make_shared<HijackLists>();
    lists->v4.emplace_back(kBuiltInHost, kDNSPort);
    hijack_ = std::move(lists);
}

std::unique_ptr<QVFakeDNSManager> QVFakeDNSManager::makeForTesting() {
    return std::unique_ptr<QVFakeDNSManager>(new QVFakeDNSManager());
}

std::optional<std::vector<std::string>> QVFakeDNSManager::alwaysRealIPPatterns() const {
    std::lock_guard<std::mutex> lock(lock_);
    return patterns_;
}

void QVFakeDNSManager::setAlwaysRealIPs(const std::vector<std::string>& patterns) {
    std::vector<std::shared_ptr<const QVRegularExpression>> expressions;
    for (const auto& pattern : patterns) {
        auto expression =
            QVRegularExpression::create("^(?:" + QVUtils::regexForWildcard(pattern) + ")$",
                                        QVRegularExpression::CaseInsensitive);
        if (!expression) {
            QVLOG(QVLogSectionDNS, QVLogLevelWarning,
                  "Failed to process always-real-IP domain domain=%s",
                  QVLogManager::redactedString(pattern, 96).c_str());
            continue;
        }
        expressions.push_back(std::move(expression));
    }
    std::lock_guard<std::mutex> lock(lock_);
    patterns_ = patterns;
    expressions_ = std::move(expressions);
}

std::vector<std::shared_ptr<const QVRegularExpression>> QVFakeDNSManager::alwaysRealIPExpressions()
    const {
    std::lock_guard<std::mutex> lock(lock_);
    return expressions_;
}

void QVFakeDNSManager::cleanAll() {
    std::lock_guard<std::mutex> lock(lock_);
    patterns_.reset();
    expressions_.clear();
}

// ---- Fake answers -----------------------------------------------------------------------------

bool QVFakeDNSManager::isServiceBindingQuery(std::span<const uint8_t> packet) {
    auto message = QVDNSObject::initWithData(packet);
    return message && message->type == 0 && message->questions.size() == 1 &&
           (message->questions[0].qtype == QVDNSTypeSVCB ||
            message->questions[0].qtype == QVDNSTypeHTTPS);
}

std::optional<std::vector<uint8_t>> QVFakeDNSManager::fakeDNSRecordForDNSRequest(
    std::span<const uint8_t> packet) {
    return answer(packet, false);
}

bool QVFakeDNSManager::fakeDNSQueryData(std::span<const uint8_t> packet,
                                        const std::function<void(std::vector<uint8_t>)>& complete) {
    auto reply = answer(packet, true);
    if (!reply) return false;
    if (complete) complete(std::move(*reply));
    return true;
}

std::optional<std::vector<uint8_t>> QVFakeDNSManager::answer(std::span<const uint8_t> packet,
                                                             bool fromTUN) {
    if (!QVPlatformGate::fakeIPAvailable()) return std::nullopt;
    auto message = QVDNSObject::initWithData(packet);
    if (!message || message->questions.size() != 1 || (fromTUN && message->type != 0)) {
        QVLOG(QVLogSectionDNS, QVLogLevelWarning,
              fromTUN ? "Fake DNS received bad packet from TUN."
                      : "Fake DNS received bad packet from DNS.");
        return std::nullopt;
    }
    // The name is lower-cased in the question itself: the map keys on it and
    // the answer carries it.
    QVDNSQuestion& q = message->questions[0];
    for (auto& c : q.qname) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = QVLogManager::boundedString(q.qname, 253);
    if (q.qtype == QVDNSTypeSVCB || q.qtype == QVDNSTypeHTTPS) {
        QVLOG(QVLogSectionDNS, QVLogLevelTrace,
              "Fake DNS leaves qname=%s questionType=%ld to allow-dns-svcb", name.c_str(),
              long(q.qtype));
        return std::nullopt;
    }
    if (q.qtype != QVDNSTypeA && q.qtype != QVDNSTypeAAAA && q.qtype != QVDNSTypeANY) {
        QVLOG(QVLogSectionDNS, QVLogLevelVerbose,
              "Fake DNS received unsupported qname=%s questionType=%ld", name.c_str(),
              long(q.qtype));
        return std::nullopt;
    }
    if (fromTUN) {
        for (const auto& expression : alwaysRealIPExpressions())
            if (QVUtils::stringMatchExpression(q.qname, expression.get())) return std::nullopt;
    }
    if (QVEngineState::shared().isPolicyServerHost(q.qname)) {
        QVLOG(QVLogSectionDNS, QVLogLevelTuning, "Fake DNS exempting policy-server qname=%s",
              name.c_str());
        return std::nullopt;
    }
    std::string address;
    recordQueue_->sync([&] { address = findOrCreate(q.qname, q.qtype); });
    if (fromTUN)
        QVLOG(QVLogSectionDNS, QVLogLevelVerbose,
              "Fake DNS binding qname=%s questionType=%ld fakeIP=%s", name.c_str(), long(q.qtype),
              address.c_str());

    const bool v6 = QVNetworkUtils::isIPv6(address);
    std::vector<uint8_t> reply{
        message->id_[0], message->id_[1], 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    q.appendEchoData(reply);
    const size_t questionEnd = reply.size();
    auto bytes = v6 ? QVNetworkUtils::dataOfIPv6(address) : QVNetworkUtils::dataOfIPv4(address);
    QVLOG(QVLogSectionDNS, QVLogLevelTuning,
          "Fake DNS response qname=%s fakeIP=%s addressFamily=%s", name.c_str(),
          QVLogManager::boundedString(address, 96).c_str(), v6 ? "v6" : "v4");
    if (!bytes || bytes->empty()) {
        QVLOG(QVLogSectionDNS, QVLogLevelWarning,
              "Fake DNS RDATA empty qname=%s fakeIP=%s type=%s; returning NODATA", name.c_str(),
              QVLogManager::boundedString(address, 96).c_str(), v6 ? "AAAA" : "A");
        reply.resize(questionEnd);
        reply[7] = 0;
        return reply;
    }
    const uint8_t fixed[] = {0xC0, 0x0C, 0, uint8_t(v6 ? QVDNSTypeAAAA : QVDNSTypeA),
                             0,    1,    0, 0,
                             0,    60,   0, uint8_t(bytes->size())};
    reply.insert(reply.end(), std::begin(fixed), std::end(fixed));
    reply.insert(reply.end(), bytes->begin(), bytes->end());
    return reply;
}

std::string QVFakeDNSManager::findOrCreate(const std::string& name, int64_t qtype) {
    const std::string keyA = name + "_1", keyAAAA = name + "_28";
    std::string address;
    std::string key;
    if (qtype == QVDNSTypeANY) {
        if (auto it = records_.find(keyA); it != records_.end())
            address = it->second;
        else if (auto it6 = records_.find(keyAAAA); it6 != records_.end())
            address = it6->second;
        key = keyA;
    } else {
        key = qtype == QVDNSTypeAAAA ? keyAAAA : keyA;
        if (auto it = records_.find(key); it != records_.end()) address = it->second;
    }
    if (address.empty()) {
        address = qtype == QVDNSTypeAAAA ? fakeIPv6() : fakeIPv4();
        records_[key] = address;
        insertOrder_.push_back(key);
        reverse_[address] = name;
    }
    trimRecordsIfNeeded();
    return address;
}

std::string QVFakeDNSManager::fakeIPv4() {
    const int64_t v = v4Value_;
    v4Value_ = v + 1;
    if (v > 0xC612FFFD) {
        // The pool wrapped: every name gets a new address from here on.
        v4Value_ = 0xC6120005;
        records_.clear();
        reverse_.clear();
        insertOrder_.clear();
    }
    return QVNetworkUtils::formatIPv4Value(v4Value_);
}

std::string QVFakeDNSManager::fakeIPv6() {
    const int64_t f = v6First_;
    v6First_ = f + 1;
    if (f > 0xFFFD) {
        v6First_ = 1;
        ++v6Second_;
    }
    if (v6Second_ >= 0xFFFF) {
        v6Second_ = 0;
        v6First_ = 1;
    }
    char text[64];
    std::snprintf(text, sizeof text, "fd12:1:1:1:898:%llx:%llx:f",
                  static_cast<unsigned long long>(v6Second_),
                  static_cast<unsigned long long>(v6First_));
    return text;
}

void QVFakeDNSManager::trimRecordsIfNeeded() {
    if (records_.size() <= kMaxRecords) return;
    size_t k = records_.size() - kTrimmedRecords;
    while (k > 0 && !insertOrder_.empty()) {
        const std::string key = insertOrder_.front();
        insertOrder_.pop_front();
        auto it = records_.find(key);
        if (it == records_.end()) continue;
        reverse_.erase(it->second);
        records_.erase(it);
        --k;
    }
    while (k > 0 && !records_.empty()) {
        auto it = records_.begin();
        reverse_.erase(it->second);
        std::erase(insertOrder_, it->first);
        records_.erase(it);
        --k;
    }
}

std::optional<std::string> QVFakeDNSManager::domainOfFakeIP(const std::string& address) {
    std::optional<std::string> name;
    recordQueue_->sync([&] {
        auto it = reverse_.find(address);
        if (it != reverse_.end()) name = it->second;
    });
    return name;
}

void QVFakeDNSManager::setRealIP(const std::string& realIP, const std::string& fakeIP) {
    if (realIP.empty() || fakeIP.empty()) return;
    realIPQueue_->async([this, realIP, fakeIP] {
        fakeOfReal_[realIP] = fakeIP;
        trimRealIPsIfNeeded();
    });
}

void QVFakeDNSManager::trimRealIPsIfNeeded() {
    if (fakeOfReal_.size() <= kMaxRecords) return;
    // One batch down to the trimmed size, so that trimming runs at most once
    // per 500 stores; which entries go is the map's own order, not their age.
    size_t k = fakeOfReal_.size() - kTrimmedRecords;
    for (auto it = fakeOfReal_.begin(); k > 0 && it != fakeOfReal_.end(); --k)
        it = fakeOfReal_.erase(it);
}

std::string QVFakeDNSManager::getFakeIPForRealIP(const std::string& realIP) {
    std::string fake;
    realIPQueue_->sync([&] {
        auto it = fakeOfReal_.find(realIP);
        if (it != fakeOfReal_.end()) fake = it->second;
    });
    return fake;
}

std::unordered_map<std::string, std::string> QVFakeDNSManager::realIP() {
    std::unordered_map<std::string, std::string> copy;
    realIPQueue_->sync([&] { copy = fakeOfReal_; });
    return copy;
}

std::unordered_map<std::string, std::string> QVFakeDNSManager::records() {
    std::unordered_map<std::string, std::string> copy;
    recordQueue_->sync([&] { copy = records_; });
    return copy;
}

std::unordered_map<std::string, std::string> QVFakeDNSManager::reverse() {
    std::unordered_map<std::string, std::string> copy;
    recordQueue_->sync([&] { copy = reverse_; });
    return copy;
}

// ---- Hijack lists ----------------------------------------------------------------------------

std::shared_ptr<const QVFakeDNSManager::HijackLists> QVFakeDNSManager::hijackLists() const {
    std::lock_guard lock(lock_);
    return hijack_;
}

void QVFakeDNSManager::setHijackDNS(const std::vector<std::string>& servers) {
    auto lists = std::make_shared<HijackLists>();
    lists->v4.emplace_back(kBuiltInHost, kDNSPort);
    for (const auto& entry : servers) {
        if (entry.starts_with("[")) {
            const size_t close = entry.find("]:");
            if (close == std::string::npos || close < 2) continue;
            uint8_t bytes[16];
            if (!QVNetworkUtils::parseIPv6Host(entry.substr(1, close - 1), bytes, nullptr))
                continue;
            auto canonical = QVNetworkUtils::formatIPv6Data(bytes);
            const int64_t port = leadingInteger(std::string_view(entry).substr(close + 2));
            if (!canonical || port < 1 || port > 65535) continue;
            lists->v6.emplace_back(*canonical, port);
            continue;
        }
        // Exactly two parts around one ":".
        const size_t colon = entry.find(':');
        if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos)
            continue;
        const std::string host = entry.substr(0, colon);
        const int64_t port = leadingInteger(std::string_view(entry).substr(colon + 1));
        if (port == 0) continue;
        if (host == "*") {
            lists->allPorts.push_back(port);
        } else if (QVNetworkUtils::isIPv4(host)) {
            lists->v4.emplace_back(host, port);
        }
    }
    std::lock_guard lock(lock_);
    hijack_ = std::move(lists);
}

std::vector<std::string> QVFakeDNSManager::hijackDNS() const {
    const auto lists = hijackLists();
    std::vector<std::string> out;
    for (int64_t port : lists->allPorts) out.push_back("*:" + std::to_string(port));
    for (size_t i = 1; i < lists->v4.size(); ++i)
        out.push_back(lists->v4[i].first + ":" + std::to_string(lists->v4[i].second));
    for (const auto& [address, port] : lists->v6)
        out.push_back("[" + address + "]:" + std::to_string(port));
    return out;
}

bool QVFakeDNSManager::toLocalDNS(const std::string& host, int64_t port) {
    return port == kDNSPort && (host == kBuiltInHost || host == kBuiltInHostV6);
}

bool QVFakeDNSManager::needFakeDNS(const std::string& host, int64_t port) const {
    if (host == kBuiltInHostV6 && port == kDNSPort) return true;
    const auto lists = hijackLists();
    for (int64_t all : lists->allPorts)
        if (all == port) return true;
    for (const auto& [v4Host, v4Port] : lists->v4)
        if (v4Host == host && v4Port == port) return true;
    if (!lists->v6.empty() && QVNetworkUtils::isIPv6(host)) {
        uint8_t bytes[16];
        if (!QVNetworkUtils::parseIPv6Host(host, bytes, nullptr)) return false;
        const auto canonical = QVNetworkUtils::formatIPv6Data(bytes);
        for (const auto& [address, v6Port] : lists->v6)
            if (canonical && address == *canonical && v6Port == port) return true;
    }
    return false;
}
