#pragma once
// The resolver's own bookkeeping records: pending lookups, questions in
// flight upstream, their attempts, DNS script outcomes and the host-line
// snapshot. Only the resolver's sources and tests include this header.

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "QVDNSManager.h"
#include "QVDNSObject.h"

class QVHost;

// What a DNS script decided for a name: whether one ran, how it finished
// (0 no usable result, 1 a result, 2 aborted) and its result.
struct QVDNSScriptOutcome {
    bool ran = false;
    uint64_t action = 0;
    nlohmann::json result;
};
using QVDNSScriptOutcomePtr = std::shared_ptr<const QVDNSScriptOutcome>;

// One pending lookup of the engine (a name) or of a raw packet, with the
// questions sent for it. Touched only on the local block queue once stored.
struct QVLocalDNSRequest {
    bool admissionClaimed = false;
    std::string domain;  // the name, or "host:port" of a raw packet's requester
    std::vector<std::shared_ptr<QVDNSObject>> DNSObjects;
    std::vector<QVDNSBytes> originalRequestDatas;
    double time = 0;  // engine seconds at creation
    int64_t reqNum = 0;
    int64_t tryCount = 0;
    int64_t lastRetryBucket = 0;
    int64_t requestCount = 0;  // questions in flight upstream
    uint64_t recordType = QVDNSRecordTypeAny;
    uint64_t networkGeneration = 0;
    uint64_t admissionBytes = 0;
    std::vector<std::string> heldIPs;  // answers held while the other family is awaited
    std::set<int64_t> answeredQuestionTypes;
    QVDNSLookupCompletion completeBlock;
    QVDNSDataCompletion dataBlock;
    int64_t role = QVDNSRolePrimary;
    QVDNSScriptOutcomePtr scriptOutcome;
    // Keys it was stored under before its retries: replies to its earlier
    // questions still reach it.
    std::vector<std::string> formerKeys;
};

// One question in flight upstream, with its own 16-bit upstream ID. Touched
// only on the redirect queue once activated.
struct QVLocalRedirect {
    bool activated = false;
    bool admissionClaimed = false;
    bool poolFallbackIssued = false;  // a re-issue on another pool: no further change
    bool scriptRouted = false;
    std::array<uint8_t, 2> id_{};  // the requester's message ID
    std::string host;              // the requester
    int64_t port = 0;
    QVDNSQuestion question;  // name lower-cased
    QVDNSBytes originalRequestData;
    std::unordered_set<std::string> servers;      // labels of the attempts still pending
    std::unordered_set<std::string> timeoutKeys;  // keys of the pending attempts
    std::shared_ptr<const QVDNSBytes> bestNonTerminalResponseData;
    std::string bestNonTerminalResponseSource;
    int64_t bestNonTerminalResponseRank = 0;
    int64_t upstreamID = -1;
    uint64_t generation = 0;
    uint64_t networkGeneration = 0;
    uint64_t admissionBytes = 0;
    uint64_t bestResponseAdmissionBytes = 0;
    uint64_t upstreamAttemptLimit = UINT64_MAX;
    int64_t role = QVDNSRolePrimary;
    QVDNSScriptOutcomePtr scriptOutcome;

    static std::shared_ptr<QVLocalRedirect> redirectWithHost(const std::string& host, int64_t port,
                                                             const QVDNSQuestion& question,
                                                             const std::array<uint8_t, 2>& id);
};

// One pending upstream attempt.
struct QVDNSTimeoutEntry {
    double startTime = 0;
    std::shared_ptr<QVLocalRedirect> redirect;
    std::string source;
    int64_t transport = 0;
    std::string host;
    std::string peerName;
    int64_t port = 0;
    int64_t requestID = 0;
    std::string routeKey;
    // The question exactly as this attempt sent it (letter case included),
    // which its reply must echo; empty for answers the engine makes itself.
    QVDNSBytes sentQuestion;
};

// The host lines every lookup walks, in order, with an index so a name
// meets only the lines that can match it: lines for one exact name are
// found by that name, the others (patterns, rule sets) are always tried.
struct QVDNSRulesSnapshot {
    std::vector<std::shared_ptr<QVHost>> lines;
    std::unordered_map<std::string, std::vector<uint32_t>> exact;
    std::vector<uint32_t> patterns;
    std::vector<uint32_t> scripts;  // type-7 lines

    explicit QVDNSRulesSnapshot(std::vector<std::shared_ptr<QVHost>> all);
    // Calls `visit` with every line that may handle `name`, in order, until
    // it answers false.
    template <class Visit>
    void forEachCandidate(const std::string& name, Visit visit) const {
        static const std::vector<uint32_t> none;
        auto found = exact.find(name);
        const auto& named = found == exact.end() ? none : found->second;
        size_t a = 0, b = 0;
        while (a < named.size() || b < patterns.size()) {
            uint32_t next = (b == patterns.size() || (a < named.size() && named[a] < patterns[b]))
                                ? named[a++]
                                : patterns[b++];
            if (!visit(lines[next])) return;
        }
    }
};
