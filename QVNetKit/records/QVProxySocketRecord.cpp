#include "QVProxySocketRecord.h"

#include "QVNetworkUtils.h"
#include "QVQueueManager.h"

QVProxySocketRecordHelper& QVProxySocketRecordHelper::sharedInstance() {
    // Never destroyed: identifiers stay unique for the whole process.
    static QVProxySocketRecordHelper* instance = new QVProxySocketRecordHelper();
    return *instance;
}

QVProxySocketRecordHelper::QVProxySocketRecordHelper()
    : idQueue_(QVQueueManager::createQueueWithLabel("QVPS.Helper")) {}

int64_t QVProxySocketRecordHelper::socketId() {
    std::lock_guard<std::mutex> guard(idLock_);
    return ++id_;
}

void QVProxySocketRecordHelper::getSocketIdAsync(std::function<void(int64_t)> callback) {
    if (!callback) return;
    idQueue_->async([this, callback = std::move(callback)] { callback(socketId()); });
}

QVProxySocketRecord::QVProxySocketRecord()
    : QVProxySocketRecord(QVProxySocketRecordHelper::sharedInstance().socketId()) {}

QVProxySocketRecord::QVProxySocketRecord(int64_t identifier) { fields_.id_ = identifier; }

QVProxySocketRecord::Fields QVProxySocketRecord::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fields_;
}

std::shared_ptr<QVProxySocketRecord> QVProxySocketRecord::copy() const {
    Fields fields = snapshot();
    auto result = std::make_shared<QVProxySocketRecord>(fields.id_);
    result->fields_ = std::move(fields);
    return result;
}

void QVProxySocketRecord::appendRewriteHit(const QVRewriteHit& hit, uint64_t maximumStored) {
    std::lock_guard<std::mutex> guard(lock_);
    ++fields_.rewriteHitCount;
    if (fields_.rewriteHits.size() < maximumStored) fields_.rewriteHits.push_back(hit);
}

namespace {

std::string endpointDescription(const std::string& host, int64_t port) {
    if (host.empty()) return {};
    return QVNetworkUtils::ipFormat(host) + ":" + std::to_string(port);
}

}  // namespace

std::string QVProxySocketRecord::serverDescription() const {
    std::lock_guard<std::mutex> guard(lock_);
    return endpointDescription(fields_.serverHost, fields_.serverPort);
}

std::string QVProxySocketRecord::fromDescription() const {
    std::lock_guard<std::mutex> guard(lock_);
    return endpointDescription(fields_.fromHost, fields_.fromPort);
}

std::string QVProxySocketRecord::responseCodeForHeader(std::string_view header) {
    if (header.empty()) return {};
    std::string_view line = header.substr(0, header.find("\r\n"));
    // Split at every single space: "HTTP/1.1  200" has an empty second part.
    size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) return {};
    std::string_view first = line.substr(0, firstSpace);
    std::string_view rest = line.substr(firstSpace + 1);
    std::string_view second = rest.substr(0, rest.find(' '));
    if (first.substr(0, 5) != "HTTP/") return {};
    // The value of the leading decimal digits, 0 without any.
    int64_t code = 0;
    for (char c : second) {
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
        if (code > 999) return {};
    }
    if (code < 100) return {};
    return std::to_string(code);
}

std::string QVProxySocketRecord::responseHeader() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fields_.responseHeader;
}

std::string QVProxySocketRecord::SSLResponseHeader() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fields_.SSLResponseHeader;
}

void QVProxySocketRecord::setResponseHeader(std::string header) {
    std::string code = responseCodeForHeader(header);
    std::lock_guard<std::mutex> guard(lock_);
    fields_.responseHeader = std::move(header);
    fields_.responseCode = std::move(code);
}

void QVProxySocketRecord::setSSLResponseHeader(std::string header) {
    std::string code = responseCodeForHeader(header);
    std::lock_guard<std::mutex> guard(lock_);
    fields_.SSLResponseHeader = std::move(header);
    fields_.SSLResponseCode = std::move(code);
}
