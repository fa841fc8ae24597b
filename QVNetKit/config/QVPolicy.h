#pragma once
// One outbound proxy (a policy) of the profile's proxy section:
//
//   name = type, server, port, credentials..., key=value, ...
//   name = scheme, <share link>
//
// Parsing fills the fields below and feeds every option item, in line order,
// to the policy's own transport options. A refused line makes initWithString
// return false (the create helpers then give nullptr); the refusal message is
// left in `error` and logged, and never quotes the line. Writing gives one
// line in field form, in full or with its secrets redacted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "QVLine.h"
#include "QVPolicyTransferOptions.h"

// Policy type numbers.
enum : uint64_t {
    QVPolicyTypeDirect = 0,
    QVPolicyTypeReject = 1,
    QVPolicyTypeHTTP = 2,
    QVPolicyTypeHTTPS = 3,
    QVPolicyTypeSOCKS5 = 4,
    QVPolicyTypeSOCKS5TLS = 5,
    QVPolicyTypeSS = 6,
    QVPolicyTypeSSR = 7,
    QVPolicyTypeTrojan = 8,
    QVPolicyTypeVMess = 9,
    QVPolicyTypeVLESS = 10,
    QVPolicyTypeSSH = 11,
    QVPolicyTypeAnyTLS = 12,
    QVPolicyTypeTUIC = 13,
    QVPolicyTypeHysteria2 = 14,
    QVPolicyTypeWireGuard = 15,
    QVPolicyTypeShadowTLS = 16,
    QVPolicyTypeMASQUE = 17,
    QVPolicyTypeAmneziaWG = 18,
};

class QVPolicy : public QVLine {
public:
    QVPolicy();
    QVPolicy(const QVPolicy& other);
    QVPolicy& operator=(const QVPolicy& other);

    uint64_t type = 0;
    std::string name;
    std::string host;  // IPv6 literals without brackets; see setHost
    int64_t port = 0;  // leading decimal digits of the port field; no range test
    std::string username;
    std::string password;
    std::string method;
    std::string protocol;
    std::string protocol_param;
    std::string obfs;
    std::string obfs_param;
    std::shared_ptr<QVPolicyTransferOptions> tranOptions;

    using QVLine::initWithString;
    bool initWithString(std::string_view text) override;
    void setHost(std::string_view text);

    // Display name of `type`; "UNKNOW" above 18.
    std::string typeString() const;
    static std::string typeStringForType(uint64_t type);
    std::string toString() const override;
    // With `redact`, every credential becomes "<redacted>"; `diagnostic`
    // (with redact) also hides a TUIC UUID.
    std::string toStringRedactingSensitive(bool redact, bool diagnostic) const;

    // Same parsed content: every field above, the options, comment and error.
    bool equals(const QVPolicy& other) const;
    friend bool operator==(const QVPolicy& a, const QVPolicy& b) { return a.equals(b); }

    // The set of keys that end the positional fields of a line.
    static bool isKnownOptionKey(std::string_view lowerKey);
    // The canonical key for an alias (looked up in lower case); the key
    // unchanged when it is no alias.
    static std::string canonicalOptionKey(std::string_view key);

protected:
    std::shared_ptr<QVLine> newInstance() const override { return std::make_shared<QVPolicy>(); }

private:
    void resetPolicyFields();
    bool refuse(std::string message);
    bool parseFieldForm(const std::string& typeWord, const std::vector<std::string>& fields);
    bool parseLinkForm();
    void passItem(std::string_view key, std::string_view value);
    void passLegacyWebSocketItem(std::string_view key, std::string_view value);
    std::string rawSummary() const;
};
