#pragma once
// What the two owners of an intercepted connection share: the HTTP proxy leg
// of a CONNECT and the glue of a TUN flow each carry a TLS middler's
// ciphertext between the client and the tunnel, and an interception
// processor edits the plain text in between.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QVMITMProcessor;
class QVTLSMiddler;

namespace qv::detail {

// The middler asks for the next read of each side as soon as it has taken a
// batch, whatever its owner still has to write. So that a slow client holds
// back the origin (and a slow origin the client), the owner keeps each read
// request back while more than a window of the middler's output for the
// other side is still unwritten, and lets it go when writes complete.
class InterceptionWindows {
public:
    static constexpr size_t kWindowBytes = size_t(1) << 20;

    // A write of `length` bytes to the client began.
    void clientWriteStarted(size_t length);
    // One of them completed; true when an origin read kept back may go now.
    bool clientWriteCompleted();
    // The middler asks for origin bytes: true when the read may go now,
    // false when it is kept back until client writes complete.
    bool originReadMayStart();

    // The tunnel wrote origin bytes into the leg. The tunnel counts its own
    // window by one report per write; the middler asks for the next origin
    // read once for however many batches it took in one pass, so that
    // request answers all of them.
    void originDeliveryArrived();
    // How many reports the origin read that goes now carries (at least one).
    size_t originDeliveriesToAnswer();

    // `length` bytes were handed to the tunnel for the origin.
    void originWriteStarted(size_t length);
    // The tunnel asks for more: the origin leg took what it was given. True
    // when a client read kept back may go now.
    bool originTookWrites();
    // The middler asks for client bytes: true when the read may go now.
    bool clientReadMayStart();

private:
    std::mutex lock_;
    // Sizes of the client writes not yet completed, and their sum.
    std::deque<size_t> clientWrites_;
    size_t clientBytes_ = 0;
    // Bytes given to the tunnel since it last asked for more.
    size_t originBytes_ = 0;
    bool originReadHeld_ = false;
    size_t originDeliveries_ = 0;
    bool clientReadHeld_ = false;
};

// The origin closed while the connection is still open; called off the
// middler's queue. True when the interception ends the connection itself:
// the processor finishes the exchange, or client-bound output is still
// pending and `closeLater` runs on the shared processing queue once it is
// written (or the client has taken nothing for 10 seconds). False before the
// client's handshake completed or with nothing pending: the owner closes.
bool interceptionTakesOverUpstreamClose(QVTLSMiddler& middler,
                                        const std::shared_ptr<QVMITMProcessor>& processor,
                                        std::function<void()> closeLater);

// The processor closes on the middler's queue, where all its work runs, and
// then the middler stops. Either may be missing.
void endInterception(const std::shared_ptr<QVTLSMiddler>& middler,
                     const std::shared_ptr<QVMITMProcessor>& processor);

// The interim answer to a request that expects one before sending its body.
std::vector<uint8_t> continueResponseBytes();

}  // namespace qv::detail
