#pragma once
// DNS over HTTPS (RFC 8484): one DNS message POSTed as
// "application/dns-message" to a service, and the reply returned only when
// it is an HTTP 200 whose body answers exactly the question sent. The
// resolver's DoH attempts and the lookup of ECH configurations use the
// wire-data forms; name-based forms and a JSON form serve other callers.
//
// A service is an "https://" URL, a URL without scheme, or one of the preset
// keywords "cloudflare", "1111", "google", "securedns" and "dnssb". Plain
// "http://" services are refused: DNS answers never travel unprotected.
// Requests go over HTTP/2 on pooled connections (QVDoHConnectionPool),
// directly or through the stream a socket provider makes; a server without
// HTTP/2 is asked over HTTP/1.1. Each request has 3 seconds and its reply
// at most 65,536 bytes.
//
// Stateless; any thread may call. Completions run once, on the transport's
// queue, or synchronously on the caller's thread for argument errors.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVDNSObject.h"
#include "QVError.h"
#include "QVURLSession.h"

inline constexpr const char* QVDoHWireValidationErrorDomain = "QVDoHWireValidationErrorDomain";

// The reply bytes, or an error.
using QVDoHDataCompletion =
    std::function<void(std::optional<QVDNSBytes> data, std::optional<QVError> error)>;
// Address texts (none on error), the time to live of the first one (-1 when
// none), an error.
using QVDoHAddressCompletion = std::function<void(std::optional<std::vector<std::string>> ips,
                                                  int64_t ttl, std::optional<QVError> error)>;

class QVDoHUtils {
public:
    QVDoHUtils() = delete;

    static constexpr double kTimeout = 3.0;
    static constexpr uint64_t kMaximumResponseSize = 65536;
    static constexpr uint64_t kMaximumJSONResponseSize = 262144;

    // ---- Wire data ------------------------------------------------------
    // `service`: URL or preset keyword.
    static void query(const std::string& service, std::span<const uint8_t> queryData,
                      QVDoHDataCompletion complete);
    static void query(const std::string& service, std::span<const uint8_t> queryData,
                      QVURLSessionSocketProvider socketProvider, QVDoHDataCompletion complete);
    static void query(const std::string& service, std::span<const uint8_t> queryData,
                      QVURLSessionSocketProvider socketProvider, bool skipCertVerify,
                      QVDoHDataCompletion complete);
    // `routeKey` names the route of `socketProvider`, so requests on one
    // route share a connection; without it each request through a provider
    // opens its own.
    static void query(const std::string& service, std::span<const uint8_t> queryData,
                      QVURLSessionSocketProvider socketProvider, const std::string& routeKey,
                      bool skipCertVerify, QVDoHDataCompletion complete);
    static void queryDNSWithHost(const std::string& service, std::span<const uint8_t> queryData,
                                 QVDoHDataCompletion complete);
    static void queryDNSWithHost(const std::string& service, std::span<const uint8_t> queryData,
                                 QVURLSessionSocketProvider socketProvider,
                                 QVDoHDataCompletion complete);
    static void queryDNSWithHost(const std::string& service, std::span<const uint8_t> queryData,
                                 QVURLSessionSocketProvider socketProvider,
                                 const std::string& routeKey, bool skipCertVerify,
                                 QVDoHDataCompletion complete);

    // ---- Names ----------------------------------------------------------
    static void query(const std::string& service, const std::string& domain, bool IPv6,
                      QVDoHAddressCompletion complete);
    static void query(const std::string& service, const std::string& domain, bool IPv6,
                      const std::string& ecsSubnet, QVDoHAddressCompletion complete);
    static void queryWithService(int64_t index, const std::string& domain, bool IPv6,
                                 const std::string& ecsSubnet, QVDoHAddressCompletion complete);
    static void queryWithHost(const std::string& service, const std::string& domain, bool IPv6,
                              const std::string& ecsSubnet, QVDoHAddressCompletion complete);
    static void queryDNSWithHost(const std::string& service, const std::string& domain, bool IPv6,
                                 const std::string& ecsSubnet, QVDoHAddressCompletion complete);
    // A GET for "application/dns-json" (?name=…&type=A or AAAA).
    static void queryJSONWithHost(const std::string& service, const std::string& domain, bool IPv6,
                                  QVDoHAddressCompletion complete);

    // ---- Presets --------------------------------------------------------
    // The index of a preset keyword (exact, lower case), or -1.
    static int64_t presetIndexOfKeyword(const std::string& keyword);
    // "host/path" of presets 0 to 4; none beyond.
    static std::optional<std::string> wireHostOfService(int64_t index);
    static std::optional<std::string> JSONHostOfService(int64_t index);
    // The name log lines show for a preset.
    static std::optional<std::string> displayNameOfService(int64_t index);

    // ---- Reply checks ---------------------------------------------------
    static bool validateWireResponse(std::span<const uint8_t> response,
                                     std::span<const uint8_t> queryData);
    static std::optional<QVDNSBytes> validatedWireResponseData(std::span<const uint8_t> response,
                                                               std::span<const uint8_t> queryData);
    static std::optional<QVDNSBytes> _validatedWireResponseData(std::span<const uint8_t> response,
                                                                std::span<const uint8_t> queryData,
                                                                QVError* error);
    static std::shared_ptr<QVDNSObject> _validatedWireResponse(std::span<const uint8_t> response,
                                                               std::span<const uint8_t> queryData,
                                                               QVError* error);
    static QVError _wireErrorWithCode(int64_t code, const std::string& description);
    // The A (AAAA when `IPv6`) answers of an "application/dns-json" reply
    // and, in `ttl`, the first answer's TTL (-1 without answers); none when
    // the body is not JSON.
    static std::optional<std::vector<std::string>> addressesFromJSONReply(
        std::span<const uint8_t> body, bool IPv6, int64_t* ttl);

    // Closes every pooled connection (the network changed).
    static void networkChanged();
};
