#include "QVRewriteManagers.h"

#include "QVEngineState.h"
#include "QVHTTPHeader.h"
#include "QVRewriteHitManager.h"

QVURLRewriteManager& QVURLRewriteManager::sharedInstance() {
    static QVURLRewriteManager* instance = new QVURLRewriteManager();
    return *instance;
}

QVHeaderRewriteManager& QVHeaderRewriteManager::sharedInstance() {
    static QVHeaderRewriteManager* instance = new QVHeaderRewriteManager();
    return *instance;
}

QVMockManager& QVMockManager::sharedInstance() {
    static QVMockManager* instance = new QVMockManager();
    return *instance;
}

std::shared_ptr<QVURLRewrite> QVURLRewriteManager::rewriteForURLs(
    const std::vector<std::string>& urls, std::string* outMatchedURL, QVRewriteHitSink* record) {
    if (!QVEngineState::shared().rewriteEnabled() || urls.empty()) return nullptr;
    for (const auto& line : list_.current()) {
        for (const auto& url : urls) {
            if (!line->matchesURLString(url)) continue;
            if (outMatchedURL) *outMatchedURL = url;
            std::string action = QVURLRewrite::keywordForType(line->type);
            QVRewriteHitManager::sharedInstance().recordHitOfKind(
                QVRewriteHitManager::KindURLRewrite, line->toString(),
                action.empty() ? "unknown" : action, "request", url, record);
            return line;
        }
    }
    return nullptr;
}

std::shared_ptr<QVHTTPHeader> QVHeaderRewriteManager::restruct(
    std::shared_ptr<QVHTTPHeader> head, const std::vector<std::string>& matchURLs,
    uint64_t direction, QVRewriteHitSink* record) {
    if (!head || !QVEngineState::shared().rewriteEnabled()) return head;
    const char* directionText =
        direction == QVHeaderRewriteDirectionResponse ? "response" : "request";
    for (const auto& line : list_.current()) {
        if (line->direction != direction) continue;
        for (const auto& url : matchURLs) {
            if (!line->matchesURLString(url)) continue;
            line->applyToMatchedHTTPHeader(*head);
            QVRewriteHitManager::sharedInstance().recordHitOfKind(
                QVRewriteHitManager::KindHeaderRewrite, line->toString(),
                QVHeaderRewrite::actionForType(line->type), directionText, url, record);
            break;
        }
    }
    return head;
}

std::shared_ptr<QVHTTPHeader> QVHeaderRewriteManager::restructHeader(
    std::shared_ptr<QVHTTPHeader> head, const std::vector<std::string>& matchURLs,
    QVRewriteHitSink* record) {
    return restruct(std::move(head), matchURLs, QVHeaderRewriteDirectionRequest, record);
}

std::shared_ptr<QVHTTPHeader> QVHeaderRewriteManager::restructResponseHeader(
    std::shared_ptr<QVHTTPHeader> response, const QVHTTPHeader& request, QVRewriteHitSink* record) {
    if (!response || !QVEngineState::shared().rewriteEnabled()) return response;
    std::vector<std::string> urls;
    if (!request.path.empty()) urls.push_back(request.path);
    std::string relative = request.relativePath();
    if (!relative.empty() && relative != request.path) urls.push_back(std::move(relative));
    if (urls.empty()) return response;
    return restruct(std::move(response), urls, QVHeaderRewriteDirectionResponse, record);
}

std::optional<std::vector<uint8_t>> QVMockManager::getMockDataFor(
    const QVHTTPHeader& request, QVRewriteHitSink* record,
    std::shared_ptr<QVHTTPHeader>* responseHeader) {
    if (!QVEngineState::shared().rewriteEnabled()) return std::nullopt;
    for (const auto& line : list_.current()) {
        if (!line->canHandleHTTPHeader(request)) continue;
        auto data = line->mockDataWith(request, responseHeader);
        if (data) {
            QVRewriteHitManager::sharedInstance().recordHitOfKind(QVRewriteHitManager::KindMock,
                                                                  line->toString(), "mock",
                                                                  "response", request.path, record);
        }
        return data;
    }
    return std::nullopt;
}
