#pragma once
// One rewrite, mock or body change applied to a connection, and where the
// rewrite managers report it: the connection's record implements the sink,
// the managers see only the sink.

#include <cstdint>
#include <string>

// Empty texts are absent members of its JSON object.
struct QVRewriteHit {
    std::string kind;  // "url-rewrite", "header-rewrite", "body-rewrite", "mock" or "unknown"
    std::string rule;  // the rule's text, at most 512 characters
    double time = 0;   // seconds since 1970
    std::string action;
    std::string direction;  // "request" or "response"
    std::string url;

    friend bool operator==(const QVRewriteHit&, const QVRewriteHit&) = default;
};

class QVRewriteHitSink {
public:
    // Counts a hit, and stores it while fewer than `maximumStored` are held.
    virtual void appendRewriteHit(const QVRewriteHit& hit, uint64_t maximumStored) = 0;
    // A body rewrite changed the message's body (not only re-encoded it).
    virtual void markBodyModified() {}

protected:
    ~QVRewriteHitSink() = default;
};
