// The multiplexed adapter socket's receive path on arbitrary input from the
// far end, in the framing the first byte picks, cut into chunks whose sizes
// the input names. A few streams are open while it runs. Nothing may be
// read out of bounds, and whatever arrives ends, at worst, in a teardown.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "MuxFuzzSupport.h"
#include "QVMuxedAdapterSocket.h"

namespace {

// An inner adapter that is ready at once and takes whatever it is given.
class QuietInner : public QVAdapterSocket {
public:
    void initInternalSocket() override {}
    void openSocketWith(std::shared_ptr<QVConnectSession>) override {}
    void startAdapter() override {}
    void readData() override {}
    void write(std::vector<uint8_t>) override {}
    void disconnect() override {}
    void forceDisconnect() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto inner = std::make_shared<QuietInner>();
    auto mux =
        QVMuxedAdapterSocket::initWithInnerAdapter(inner, "fuzz", 8, muxfuzz::framerFor(data[0]));
    mux->openSocketWith(nullptr);
    mux->didBecomeReadyToForwardWith(inner.get());
    std::vector<std::shared_ptr<QVMuxStream>> streams;
    for (int i = 0; i < 3; ++i)
        if (auto stream = mux->openStream()) streams.push_back(stream);
    muxfuzz::feedInChunks({data + 1, size - 1}, [&](std::vector<uint8_t> piece) {
        mux->didRead(std::move(piece), static_cast<QVSocketProtocol*>(inner.get()));
    });
    mux->forceDisconnect();
    mux->waitForPendingWrites();
    return 0;
}
