// The HTTP client's response reader and chunk decoder, fed any bytes as a
// server's answer: heads (informational ones too), Content-Length and chunked
// bodies, trailers and early closes, in pieces of any size, under a size cap.
// A socket in memory stands in for the network.
//
// Input: the first byte sets the piece size (1 to 256), the second whether
// the response size is capped; the rest is what the server sends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>

#include "QVURLSession.h"

namespace {

class MemorySocket : public QVTCPSocketProtocol {
public:
    MemorySocket(std::vector<uint8_t> answer, size_t piece)
        : answer_(std::move(answer)), piece_(piece), queue_(qv::dispatch::Queue::create("fuzz")) {}

    void connectTo(const std::string&, int64_t, bool, const std::string&, bool, bool) override {
        if (auto d = delegate()) d->didConnectWith(this);
    }
    void disconnect() override { finish(); }
    void forceDisconnect() override { finish(); }
    void write(std::span<const uint8_t> data) override { write(data, 0); }
    void write(std::span<const uint8_t>, int64_t tag) override {
        if (auto d = delegate()) {
            d->didWrite(nullptr, this);
            d->didWriteTag(tag, this);
        }
    }
    void readData() override { deliver(piece_); }
    void readDataToLength(int64_t length) override { deliver(size_t(length)); }
    void readDataToData(std::span<const uint8_t>) override { deliver(piece_); }
    void readDataToMaxLength(int64_t maximum) override {
        deliver(std::min(piece_, size_t(maximum)));
    }
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> d) override { delegate_ = std::move(d); }
    bool isConnected() const override { return !closed_; }
    std::optional<std::string> sourceIPAddress() const override { return std::nullopt; }
    int64_t sourcePort() const override { return -1; }
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override { return std::nullopt; }
    int64_t destinationPort() const override { return -1; }
    qv::dispatch::QueuePtr _queue() const override { return queue_; }
    void set_queue(qv::dispatch::QueuePtr q) override { queue_ = std::move(q); }

private:
    void deliver(size_t n) {
        auto d = delegate();
        if (!d || closed_) return;
        if (offset_ >= answer_.size()) {
            finish();
            return;
        }
        n = std::min(std::max<size_t>(n, 1), answer_.size() - offset_);
        std::vector<uint8_t> piece(answer_.begin() + offset_, answer_.begin() + offset_ + n);
        offset_ += n;
        d->didRead(std::move(piece), this);
    }
    void finish() {
        if (closed_) return;
        closed_ = true;
        if (auto d = delegate()) d->didDisconnectWith(this, std::nullopt);
    }

    std::vector<uint8_t> answer_;
    size_t piece_;
    size_t offset_ = 0;
    bool closed_ = false;
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    qv::dispatch::QueuePtr queue_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 64 * 1024) return 0;
    const size_t piece = size_t(data[0]) + 1;
    const uint64_t cap = (data[1] & 1) ? 4096 : UINT64_MAX;
    std::vector<uint8_t> answer(data + 2, data + size);

    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto once = std::make_shared<std::once_flag>();
    auto request = QVURLRequest(*QVURL::URLWithString("http://fuzz.example.test/r"));
    if (data[1] & 2) request.HTTPMethod = "HEAD";
    auto task = QVURLSessionDataTask::initWithRequest(
        std::move(request), 5, cap,
        [done, once](std::optional<std::vector<uint8_t>> body,
                     std::shared_ptr<QVHTTPURLResponse> response, std::optional<QVError>) {
            if (response) (void)response->valueForHTTPHeaderField("Content-Type");
            (void)body;
            std::call_once(*once, [&] { done->set_value(); });
        });
    task->setSocketProvider([answer, piece](bool) -> std::shared_ptr<QVTCPSocketProtocol> {
        return std::make_shared<MemorySocket>(answer, piece);
    });
    task->resume();
    if (finished.wait_for(std::chrono::seconds(4)) != std::future_status::ready) task->cancel();
    finished.wait();
    return 0;
}
