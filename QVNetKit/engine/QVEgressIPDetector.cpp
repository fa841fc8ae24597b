#include "QVEgressIPDetector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>

#include "QVDNSManager.h"
#include "QVDNSObject.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVReportManager.h"
#include "QVSystemNetwork.h"

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kMaxResponse = 512;
constexpr auto kResolveWait = std::chrono::seconds(3);
constexpr int kAnswerWaitSeconds = 2;

const std::vector<std::string>& builtInServers() {
    static const std::vector<std::string> servers = {
        "stun.l.google.com:19302", "stun.cloudflare.com:3478", "global.stun.twilio.com:3478"};
    return servers;
}

uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

std::string orDash(const std::optional<std::string>& s, const char* dash) {
    return s && !s->empty() ? *s : dash;
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    const bool aEmpty = !a || a->empty(), bEmpty = !b || b->empty();
    if (aEmpty || bEmpty) return aEmpty && bEmpty;
    return *a == *b;
}

}  // namespace

QVEgressIPDetector& QVEgressIPDetector::sharedInstance() {
    static auto* instance = new QVEgressIPDetector();
    return *instance;
}

QVEgressIPDetector::QVEgressIPDetector()
    : detectorQueue_(qv::dispatch::Queue::create("QVNetKit.EgressIPDetector")) {}

// ---- Wire format ----------------------------------------------------------------------------

std::array<uint8_t, 20> QVEgressIPDetector::bindingRequest(const TransactionID& transaction) {
    std::array<uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(request.data() + 8, transaction.data(), transaction.size());
    return request;
}

std::optional<std::string> QVEgressIPDetector::parseBindingResponse(
    std::span<const uint8_t> r, const TransactionID& transaction) {
    if (r.size() < 20 || read16(r.data()) != 0x0101) return std::nullopt;
    if (std::memcmp(r.data() + 8, transaction.data(), transaction.size()) != 0) return std::nullopt;
    const size_t area = std::min<size_t>(read16(r.data() + 2), r.size() - 20);
    const uint8_t* p = r.data() + 20;
    std::optional<std::string> found;
    size_t offset = 0;
    while (offset + 4 <= area) {
        const uint16_t type = read16(p + offset);
        const uint16_t length = read16(p + offset + 2);
        if (offset + 4 + length > area) break;
        const uint8_t* value = p + offset + 4;
        if ((type == 0x0020 || type == 0x0001) && length >= 8 && value[1] == 0x01) {
            uint8_t address[4];
            std::memcpy(address, value + 4, 4);
            if (type == 0x0020) {
                const uint32_t cookie = htonl(kMagicCookie);
                const auto* c = reinterpret_cast<const uint8_t*>(&cookie);
                for (int i = 0; i < 4; ++i) address[i] ^= c[i];
            }
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, address, text, sizeof text);
            found = text;
            if (type == 0x0020) break;
        }
        offset += 4 + ((size_t(length) + 3) & ~size_t(3));
    }
    return found;
}

bool QVEgressIPDetector::isPublicIPv4(std::string_view address) {
    in_addr a{};
    if (inet_pton(AF_INET, std::string(address).c_str(), &a) != 1) return false;
    const uint32_t h = ntohl(a.s_addr);
    const struct {
        uint32_t network, mask;
    } privateRanges[] = {{0x0A000000, 0xFF000000}, {0xAC100000, 0xFFF00000},
                         {0x7F000000, 0xFF000000}, {0xC0A80000, 0xFFFF0000},
                         {0x64400000, 0xFFC00000}, {0xA9FE0000, 0xFFFF0000}};
    for (const auto& range : privateRanges)
        if ((h & range.mask) == range.network) return false;
    return true;
}

std::optional<std::string> QVEgressIPDetector::_bestOfIPv4(const std::optional<std::string>& ipv4,
                                                           const std::optional<std::string>& ipv6,
                                                           bool ipv4IsPublic) {
    if (ipv4IsPublic && ipv4 && !ipv4->empty()) return ipv4;
    if (ipv6 && !ipv6->empty()) return ipv6;
    if (ipv4 && !ipv4->empty()) return ipv4;
    return std::nullopt;
}

// ---- Probes ---------------------------------------------------------------------------------

QVEgressIPDetector::Resolution QVEgressIPDetector::_resolveOnDetectorQueue() {
    Resolution r;
    r.ipv6 = QVSystemNetwork::physicalSourceAddressForIPv6(true);
    const auto source4 = QVSystemNetwork::physicalSourceAddressForIPv6(false);
    if (!source4 || source4->empty()) {
        r.ipv4 = source4;
    } else if (isPublicIPv4(*source4)) {
        r.ipv4 = source4;
        r.ipv4IsPublic = true;
    } else if (auto mapped = _discoverPublicIPv4OnDetectorQueue()) {
        r.ipv4 = mapped;
        r.ipv4IsPublic = true;
    } else {
        r.ipv4 = source4;
    }
    return r;
}

std::optional<std::string> QVEgressIPDetector::_resolveIPv4ForHost(const std::string& host) {
    if (QVNetworkUtils::isIPv4(host)) return host;
    struct Slot {
        std::mutex lock;
        std::condition_variable done;
        bool answered = false;
        std::optional<std::string> address;
    };
    auto slot = std::make_shared<Slot>();
    QVDNSManager::sharedInstance().queryIPsForDomain(
        host, QVDNSRecordTypeIPv4,
        [slot](bool, bool, std::vector<std::string> addresses, QVDNSUsedAddressReporter reporter) {
            std::optional<std::string> chosen;
            for (const auto& a : addresses) {
                if (QVNetworkUtils::isIPv4(a)) {
                    chosen = a;
                    break;
                }
            }
            if (reporter && chosen) reporter(*chosen);
            std::lock_guard lock(slot->lock);
            if (slot->answered) return;  // late: ignored
            slot->answered = true;
            slot->address = std::move(chosen);
            slot->done.notify_all();
        });
    std::unique_lock lock(slot->lock);
    slot->done.wait_for(lock, kResolveWait, [&] { return slot->answered; });
    slot->answered = true;
    return slot->address;
}

std::optional<std::string> QVEgressIPDetector::_discoverPublicIPv4OnDetectorQueue() {
    const uint32_t index = QVSystemNetwork::physicalLinkInterfaceIndexForIPv6(false);
    if (index == 0) return std::nullopt;
    std::vector<std::string> servers;
    {
        std::lock_guard lock(lock_);
        servers = servers_.empty() ? builtInServers() : servers_;
    }
    qv::dispatch::BlockingScope blocking;
    for (const auto& entry : servers) {
        const auto colon = entry.rfind(':');
        if (colon == std::string::npos) continue;
        const uint16_t port = uint16_t(std::strtoul(entry.c_str() + colon + 1, nullptr, 10));
        if (port == 0) continue;
        const std::string host = entry.substr(0, colon);
        const auto address = _resolveIPv4ForHost(host);
        if (!address) continue;

        TransactionID transaction{};
        RAND_bytes(transaction.data(), int(transaction.size()));
        std::optional<std::string> mapped;
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && QVSystemNetwork::bindSocketToInterface(fd, index)) {
            timeval timeout{kAnswerWaitSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, address->c_str(), &to.sin_addr);
            const auto request = bindingRequest(transaction);
            if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) == ssize_t(request.size())) {
                uint8_t buffer[kMaxResponse];
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n >= 20) mapped = parseBindingResponse({buffer, size_t(n)}, transaction);
            }
        }
        if (fd >= 0) close(fd);
        if (mapped) {
            QVLOG(QVLogSectionNone, QVLogLevelTrace,
                  "NetworkAddress: STUN %s mapped this device to %s", host.c_str(),
                  mapped->c_str());
            return mapped;
        }
        QVLOG(QVLogSectionNone, QVLogLevelTrace, "NetworkAddress: STUN %s (%s) did not answer",
              host.c_str(), address->c_str());
    }
    return std::nullopt;
}

void QVEgressIPDetector::probeWithCompletion(Completion completion) {
    detectorQueue_->async([this, completion = std::move(completion)] {
        const auto r = _resolveOnDetectorQueue();
        auto best = _bestOfIPv4(r.ipv4, r.ipv6, r.ipv4IsPublic);
        if (!completion) return;
        if (best)
            completion(std::move(best), std::nullopt);
        else
            completion(std::nullopt,
                       QVError{QVEgressIPDetectorErrorDomain, 1, "no physical address available"});
    });
}

void QVEgressIPDetector::probeAndReportIfChanged() {
    {
        std::lock_guard lock(lock_);
        if (probeInFlight_) {
            QVLOG(QVLogSectionNone, QVLogLevelTrace,
                  "NetworkAddress: probe already pending, coalescing");
            return;
        }
        probeInFlight_ = true;
    }
    detectorQueue_->async([this] {
        std::optional<std::string> previous4, previous6, previousBest;
        {
            std::lock_guard lock(lock_);
            previous4 = lastIPv4_;
            previous6 = lastIPv6_;
            previousBest = lastEgressIP_;
        }
        const auto r = _resolveOnDetectorQueue();
        {
            std::lock_guard lock(lock_);
            probeInFlight_ = false;
        }
        if ((!r.ipv4 || r.ipv4->empty()) && (!r.ipv6 || r.ipv6->empty())) {
            QVLOG(QVLogSectionNone, QVLogLevelInfo,
                  "NetworkAddress: no physical address available");
            return;
        }
        const auto best = _bestOfIPv4(r.ipv4, r.ipv6, r.ipv4IsPublic);
        const bool unchanged = sameText(r.ipv4, previous4) && sameText(r.ipv6, previous6);
        {
            std::lock_guard lock(lock_);
            lastIPv4_ = r.ipv4;
            lastIPv6_ = r.ipv6;
            lastIPv4IsPublic_ = r.ipv4IsPublic;
            lastEgressIP_ = best;
        }
        if (unchanged) {
            QVLOG(QVLogSectionNone, QVLogLevelTrace, "NetworkAddress: unchanged (v4=%s v6=%s)",
                  orDash(r.ipv4, "-").c_str(), orDash(r.ipv6, "-").c_str());
            return;
        }
        QVLOG(QVLogSectionNone, QVLogLevelInfo, "NetworkAddress: changed v4 %s -> %s, v6 %s -> %s",
              orDash(previous4, "(unknown)").c_str(), orDash(r.ipv4, "(none)").c_str(),
              orDash(previous6, "(unknown)").c_str(), orDash(r.ipv6, "(none)").c_str());
        QVReportManager::sharedInstance().recordNetworkAddressChanged(
            r.ipv4.value_or(""), previous4.value_or(""), r.ipv6.value_or(""),
            previous6.value_or(""), r.ipv4IsPublic, best.value_or(""), previousBest.value_or(""));
    });
}

std::optional<std::string> QVEgressIPDetector::lastEgressIP() const {
    std::lock_guard lock(lock_);
    return lastEgressIP_;
}

std::optional<std::string> QVEgressIPDetector::lastIPv4() const {
    std::lock_guard lock(lock_);
    return lastIPv4_;
}

std::optional<std::string> QVEgressIPDetector::lastIPv6() const {
    std::lock_guard lock(lock_);
    return lastIPv6_;
}

bool QVEgressIPDetector::lastIPv4IsPublic() const {
    std::lock_guard lock(lock_);
    return lastIPv4IsPublic_;
}

void QVEgressIPDetector::setSTUNServersForTesting(std::vector<std::string> servers) {
    std::lock_guard lock(lock_);
    servers_ = std::move(servers);
}

void QVEgressIPDetector::flushForTesting(const std::function<void()>& block) {
    detectorQueue_->sync(block);
}

void QVEgressIPDetector::resetForTesting() {
    std::lock_guard lock(lock_);
    lastEgressIP_.reset();
    lastIPv4_.reset();
    lastIPv6_.reset();
    lastIPv4IsPublic_ = false;
    servers_.clear();
}
