#pragma once
// The process-wide lists of the URL rewrite, header rewrite and mock lines in
// force: the run manager fills them from the profile, modules add and
// withdraw their own lines. The lines themselves are profile objects
// (config); these lists are what interception reads while traffic flows.

// Every lookup first asks the rewrite switch of the engine state: while it is
// off no line is selected and no hit is counted. Lookups search a copy of the
// list taken under the lock, in list order; hits go to QVRewriteHitManager
// and, when given, to the connection's record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QVHeaderRewrite.h"
#include "QVMock.h"
#include "QVRewriteHit.h"
#include "QVRewriteLineManager.h"
#include "QVURLRewrite.h"

class QVHTTPHeader;

class QVURLRewriteManager {
public:
    static QVURLRewriteManager& sharedInstance();
    void addURLRewrite(const std::shared_ptr<QVURLRewrite>& line) { list_.add(line); }
    void removeURLRewriteByID(int64_t id) { list_.removeByID(id); }
    std::vector<std::shared_ptr<QVURLRewrite>> currentURLRewrites() const {
        return list_.current();
    }
    void cleanAll() { list_.cleanAll(); }

    // The first line that matches one of `urls` (the absolute URL, then the
    // relative target): lines in order, and for each line the URLs in order.
    // One line at most applies to a request. `outMatchedURL` receives the
    // URL that matched.
    std::shared_ptr<QVURLRewrite> rewriteForURLs(const std::vector<std::string>& urls,
                                                 std::string* outMatchedURL = nullptr,
                                                 QVRewriteHitSink* record = nullptr);

private:
    QVRewriteLineManager<QVURLRewrite> list_;
};

class QVHeaderRewriteManager {
public:
    static QVHeaderRewriteManager& sharedInstance();
    void addHeaderRewrite(const std::shared_ptr<QVHeaderRewrite>& line) { list_.add(line); }
    void removeHeaderRewriteByID(int64_t id) { list_.removeByID(id); }
    std::vector<std::shared_ptr<QVHeaderRewrite>> currentHeaderRewrites() const {
        return list_.current();
    }
    void cleanAll() { list_.cleanAll(); }

    // Every request line that matches one of `matchURLs` changes the head,
    // in list order, each seeing the changes before it; a line applies once.
    // Returns `head` itself.
    std::shared_ptr<QVHTTPHeader> restructHeader(std::shared_ptr<QVHTTPHeader> head,
                                                 const std::vector<std::string>& matchURLs,
                                                 QVRewriteHitSink* record = nullptr);
    // The same with the response lines, matched against the request's path
    // (the absolute URL, as the callers set it) and its relative target.
    std::shared_ptr<QVHTTPHeader> restructResponseHeader(std::shared_ptr<QVHTTPHeader> response,
                                                         const QVHTTPHeader& request,
                                                         QVRewriteHitSink* record = nullptr);

private:
    std::shared_ptr<QVHTTPHeader> restruct(std::shared_ptr<QVHTTPHeader> head,
                                           const std::vector<std::string>& matchURLs,
                                           uint64_t direction, QVRewriteHitSink* record);
    QVRewriteLineManager<QVHeaderRewrite> list_;
};

class QVMockManager {
public:
    static QVMockManager& sharedInstance();
    void addMock(const std::shared_ptr<QVMock>& line) { list_.add(line); }
    void removeMockByID(int64_t id) { list_.removeByID(id); }
    std::vector<std::shared_ptr<QVMock>> currentMocks() const { return list_.current(); }
    void cleanAll() { list_.cleanAll(); }

    // The response of the first line whose pattern matches the request's
    // path, which the callers set to the absolute URL. That line decides
    // even when it yields nothing (a missing file): later lines are not
    // tried. `responseHeader` receives the response head.
    std::optional<std::vector<uint8_t>> getMockDataFor(
        const QVHTTPHeader& request, QVRewriteHitSink* record = nullptr,
        std::shared_ptr<QVHTTPHeader>* responseHeader = nullptr);

private:
    QVRewriteLineManager<QVMock> list_;
};
