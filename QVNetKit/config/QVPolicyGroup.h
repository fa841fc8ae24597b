#pragma once
// One line of the profile's policy-group section:
//
//   name = type, member, policy-provider:P, key=value, ...
//   name = ssid|subnet, default=P, cellular=Q, <selector>=R, ...
//
// Reading fills typed fields; an unrecognised type word gives a working select
// group with an advisory error. A line that cannot be read makes
// initWithString return false, with the message left in `error`. Writing gives
// the line as the user declared it, not as the profile completed it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "QVLine.h"
#include "QVNetworkSelector.h"

// A plain-HTTP check URL that answers 204 No Content.
inline constexpr const char* QVPolicyGroupDefaultTestURL = "http://www.gstatic.com/generate_204";
// The largest interval, tolerance, time-out or count a group line may give.
inline constexpr int64_t QVPolicyGroupMaxCount = 2147483647;

// Group type numbers (4 is never produced).
enum : uint64_t {
    QVPolicyGroupTypeSelect = 0,
    QVPolicyGroupTypeURLTest = 1,
    QVPolicyGroupTypeFallback = 2,
    QVPolicyGroupTypeSSID = 3,
    QVPolicyGroupTypeLoadBalance = 5,
    QVPolicyGroupTypeRelay = 6,
};

// One entry of an SSID or subnet group; immutable once made.
class QVSubnetPolicyEntry {
public:
    // nullptr without a selector or with an empty policy name.
    static std::shared_ptr<QVSubnetPolicyEntry> entryWithSelector(
        std::shared_ptr<const QVNetworkSelector> selector, std::string_view policyName);

    const std::shared_ptr<const QVNetworkSelector>& selector() const { return selector_; }
    const std::string& policyName() const { return policyName_; }
    const std::string& dictionaryKey() const { return selector_->text; }

    QVSubnetPolicyEntry(std::shared_ptr<const QVNetworkSelector> selector, std::string policyName)
        : selector_(std::move(selector)), policyName_(std::move(policyName)) {}

private:
    std::shared_ptr<const QVNetworkSelector> selector_;
    std::string policyName_;
};

class QVPolicyGroup : public QVLine {
public:
    std::string name;
    uint64_t type = QVPolicyGroupTypeSelect;
    bool randomSelection = false;
    std::vector<std::string> policyNames;
    std::vector<std::string> policyProviderNames;
    std::string url;
    int64_t interval = 0;
    int64_t tolerance = 0;
    int64_t timeout = 0;
    bool lazy = false;
    int64_t maxFailedTimes = 0;
    std::optional<std::string> expectedStatus;
    int64_t idleTimeout = 0;
    uint64_t strategy = 0;  // 1 consistent-hashing, 2 sticky-sessions
    bool hidden = false;
    int64_t defaultPolicyIndex = -1;

    // SSID and subnet groups.
    std::map<std::string, std::string> SSIDPolicy;  // selector text -> policy name
    std::string defaultPolicyName;
    std::string cellularPolicyName;
    std::vector<std::shared_ptr<QVSubnetPolicyEntry>> subnetEntries;
    bool usesSubnetKeyword = false;

    std::string path;  // kept in the model; the line neither reads nor writes it
    std::string providerFilterRegex;
    std::string providerExcludeFilterRegex;
    bool usesPolicyRegexFilterKeyword = false;
    std::string providerExcludeTypes;
    std::string policyPath;
    int64_t policyPathUpdateInterval = 0;
    std::string policyPathProviderName;  // set by the profile
    bool includeAllProxies = false;
    std::vector<std::string> includeOtherGroupNames;
    // The lists as declared, saved by the profile before it expands them.
    std::optional<std::vector<std::string>> declaredPolicyNames;
    std::optional<std::vector<std::string>> declaredPolicyProviderNames;
    std::string underlyingProxy;
    std::string externalPolicyModifier;
    std::vector<std::string> extraParams;
    bool urlWasDefaulted = false;
    bool timeoutWasDefaulted = false;

    const std::vector<std::string>& excludedProviderTypeTokens() const {
        return excludedProviderTypeTokens_;
    }

    using QVLine::initWithString;
    bool initWithString(std::string_view text) override;

    // Reading steps, also used by editors.
    void parseSelectStyleMembers(const std::vector<std::string>& items);
    void setProviderFilterParam(std::string_view value, bool exclude);
    void setProviderExcludeTypesParam(std::string_view value);
    void consumeExtendedParam(std::string_view key, std::string_view value);
    void applyDefaultURL(std::string_view defaultURL);
    void applyDefaultTimeout(int64_t defaultTimeout);

    std::string toString() const override;
    std::string extendedParamsString() const;
    // Re-reads the written line, then applies the defaults this group had.
    std::shared_ptr<QVLine> copy() const override;
    // Entries in line order as the dictionary now has them, then the
    // dictionary's other keys in key order.
    std::vector<std::shared_ptr<QVSubnetPolicyEntry>> orderedSubnetEntries() const;

    // Same read state: every field, the private reading state and the comment.
    bool equals(const QVPolicyGroup& other) const;
    friend bool operator==(const QVPolicyGroup& a, const QVPolicyGroup& b) { return a.equals(b); }

protected:
    std::shared_ptr<QVLine> newInstance() const override {
        return std::make_shared<QVPolicyGroup>();
    }

private:
    void resetGroupFields();
    bool refuse(std::string message);
    // initWithString without the final checks.
    bool parseGroupLine();
    // A count or a number of seconds or milliseconds: the integer value when
    // it lies within 0 to QVPolicyGroupMaxCount; otherwise 0, and the first
    // such item is kept to refuse the line with.
    int64_t countValue(std::string_view key, std::string_view value);
    void parseTestGroupItems(const std::vector<std::string>& items, const std::string& body);
    // The items after the type word: member and provider names in order; each
    // "key=value" item goes to `typeParam` first, and to the keys every group
    // type shares when `typeParam` answers false.
    void readGroupItems(
        const std::vector<std::string>& items,
        const std::function<bool(const std::string&, const std::string&)>& typeParam,
        std::vector<std::string>& members, std::vector<std::string>& providers);
    bool parseSubnetBody(bool subnet);
    void writeSubnetBody(std::string& s) const;

    std::vector<std::string> excludedProviderTypeTokens_;
    bool _membersAreProviderNames = false;
    std::optional<std::string> _defaultedURL;
    int64_t _defaultedTimeout = 0;
    std::optional<std::string> _defaultWrittenAsName;
    std::optional<std::string> _unsupportedTypeSpelling;
    std::optional<std::string> _countOutOfRange;
    std::unordered_set<std::string> _includeOtherGroupSet;  // the names in includeOtherGroupNames
};
