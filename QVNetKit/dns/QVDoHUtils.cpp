#include "QVDoHUtils.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "QVDoHConnectionPool.h"
#include "QVLineText.h"
#include "QVLogManager.h"
#include "QVURL.h"

namespace {

struct Preset {
    const char* keyword;
    const char* display;
    const char* wire;
    const char* json;
};

// The operators' public DNS-over-HTTPS services.
constexpr Preset kPresets[] = {
    {"cloudflare", "CloudFlare", "cloudflare-dns.com/dns-query", "cloudflare-dns.com/dns-query"},
    {"1111", "1.1.1.1", "1.1.1.1/dns-query", "1.1.1.1/dns-query"},
    {"google", "Google", "dns.google/dns-query", "dns.google/resolve"},
    {"securedns", "SecureDNS", "doh.securedns.eu/dns-query", "doh.securedns.eu/dns-query"},
    {"dnssb", "DNS.SB", "doh.dns.sb/dns-query", "doh.dns.sb/dns-query"},
};
constexpr int64_t kPresetCount = int64_t(std::size(kPresets));

constexpr const char* kDNSMessage = "application/dns-message";

// The https URL of a service text (no keyword), or none.
std::optional<QVURL> serviceURL(const std::string& service) {
    const std::string S(qv::detail::trimWhitespaceAndNewlines(service));
    if (S.empty()) return std::nullopt;
    if (qv::detail::startsWithIgnoreCase(S, "http://")) {
        if (QVLogManager::shouldLogWarningForKey("doh-plain-http-" + S, 60))
            QVLOG(QVLogSectionDNS, QVLogLevelWarning,
                  "DoH service %s is plain HTTP; only https services are asked",
                  QVLogManager::URLSummary(S, 160).c_str());
        return std::nullopt;
    }
    auto url = QVURL::URLWithString(S.rfind("https://", 0) == 0 ? S : "https://" + S);
    if (!url || url->host().empty()) return std::nullopt;
    return url;
}

// The query as the POST sends it, or none when it is not a one-question
// query of 1 to 65,536 bytes.
bool acceptableQuery(std::span<const uint8_t> data) {
    if (data.empty() || data.size() > 65536) return false;
    auto message = QVDNSObject::initWithData(data);
    return message && message->type == 0 && message->qdCount == 1 && message->questions.size() == 1;
}

std::string service(const std::string& serviceOrKeyword) {
    const int64_t index = QVDoHUtils::presetIndexOfKeyword(serviceOrKeyword);
    return index >= 0 ? *QVDoHUtils::wireHostOfService(index) : serviceOrKeyword;
}

}  // namespace

// ---- Presets ----------------------------------------------------------------------------------

int64_t QVDoHUtils::presetIndexOfKeyword(const std::string& keyword) {
    for (int64_t i = 0; i < kPresetCount; ++i)
        if (keyword == kPresets[i].keyword) return i;
    return -1;
}

std::optional<std::string> QVDoHUtils::wireHostOfService(int64_t index) {
    if (index < 0 || index >= kPresetCount) return std::nullopt;
    return kPresets[index].wire;
}

std::optional<std::string> QVDoHUtils::JSONHostOfService(int64_t index) {
    if (index == 2) return kPresets[2].json;
    return wireHostOfService(index);
}

std::optional<std::string> QVDoHUtils::displayNameOfService(int64_t index) {
    if (index < 0 || index >= kPresetCount) return std::nullopt;
    return kPresets[index].display;
}

// ---- Reply checks -----------------------------------------------------------------------------

QVError QVDoHUtils::_wireErrorWithCode(int64_t code, const std::string& description) {
    return {QVDoHWireValidationErrorDomain, code, description};
}

std::shared_ptr<QVDNSObject> QVDoHUtils::_validatedWireResponse(std::span<const uint8_t> R,
                                                                std::span<const uint8_t> Q,
                                                                QVError* error) {
    auto fail = [error](int64_t code, const char* text) -> std::shared_ptr<QVDNSObject> {
        if (error) *error = _wireErrorWithCode(code, text);
        return nullptr;
    };
    auto query = QVDNSObject::initWithData(Q);
    auto reply = QVDNSObject::initWithData(R);
    if (!query || !reply || query->qdCount != 1 || query->questions.size() != 1 ||
        reply->qdCount != 1 || reply->questions.size() != 1)
        return fail(1, "Malformed DNS query or DoH wire response");
    if (query->type != 0 || reply->type != 1)
        return fail(2, "DoH wire response did not have the DNS response bit set");
    if (reply->id_num() != query->id_num())
        return fail(3, "DoH wire response transaction ID did not match its query");
    // Byte for byte: the name in the letter case it was sent in, the type
    // and the class.
    const auto asked = qv_dns_question_wire(Q);
    const auto echoed = qv_dns_question_wire(R);
    if (asked.empty() || !std::ranges::equal(asked, echoed))
        return fail(4, "DoH wire response question did not match its query");
    return reply;
}

std::optional<QVDNSBytes> QVDoHUtils::_validatedWireResponseData(std::span<const uint8_t> R,
                                                                 std::span<const uint8_t> Q,
                                                                 QVError* error) {
    if (!_validatedWireResponse(R, Q, error)) return std::nullopt;
    return QVDNSBytes(R.begin(), R.end());
}

std::optional<QVDNSBytes> QVDoHUtils::validatedWireResponseData(std::span<const uint8_t> R,
                                                                std::span<const uint8_t> Q) {
    return _validatedWireResponseData(R, Q, nullptr);
}

bool QVDoHUtils::validateWireResponse(std::span<const uint8_t> R, std::span<const uint8_t> Q) {
    return _validatedWireResponse(R, Q, nullptr) != nullptr;
}

// ---- Wire data --------------------------------------------------------------------------------

void QVDoHUtils::query(const std::string& S, std::span<const uint8_t> Q,
                       QVDoHDataCompletion complete) {
    query(S, Q, nullptr, "", false, std::move(complete));
}

void QVDoHUtils::query(const std::string& S, std::span<const uint8_t> Q,
                       QVURLSessionSocketProvider provider, QVDoHDataCompletion complete) {
    query(S, Q, std::move(provider), "", false, std::move(complete));
}

void QVDoHUtils::query(const std::string& S, std::span<const uint8_t> Q,
                       QVURLSessionSocketProvider provider, bool skipCertVerify,
                       QVDoHDataCompletion complete) {
    query(S, Q, std::move(provider), "", skipCertVerify, std::move(complete));
}

void QVDoHUtils::query(const std::string& S, std::span<const uint8_t> Q,
                       QVURLSessionSocketProvider provider, const std::string& routeKey,
                       bool skipCertVerify, QVDoHDataCompletion complete) {
    queryDNSWithHost(service(S), Q, std::move(provider), routeKey, skipCertVerify,
                     std::move(complete));
}

void QVDoHUtils::queryDNSWithHost(const std::string& S, std::span<const uint8_t> Q,
                                  QVDoHDataCompletion complete) {
    queryDNSWithHost(S, Q, nullptr, "", false, std::move(complete));
}

void QVDoHUtils::queryDNSWithHost(const std::string& S, std::span<const uint8_t> Q,
                                  QVURLSessionSocketProvider provider,
                                  QVDoHDataCompletion complete) {
    queryDNSWithHost(S, Q, std::move(provider), "", false, std::move(complete));
}

void QVDoHUtils::queryDNSWithHost(const std::string& S, std::span<const uint8_t> Q,
                                  QVURLSessionSocketProvider provider, const std::string& routeKey,
                                  bool skipCertVerify, QVDoHDataCompletion complete) {
    if (!complete) return;
    if (!acceptableQuery(Q))
        return complete(std::nullopt, _wireErrorWithCode(1, "Malformed DNS wire query"));
    auto url = serviceURL(S);
    if (!url) return complete(std::nullopt, _wireErrorWithCode(5, "Invalid DoH service URL"));
    QVDoHExchange exchange;
    exchange.URL = std::move(*url);
    exchange.body.assign(Q.begin(), Q.end());
    exchange.headers = {{"content-type", kDNSMessage}, {"accept", kDNSMessage}};
    exchange.socketProvider = std::move(provider);
    exchange.routeKey = routeKey;
    exchange.skipCertVerify = skipCertVerify;
    exchange.timeout = kTimeout;
    exchange.maximumResponseSize = kMaximumResponseSize;
    QVDoHConnectionPool::sharedInstance().post(
        std::move(exchange),
        [query = QVDNSBytes(Q.begin(), Q.end()), complete = std::move(complete)](
            int64_t status, std::optional<std::vector<uint8_t>> body,
            std::optional<QVError> error) {
            if (error) return complete(std::nullopt, std::move(error));
            if (status != 200)
                return complete(std::nullopt,
                                _wireErrorWithCode(6, "DoH server returned HTTP status " +
                                                          std::to_string(status)));
            QVError invalid;
            auto valid = _validatedWireResponseData(body.value_or(QVDNSBytes{}), query, &invalid);
            if (!valid) return complete(std::nullopt, std::move(invalid));
            complete(std::move(valid), std::nullopt);
        });
}

// ---- Names ------------------------------------------------------------------------------------

void QVDoHUtils::query(const std::string& S, const std::string& domain, bool IPv6,
                       QVDoHAddressCompletion complete) {
    query(S, domain, IPv6, "", std::move(complete));
}

void QVDoHUtils::query(const std::string& S, const std::string& domain, bool IPv6,
                       const std::string& ecsSubnet, QVDoHAddressCompletion complete) {
    const int64_t index = presetIndexOfKeyword(S);
    if (index >= 0) return queryWithService(index, domain, IPv6, ecsSubnet, std::move(complete));
    queryWithHost(S, domain, IPv6, ecsSubnet, std::move(complete));
}

void QVDoHUtils::queryWithService(int64_t index, const std::string& domain, bool IPv6,
                                  const std::string& ecsSubnet, QVDoHAddressCompletion complete) {
    queryWithHost(wireHostOfService(index).value_or(""), domain, IPv6, ecsSubnet,
                  std::move(complete));
}

void QVDoHUtils::queryWithHost(const std::string& S, const std::string& domain, bool IPv6,
                               const std::string& ecsSubnet, QVDoHAddressCompletion complete) {
    if (!complete) return;
    if (domain.empty() || S.empty()) return complete(std::nullopt, -1, std::nullopt);
    queryDNSWithHost(S, domain, IPv6, ecsSubnet, std::move(complete));
}

void QVDoHUtils::queryDNSWithHost(const std::string& S, const std::string& domain, bool IPv6,
                                  const std::string& ecsSubnet, QVDoHAddressCompletion complete) {
    if (!complete) return;
    auto message = QVDNSObject::initWithDomain(domain, IPv6);
    message->ecsSubnet = ecsSubnet;
    queryDNSWithHost(S, message->toData(),
                     [IPv6, complete = std::move(complete)](std::optional<QVDNSBytes> data,
                                                            std::optional<QVError> error) {
                         if (error) return complete(std::nullopt, -1, std::move(error));
                         auto reply = QVDNSObject::initWithData(data.value_or(QVDNSBytes{}));
                         if (!reply)
                             return complete(std::nullopt, -1,
                                             _wireErrorWithCode(1, "Malformed DoH wire response"));
                         std::vector<std::string> ips;
                         int64_t ttl = -1;
                         for (const auto& answer : reply->answers) {
                             if (answer.atype != (IPv6 ? QVDNSTypeAAAA : QVDNSTypeA) ||
                                 !answer.data || answer.data->empty())
                                 continue;
                             if (ips.empty()) ttl = answer.ttl;
                             ips.push_back(*answer.data);
                         }
                         complete(std::move(ips), ttl, std::nullopt);
                     });
}

void QVDoHUtils::queryJSONWithHost(const std::string& S, const std::string& domain, bool IPv6,
                                   QVDoHAddressCompletion complete) {
    if (!complete) return;
    if (domain.empty() || S.empty()) return complete(std::nullopt, -1, std::nullopt);
    auto url =
        QVURL::URLWithString("https://" + S + "?name=" + domain + "&type=" + (IPv6 ? "AAAA" : "A"));
    if (!url || url->host().empty())
        return complete(std::nullopt, -1, _wireErrorWithCode(5, "Invalid DoH service URL"));
    QVURLRequest request(*url);
    request.setValue("application/dns-json", "accept");
    auto task = QVURLSession::dataTaskWithRequest(
        std::move(request), kTimeout, kMaximumJSONResponseSize,
        [IPv6, complete = std::move(complete)](std::optional<std::vector<uint8_t>> data,
                                               std::optional<QVError> error) {
            if (error) return complete(std::nullopt, -1, std::move(error));
            int64_t ttl = -1;
            auto ips = addressesFromJSONReply(data.value_or(std::vector<uint8_t>{}), IPv6, &ttl);
            if (!ips)
                return complete(std::nullopt, -1,
                                QVError{"NSCocoaErrorDomain", 3840,
                                        "The data couldn't be read because it isn't in the "
                                        "correct format."});
            complete(std::move(*ips), ttl, std::nullopt);
        });
    task->resume();
}

std::optional<std::vector<std::string>> QVDoHUtils::addressesFromJSONReply(
    std::span<const uint8_t> body, bool IPv6, int64_t* ttl) {
    nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    std::vector<std::string> ips;
    *ttl = -1;
    auto answers = json.is_object() ? json.find("Answer") : json.end();
    if (json.is_object() && answers != json.end() && answers->is_array()) {
        bool first = true;
        for (const auto& entry : *answers) {
            if (!entry.is_object()) continue;
            if (first) {
                auto t = entry.find("TTL");
                *ttl = t != entry.end() && t->is_number() ? t->get<int64_t>() : 0;
                first = false;
            }
            auto type = entry.find("type");
            auto value = entry.find("data");
            if (type == entry.end() || !type->is_number() || value == entry.end() ||
                !value->is_string())
                continue;
            if (type->get<int64_t>() == (IPv6 ? 28 : 1)) ips.push_back(value->get<std::string>());
        }
    }
    return ips;
}

void QVDoHUtils::networkChanged() { QVDoHConnectionPool::sharedInstance().closeAll(); }
