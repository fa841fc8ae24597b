// One intercepted connection whose client and origin send anything, in any
// order: decrypted request and response bytes go through the processor with
// URL, header, mock and body rewrite lines in force, so the local answers,
// the held bodies and the close decisions are reached. The first byte picks
// a small body limit (bit 0) and callbacks deferred to the end of the input
// (bit 1). Then records follow: a selector byte (bits 0-1: client
// bytes, origin bytes, the origin's close, the final flush) and a length
// byte, then that many bytes. With bit 2 of the selector the record is an
// HTTP/2 stream's request (bit 0 clear) or response instead: its bytes are a
// head up to the blank line and a body, bits 3-4 pick one of four stream
// ids and bit 5 marks the body as only its start. Nothing crashes, a stream
// gets one coherent decision, and a closed processor passes bytes and
// streams through unchanged (client bytes stay dropped once the exchange was
// answered or finished).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "QVBodyRewriteManager.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVLogManager.h"
#include "QVMITMProcessor.h"
#include "QVProxySocketRecord.h"
#include "QVRewriteManagers.h"

namespace {

class Owner : public QVMITMProcessorDelegate {
public:
    void mitmProcessorSendToClient(std::vector<uint8_t> data) override { sent += data.size(); }
    void mitmProcessorSendToClient(std::vector<uint8_t> data,
                                   std::function<void()> completion) override {
        sent += data.size();
        later(std::move(completion));
    }
    void mitmProcessorPerformAfterPendingActions(std::function<void()> callback) override {
        later(std::move(callback));
    }
    void mitmProcessorSendContinueToClient() override {}
    void mitmProcessorScheduleDisconnect() override {}
    void mitmProcessorDisconnect() override {}
    std::shared_ptr<QVConnectSession> mitmProcessorSession() override { return session; }
    std::shared_ptr<QVProxySocketRecord> mitmProcessorRecord() override { return record; }
    int64_t mitmProcessorTunnelId() override { return 1; }
    bool mitmProcessorShouldDump() override { return false; }

    // Callbacks from the shared queue's timers wait for the fuzzing thread,
    // as they would for the middler's queue.
    void later(std::function<void()> callback) {
        if (!callback) return;
        std::lock_guard guard(lock);
        pending.push_back(std::move(callback));
    }
    void runPending() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard guard(lock);
            callbacks.swap(pending);
        }
        for (auto& callback : callbacks) callback();
    }

    size_t sent = 0;
    std::mutex lock;
    std::vector<std::function<void()>> pending;
    std::shared_ptr<QVConnectSession> session = std::make_shared<QVConnectSession>();
    std::shared_ptr<QVProxySocketRecord> record = std::make_shared<QVProxySocketRecord>(1);
};

// The head the bytes begin with, or a plain one when they have none.
std::shared_ptr<QVHTTPHeader> headOf(std::vector<uint8_t>& bytes, bool response) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t end = text.find("\r\n\r\n");
    std::shared_ptr<QVHTTPHeader> head;
    if (end != std::string_view::npos) {
        head = QVHTTPHeader::initWithHeaderData(std::span(bytes).first(end + 4), response);
        bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(end + 4));
    }
    if (!head)
        head = QVHTTPHeader::initWithHeaderString(
            response ? "HTTP/2 200\r\n\r\n" : "GET /h HTTP/2\r\nHost: a.example\r\n\r\n", response);
    if (!head) abort();
    return head;
}

void driveStream(QVMITMProcessor& processor, uint8_t selector, std::vector<uint8_t> bytes) {
    const bool response = selector & 1;
    const int32_t streamID = 1 + 2 * ((selector >> 3) & 3);
    const bool complete = !(selector & 0x20);
    auto head = headOf(bytes, response);
    if (!response) {
        const auto result =
            processor.processDecryptedH2ClientData(std::move(bytes), *head, streamID, complete);
        if (result.shouldSendSyntheticResponse &&
            (result.shouldResetStream || !result.syntheticResponseHeader))
            abort();
        if (!complete && !result.shouldSendSyntheticResponse && !result.shouldResetStream &&
            result.requestBody)
            abort();
        return;
    }
    const auto result =
        processor.processDecryptedH2ServerData(std::move(bytes), *head, streamID, complete);
    // A body still arriving is never replaced, only emptied.
    if (!complete && result.responseBody && !result.responseBody->empty()) abort();
}

template <class Line>
std::shared_ptr<Line> line(const char* text) {
    auto l = QVLine::createWithString<Line>(text);
    if (!l) abort();
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    auto& urls = QVURLRewriteManager::sharedInstance();
    urls.addURLRewrite(line<QVURLRewrite>("/rj - reject"));
    urls.addURLRewrite(line<QVURLRewrite>("/r302 https://a.example/moved 302"));
    urls.addURLRewrite(line<QVURLRewrite>("/alias/ https://a.example/real/ header"));
    urls.addURLRewrite(line<QVURLRewrite>("/away/ https://b.example/ header"));
    auto& headers = QVHeaderRewriteManager::sharedInstance();
    headers.addHeaderRewrite(line<QVHeaderRewrite>("/h header-add X-A 1"));
    headers.addHeaderRewrite(line<QVHeaderRewrite>("http-response /h header-del Server"));
    QVMockManager::sharedInstance().addMock(
        line<QVMock>("/mock data-type=text data=\"m\" status-code=200"));
    QVMockManager::sharedInstance().addMock(line<QVMock>(
        "/mh data-type=text data=\"mm\" status-code=201 header=\"X-O: 1|Keep-Alive:5\""));
    auto& bodies = QVBodyRewriteManager::sharedInstance();
    bodies.addBodyRewrite(line<QVBodyRewrite>("/up request regex \"a\" \"b\""));
    bodies.addBodyRewrite(line<QVBodyRewrite>("/down response regex \"a\" \"b\""));
    bodies.addBodyRewrite(line<QVBodyRewrite>("/json jsonpath-response jsonpath \"$.a\" 1"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    QVBodyRewriteManager::sharedInstance().setMaxSize(
        (flags & 1) ? 64 : QVBodyRewriteManager::kDefaultMaxSize);
    auto owner = std::make_shared<Owner>();
    owner->session->setHost("a.example");
    owner->session->port = 443;
    auto processor = QVMITMProcessor::create(owner);
    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t selector = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        std::vector<uint8_t> bytes(data + at + 2, data + at + 2 + length);
        at += 2 + length;
        if (selector & 4) {
            driveStream(*processor, selector, std::move(bytes));
            if (!(flags & 2)) owner->runPending();
            continue;
        }
        switch (selector & 3) {
            case 0:
                processor->processDecryptedClientData(std::move(bytes));
                break;
            case 1:
                processor->processDecryptedServerData(std::move(bytes));
                break;
            case 2:
                processor->upstreamDidClose();
                break;
            case 3:
                processor->flushPendingDataFinal();
                break;
        }
        (void)processor->hasInterceptedData();
        if (!(flags & 2)) owner->runPending();
    }
    owner->runPending();
    processor->close();
    const std::vector<uint8_t> probe{'x', 'y'};
    // Client bytes after an answered, aborted or finished exchange stay
    // dropped; anything else passes through.
    const auto client = processor->processDecryptedClientData(probe);
    if (client != probe && !client.empty()) abort();
    if (processor->processDecryptedServerData(probe) != probe) abort();
    QVHTTPHeader request;
    if (processor->processDecryptedH2ClientData(probe, request, 1).requestBody != probe) abort();
    if (processor->processDecryptedH2ServerData(probe, request, 1).responseBody != probe) abort();
    return 0;
}
