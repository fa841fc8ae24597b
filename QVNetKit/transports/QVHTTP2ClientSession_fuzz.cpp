// Fuzzes the HTTP/2 client session with arbitrary server bytes after its
// preface and two open requests (one with a body being written), under the
// default rules or an owner's options: whatever arrives, the session stays
// inside its bounds, tells every stream of its end at most once and, when it
// closes, tells every stream before itself.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>

#include "QVHTTP2ClientSession.h"
#include "QVQueueManager.h"

namespace {

class Delegate : public QVHTTP2ClientSessionDelegate {
public:
    std::map<int32_t, int> closes;
    int sessionCloses = 0;
    uint64_t payload = 0;
    uint64_t headerBound = QVHTTP2ClientSession::kMaximumHeaderBlockBytes;

    void h2SessionDidBecomeReady(QVHTTP2ClientSession*) override {}
    void h2Session(QVHTTP2ClientSession*, int32_t, const std::map<std::string, std::string>& h,
                   int64_t status) override {
        if (status < -1 || status > 999) std::abort();
        uint64_t size = 0;
        for (auto& [n, v] : h) size += n.size() + v.size() + 32;
        if (size > headerBound) std::abort();
    }
    void h2Session(QVHTTP2ClientSession*, int32_t, std::vector<uint8_t> p) override {
        payload += p.size();
    }
    void h2Session(QVHTTP2ClientSession*, int32_t stream, const std::optional<QVError>&) override {
        if (sessionCloses) std::abort();
        if (++closes[stream] > 1) std::abort();
    }
    void h2SessionDidClose(QVHTTP2ClientSession*, const std::optional<QVError>&) override {
        if (++sessionCloses > 1) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto queue = QVQueueManager::createQueueWithLabel("fuzz.h2");
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue, [&] {
        // The last byte picks the owner's options and how the upload ends.
        const uint8_t pick = size ? data[size - 1] : 0;
        QVHTTP2ClientSessionOptions options;
        options.anyStatusCompletes = pick & 1;
        options.maximumStreamHeaderBytes = (pick & 2) ? 1024 : 0;
        auto delegate = std::make_shared<Delegate>();
        if (options.maximumStreamHeaderBytes)
            delegate->headerBound = options.maximumStreamHeaderBytes;
        auto session = QVHTTP2ClientSession::initWithExecutionQueue(queue, options);
        session->setDelegate(delegate);
        QVError error;
        if (!session->startWithSocket(nullptr, &error)) std::abort();
        auto get = session->openStreamWithSpec(
            QVHTTP2RequestSpec::specWithMethod("GET", "https", "/", "a", {}, false), &error);
        auto post =
            session->openStreamWithSpec(QVHTTP2RequestSpec::specWithMethod(
                                            "POST", "https", "/u", "a", {{"te", "trailers"}}, true),
                                        &error);
        if (get != 1 || post != 3) std::abort();
        const uint8_t body[100] = {};
        session->writeData(body, post, &error);
        session->drainSendBuffer();
        // The server's bytes in two reads, split where the first byte says.
        const size_t cut = size ? data[0] % (size + 1) : 0;
        session->receiveBytes({data, cut});
        session->drainSendBuffer();
        session->receiveBytes({data + cut, size - cut});
        session->finishStream(post);
        if (pick & 4) session->resetStream(post);
        session->closeStream(get);
        auto out = session->drainSendBuffer();
        if (out && out->size() > QVHTTP2ClientSession::kMaximumSendBufferBytes) std::abort();
        if (session->activeStreamCount() > 2) std::abort();
        session->forceClose();
        if (delegate->sessionCloses != 1) std::abort();
        for (auto& [id, n] : delegate->closes)
            if (n != 1) std::abort();
    });
    return 0;
}
