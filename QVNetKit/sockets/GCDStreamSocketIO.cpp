// GCDStreamSocket: read and write queues, readiness sources, end of stream
// and timeouts.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "GCDStreamSocket.h"
#include "GCDStreamSocketImpl.h"
#include "GCDStreamSocketReadBuffers.h"
#include "QVScratchPool.h"
#include "TLSSession.h"

using namespace qv::detail;
using qv::dispatch::TimerSource;

// ---------------------------------------------------------------------------
// Packets

uint64_t GCDStreamReadPacket::readLengthForNonTermWithHint(uint64_t hint) const {
    if (readLength > 0) return std::min(hint, readLength - bytesDone);
    if (maxLength > 0) return std::min(hint, maxLength - bytesDone);
    return hint;
}

uint64_t GCDStreamReadPacket::readLengthForTermWithHint(uint64_t hint,
                                                        bool* shouldPreBuffer) const {
    uint64_t result = maxLength > 0 ? std::min(hint, maxLength - bytesDone) : hint;
    *shouldPreBuffer = result > freeRoom();
    return result;
}

uint64_t GCDStreamReadPacket::optimalReadLengthWithDefault(uint64_t defaultValue,
                                                           bool* shouldPreBuffer) const {
    if (readLength > 0) {
        *shouldPreBuffer = false;
        return readLength - bytesDone;
    }
    uint64_t result = maxLength > 0 ? std::min(defaultValue, maxLength - bytesDone) : defaultValue;
    *shouldPreBuffer = result > freeRoom();
    return result;
}

uint64_t GCDStreamReadPacket::readLengthForTermWithPreBuffer(
    const GCDStreamSocketPreBuffer& preBuffer, bool* found) const {
    return readLengthForTermWithBytes(preBuffer.readBuffer(), preBuffer.availableBytes(), found);
}

uint64_t GCDStreamReadPacket::readLengthForTermWithBytes(const uint8_t* pre, uint64_t P,
                                                         bool* found) const {
    const std::vector<uint8_t>& t = *term;
    const uint64_t T = t.size();
    const uint64_t D = bytesDone;
    if (D + P < T) {
        *found = false;
        return P;
    }
    uint64_t M = maxLength > 0 ? std::min(P, maxLength - D) : P;
    // The terminator may straddle the bytes already in the packet and the
    // new ones: search the last T-1 packet bytes followed by M new bytes.
    uint64_t carry = std::min<uint64_t>(D, T - 1);
    const uint8_t* tail = buffer.data() + startOffset + D - carry;
    auto byteAt = [&](uint64_t i) { return i < carry ? tail[i] : pre[i - carry]; };
    uint64_t total = carry + M;
    if (total >= T) {
        // Starts inside the packet's tail, byte by byte (fewer than T of them).
        uint64_t straddling = std::min(carry, total - T + 1);
        for (uint64_t start = 0; start < straddling; ++start) {
            uint64_t k = 0;
            while (k < T && byteAt(start + k) == t[k]) ++k;
            if (k == T) {
                *found = true;
                return start + T - carry;
            }
        }
        // Starts inside the new bytes: jump from one first byte to the next.
        if (M >= T) {
            const uint8_t* p = pre;
            const uint8_t* last = pre + (M - T);  // last possible start
            while (p <= last) {
                p = static_cast<const uint8_t*>(std::memchr(p, t[0], last - p + 1));
                if (!p) break;
                if (std::memcmp(p, t.data(), T) == 0) {
                    *found = true;
                    return static_cast<uint64_t>(p - pre) + T;
                }
                ++p;
            }
        }
    }
    *found = false;
    return M;
}

int64_t GCDStreamReadPacket::searchForTermAfterPreBuffering(uint64_t numBytes) const {
    const std::vector<uint8_t>& t = *term;
    const uint64_t T = t.size();
    const uint8_t* base = buffer.data() + startOffset;
    const uint64_t end = bytesDone + numBytes;
    uint64_t i = bytesDone >= T ? bytesDone - T + 1 : 0;
    for (; i + T <= end; ++i) {
        if (std::memcmp(base + i, t.data(), T) == 0) return static_cast<int64_t>(end - (i + T));
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Readiness

void GCDStreamSocket::Impl::setupReadAndWriteSources() {
    int fd = connectedFD();
    if (fd < 0) return;
    if (socket4FD >= 0 && !watcher4) watcher4 = makeWatcher(socket4FD, AF_INET);
    if (socket4FD < 0 && socket6FD >= 0 && !watcher6) watcher6 = makeWatcher(socket6FD, AF_INET6);
    if (socket4FD < 0 && socket6FD < 0 && socketUN >= 0 && !watcherUN)
        watcherUN = makeWatcher(socketUN, AF_UNIX);
    sourcesActive = true;
    flags |= kStateWritable | kStateReadSourceSuspended | kStateWriteSourceSuspended;
    // Reads and writes try the descriptor first and wait only when it is not
    // ready; a hang-up is reported whether anything waits or not.
    if (auto* w = watcher()) w->watch();
    // Requests taken before the watcher existed look again.
    if (currentRead) resumeReadSource();
    if (currentWrite) resumeWriteSource();
}

void GCDStreamSocket::Impl::suspendReadSource() {
    flags |= kStateReadSourceSuspended;
    if (auto* w = watcher()) w->disarm(FDWatcher::Read);
}

void GCDStreamSocket::Impl::resumeReadSource() {
    flags &= ~kStateReadSourceSuspended;
    if (sourcesActive)
        if (auto* w = watcher()) w->arm(FDWatcher::Read);
}

void GCDStreamSocket::Impl::suspendWriteSource() {
    flags |= kStateWriteSourceSuspended;
    if (auto* w = watcher()) w->disarm(FDWatcher::Write);
}

void GCDStreamSocket::Impl::resumeWriteSource() {
    flags &= ~kStateWriteSourceSuspended;
    if (sourcesActive)
        if (auto* w = watcher()) w->arm(FDWatcher::Write);
}

void GCDStreamSocket::Impl::readSourceEvent(bool hangup) {
    if (hangup) peerHungUp = true;
    if (handshaking()) {
        sslContinueHandshake();
    } else if (currentRead && !(flags & kStateReadsPaused)) {
        doReadData();
    } else if (peerHungUp) {
        checkEndOfStreamWhileIdle();
    }
}

void GCDStreamSocket::Impl::writeSourceEvent() {
    flags |= kStateWritable;
    if (handshaking())
        sslContinueHandshake();
    else
        doWriteData();
}

// ---------------------------------------------------------------------------
// Time-outs of the current read and write

// What sets a read's time-out apart from a write's; the rest of the logic
// is one for both.
struct GCDStreamSocket::Impl::ReadSide {
    using Packet = qv::detail::GCDStreamReadPacket;
    static constexpr auto timer = &Impl::readTimer;
    static constexpr auto current = &Impl::currentRead;
    static constexpr uint32_t paused = kStateReadsPaused;
    static constexpr auto askDelegate = &GCDStreamSocketDelegate::socketShouldTimeoutReadWithTag;
    static constexpr auto proceed = &Impl::doReadData;
    static QVError error() { return gcdReadTimeoutError(); }
};

struct GCDStreamSocket::Impl::WriteSide {
    using Packet = qv::detail::GCDStreamWritePacket;
    static constexpr auto timer = &Impl::writeTimer;
    static constexpr auto current = &Impl::currentWrite;
    static constexpr uint32_t paused = kStateWritesPaused;
    static constexpr auto askDelegate = &GCDStreamSocketDelegate::socketShouldTimeoutWriteWithTag;
    static constexpr auto proceed = &Impl::doWriteData;
    static QVError error() { return gcdWriteTimeoutError(); }
};

template <class Side>
void GCDStreamSocket::Impl::endOperation() {
    auto& timer = this->*Side::timer;
    if (timer) {
        timer->cancel();
        timer.reset();
    }
    (this->*Side::current).reset();
}

namespace {
qv::dispatch::Duration seconds(double value) {
    return std::chrono::duration_cast<qv::dispatch::Duration>(std::chrono::duration<double>(value));
}
}  // namespace

// One-shot time-out of the current read or write. A timer that has since
// been replaced (a new operation started) finds itself no longer in its slot
// and does nothing.
template <class Side>
void GCDStreamSocket::Impl::startOperationTimer(double timeout) {
    if (timeout < 0) return;
    auto& timer = this->*Side::timer;
    timer = TimerSource::create(socketQueue);
    auto weak = self;
    auto* raw = timer.get();
    timer->setEventHandler([weak, raw] {
        auto s = weak.lock();
        if (!s || ((*s->impl_).*Side::timer).get() != raw) return;
        s->impl_->operationTimedOut<Side>();
    });
    timer->setTimer(seconds(timeout), qv::dispatch::Duration::zero(), std::chrono::milliseconds(0));
    timer->resume();
}

// The operation pauses while its delegate decides on an extension; without
// a delegate there is none.
template <class Side>
void GCDStreamSocket::Impl::operationTimedOut() {
    flags |= Side::paused;
    auto d = delegate.lock();
    auto queue = delegateQueue;
    auto packet = std::dynamic_pointer_cast<typename Side::Packet>(this->*Side::current);
    if (d && queue && packet) {
        auto s = self.lock();
        int64_t tag = packet->tag;
        double elapsed = packet->timeout;
        uint64_t done = packet->bytesDone;
        queue->async([d, s, tag, elapsed, done] {
            double extension = ((*d).*Side::askDelegate)(s.get(), tag, elapsed, done);
            if (s)
                s->impl_->post(
                    [extension](Impl& impl) { impl.extendOrCloseOperation<Side>(extension); });
        });
    } else {
        extendOrCloseOperation<Side>(0);
    }
}

template <class Side>
void GCDStreamSocket::Impl::extendOrCloseOperation(double extension) {
    auto packet = std::dynamic_pointer_cast<typename Side::Packet>(this->*Side::current);
    if (!packet) return;
    if (extension > 0) {
        packet->timeout += extension;
        startOperationTimer<Side>(extension);
        flags &= ~Side::paused;
        (this->*Side::proceed)();
    } else {
        closeWithError(Side::error());
    }
}

// ---------------------------------------------------------------------------
// Read requests

void GCDStreamSocket::Impl::enqueueRead(std::shared_ptr<GCDStreamReadPacket> packet) {
    auto enqueue = [packet](Impl& d) {
        if (!(d.flags & kStateStarted) || (d.flags & kStateNoNewIO)) return;
        d.readQueue.push_back(packet);
        d.maybeDequeueRead();
    };
    // On the socket queue the request is taken at once: it is queued behind
    // everything asked before it all the same, and completions are always
    // posted, so nothing nests.
    if (onSocketQueue())
        enqueue(*this);
    else
        post(std::move(enqueue));
}

void GCDStreamSocket::readDataWithTimeout(double timeout, int64_t tag) {
    readDataWithTimeout(timeout, 0, tag);
}

void GCDStreamSocket::readDataWithTimeout(double timeout, uint64_t maxLength, int64_t tag) {
    auto packet = std::make_shared<GCDStreamReadPacket>();
    packet->maxLength = maxLength;
    packet->timeout = timeout;
    packet->tag = tag;
    impl_->enqueueRead(std::move(packet));
}

void GCDStreamSocket::readDataToLength(uint64_t length, double timeout, int64_t tag) {
    if (length == 0) return;
    auto packet = std::make_shared<GCDStreamReadPacket>();
    packet->readLength = length;
    packet->timeout = timeout;
    packet->tag = tag;
    impl_->enqueueRead(std::move(packet));
}

void GCDStreamSocket::readDataToData(std::span<const uint8_t> terminator, double timeout,
                                     int64_t tag) {
    readDataToData(terminator, timeout, 0, tag);
}

void GCDStreamSocket::readDataToData(std::span<const uint8_t> terminator, double timeout,
                                     uint64_t maxLength, int64_t tag) {
    if (terminator.empty()) return;
    if (maxLength > 0 && maxLength < terminator.size()) return;
    auto packet = std::make_shared<GCDStreamReadPacket>();
    packet->maxLength = maxLength;
    packet->timeout = timeout;
    packet->term = std::vector<uint8_t>(terminator.begin(), terminator.end());
    packet->tag = tag;
    impl_->enqueueRead(std::move(packet));
}

void GCDStreamSocket::Impl::maybeDequeueRead() {
    if (currentRead || !(flags & kStateConnected)) return;
    if (!readQueue.empty()) {
        currentRead = readQueue.front();
        readQueue.pop_front();
        if (currentRead->kind == qv::detail::GCDStreamPacket::Special) {
            flags |= kStateTLSReadStarting;
            maybeStartTLS();
        } else {
            ++readsStarted;
            kickDeferredConnect();
            startOperationTimer<ReadSide>(static_cast<GCDStreamReadPacket&>(*currentRead).timeout);
            doReadData();
        }
    } else if (flags & kStateCloseAfterReads) {
        if (!((flags & kStateCloseAfterWrites) && (!writeQueue.empty() || currentWrite)))
            closeWithError(std::nullopt);
    }
}

// A deferred Fast Open connect sends its SYN with the first write; a read
// that comes first would wait forever, so an empty send starts the handshake.
void GCDStreamSocket::Impl::kickDeferredConnect() {
    if (!tfoDeferred) return;
    tfoDeferred = false;
    if (currentWrite || !writeQueue.empty()) return;
    ::send(connectedFD(), "", 0, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void GCDStreamSocket::Impl::doReadData() {
    if (!currentRead || (flags & kStateReadsPaused) ||
        currentRead->kind != qv::detail::GCDStreamPacket::Read || handshaking())
        return;
    auto packetHold = std::static_pointer_cast<GCDStreamReadPacket>(currentRead);
    GCDStreamReadPacket& packet = *packetHold;

    bool done = false;
    std::optional<QVError> error;
    bool waiting = false;
    bool eof = flags & kStateReadEOF;
    uint64_t passBytes = 0;

    // 1. Bytes waiting in the pre-buffer.
    if (preBuffer.availableBytes() > 0) {
        uint64_t n = packet.term ? packet.readLengthForTermWithPreBuffer(preBuffer, &done)
                                 : packet.readLengthForNonTermWithHint(preBuffer.availableBytes());
        packet.ensureCapacityForAdditionalDataOfLength(n);
        std::memcpy(packet.writePointer(), preBuffer.readBuffer(), n);
        preBuffer.didRead(n);
        packet.bytesDone += n;
        passBytes += n;
        if (packet.readLength > 0) {
            done = packet.bytesDone == packet.readLength;
        } else if (packet.term) {
            if (!done && packet.maxLength > 0 && packet.bytesDone >= packet.maxLength)
                error = gcdReadMaxedOutError();
        } else {
            done = packet.maxLength > 0 && packet.bytesDone == packet.maxLength;
        }
    }

    // 2. The descriptor, through the TLS session when secure.
    if (!done && !error && !eof) readStream(packet, &done, &error, &eof, &waiting, &passBytes);
    if (!(flags & kStateStarted)) return;

    if (!done && packet.readLength == 0 && !packet.term && passBytes > 0) done = true;

    if (done) {
        completeCurrentRead();
        if (!error && (!eof || preBuffer.availableBytes() > 0)) {
            maybeDequeueRead();
            if (!(flags & kStateStarted)) return;
        }
        // The next read tries the descriptor itself.
        waiting = false;
    } else if (passBytes > 0) {
        int64_t tag = packet.tag;
        notify([passBytes, tag](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
            d.socketDidReadPartialDataOfLength(s, passBytes, tag);
        });
    }

    if (error) {
        closeWithError(error);
    } else if (eof) {
        doReadEOF();
    } else if (waiting) {
        resumeReadSource();
    } else if (!done) {
        // The descriptor kept filling the read: other work on the queue gets
        // a turn, then the read goes on (no readiness report would come for
        // bytes already there).
        post([started = readsStarted](Impl& d) {
            if (d.readsStarted == started) d.doReadData();
        });
    }
}

namespace {

constexpr size_t kReadScratchSize = 131072;
// Passes of one read over a descriptor that keeps filling the buffer.
constexpr int kMaxReadPasses = 16;
// Room a waiting read may keep.
constexpr size_t kIdleReadRoom = 4096;

// Reads land here when they bring more than the packet was made ready for,
// and are copied into the packet at their exact length. Borrowed for one
// read; as many wait for the next reads as the core pool has workers.
QVScratchPool& readScratchPool() {
    static QVScratchPool* pool = new QVScratchPool(
        kReadScratchSize,
        std::clamp<size_t>(std::thread::hardware_concurrency(), 4, QVScratchPool::kMaxKept));
    return *pool;
}

}  // namespace

void GCDStreamSocket::Impl::readStream(GCDStreamReadPacket& packet, bool* done,
                                       std::optional<QVError>* error, bool* eof, bool* waiting,
                                       uint64_t* passBytes) {
    const QVScratchPool::Lease lease = readScratchPool().lease();
    uint8_t* scratch = lease.get();
    const int fd = connectedFD();
    const bool secure = flags & kStateSecure;
    FDWatcher* w = watcher();
    for (int pass = 0; pass < kMaxReadPasses; ++pass) {
        uint64_t want = packet.readLength > 0  ? packet.readLength - packet.bytesDone
                        : packet.maxLength > 0 ? packet.maxLength - packet.bytesDone
                                               : kReadScratchSize;
        size_t length = static_cast<size_t>(std::min<uint64_t>(want, kReadScratchSize));
        if (length == 0) break;
        // Reads of a length or of what is available take as many bytes as
        // the last read brought straight into the packet (the zero fill of
        // that room is cheaper than a copy); anything beyond goes through
        // the scratch buffer. Delimiter reads go through the scratch buffer
        // whole, to be split at the delimiter.
        size_t direct = packet.term ? 0 : std::min(length, lastReadLength);
        if (direct > 0) packet.ensureCapacityForAdditionalDataOfLength(direct);
        uint8_t* first = direct > 0 ? packet.writePointer() : scratch;
        size_t firstLength = direct > 0 ? direct : length;
        size_t secondLength = direct > 0 ? length - direct : 0;
        ssize_t r;
        if (secure) {
            r = sslPull(first, firstLength, scratch, secondLength, error);
            if (r == -1) *waiting = true;
            if (r < 0) return;
        } else {
            iovec parts[2] = {{first, firstLength}, {scratch, secondLength}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = secondLength > 0 ? 2 : 1;
            if (w) w->willTry(FDWatcher::Read);
            r = ::recvmsg(fd, &message, MSG_DONTWAIT);
            if (r < 0) {
                if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) {
                    *waiting = true;
                    // An idle connection waits with nothing read: the room
                    // made for the read goes back to the allocator until
                    // bytes come.
                    if (packet.bytesDone == 0 && packet.startOffset == 0 &&
                        packet.buffer.capacity() > kIdleReadRoom)
                        std::vector<uint8_t>().swap(packet.buffer);
                } else {
                    *error = gcdErrnoError(errno, "Error in read() function");
                }
                return;
            }
        }
        if (r == 0) {
            *eof = true;
            return;
        }
        size_t n = static_cast<size_t>(r);
        lastReadLength = n;
        if (n == length && w) w->readFoundBytes();
        if (packet.term) {
            bool found = false;
            uint64_t take = packet.readLengthForTermWithBytes(scratch, n, &found);
            packet.append(scratch, take);
            *passBytes += take;
            if (take < n) {
                // Bytes past the delimiter wait for the next read.
                preBuffer.ensureCapacityForWrite(n - take);
                std::memcpy(preBuffer.writeBuffer(), scratch + take, n - take);
                preBuffer.didWrite(n - take);
            }
            *done = found;
            if (!found && packet.maxLength > 0 && packet.bytesDone >= packet.maxLength)
                *error = gcdReadMaxedOutError();
        } else {
            size_t inPlace = std::min(n, direct);
            packet.bytesDone += inPlace;
            packet.append(scratch, n - inPlace);
            *passBytes += n;
            *done = packet.readLength > 0
                        ? packet.bytesDone == packet.readLength
                        : packet.maxLength > 0 && packet.bytesDone == packet.maxLength;
        }
        if (*done || *error) return;
        // A read of what is available takes one pass.
        if (packet.readLength == 0 && !packet.term) return;
        // A short plain read drained the descriptor; a short secure one only
        // drained what the session had, so it tries again. Once the peer has
        // hung up no readiness report follows: the end of the stream is read
        // now instead of waited for.
        if (n < length && !secure && !peerHungUp) {
            *waiting = true;
            return;
        }
    }
}

size_t GCDStreamSocketReleaseIdleReadBuffers() { return readScratchPool().releaseIdle(); }

void GCDStreamSocket::Impl::checkReadIdle(uint64_t readsStartedThen) {
    // A read started since then looks after the descriptor itself.
    if (readsStarted != readsStartedThen) return;
    checkEndOfStreamWhileIdle();
}

// Nobody asked for bytes and the peer hung up: find out whether the stream
// has ended (bytes still waiting are read first, by the reads to come).
void GCDStreamSocket::Impl::checkEndOfStreamWhileIdle() {
    if (!(flags & kStateStarted) || !(flags & kStateConnected) || !sourcesActive) return;
    if (currentRead || !readQueue.empty() || (flags & kStateReadEOF) || handshaking()) return;
    if (flags & kStateSecure) {
        // Decrypting what is there reveals a close_notify or a cut.
        sslDrainIntoPreBuffer();
        if ((flags & kStateStarted) && (flags & kStateReadEOF)) doReadEOF();
        return;
    }
    char probe;
    const ssize_t n = ::recv(connectedFD(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
        doReadEOF();
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The probe takes the pending error (a reset) off the socket: report
        // it here, or the next read finds a plain end of stream.
        closeWithError(gcdErrnoError(errno, "Error in recv() function"));
    }
}

void GCDStreamSocket::Impl::doReadEOF() {
    if (!(flags & kStateStarted)) return;
    flags |= kStateReadEOF;

    bool shouldDisconnect = false;
    std::optional<QVError> error;
    if (flags & (kStateTLSReadStarting | kStateTLSWriteStarting)) {
        shouldDisconnect = true;
        error =
            tlsError(GCDStreamSocketSSLClosedAbort, "the connection closed during the handshake");
    } else if (flags & kStateReadClosed) {
        shouldDisconnect = false;
    } else if (preBuffer.availableBytes() > 0) {
        shouldDisconnect = false;
    } else if ((config & kConfigHalfDuplex) && (flags & kStateSecure) &&
               !tls->closeNotifyReceived()) {
        // A secure stream that ends without close_notify may have been cut:
        // that ends the connection with its error, half-close or not.
        shouldDisconnect = true;
    } else if ((config & kConfigHalfDuplex) && (flags & kStateWriteClosed)) {
        // Both directions have ended.
        closeWithError(std::nullopt);
        return;
    } else if (config & kConfigHalfDuplex) {
        // Only an error or a hang-up of both directions ends the connection
        // here; a full send buffer (a slow peer) is no reason to.
        pollfd p{connectedFD(), POLLOUT, 0};
        if (::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            flags |= kStateReadClosed;
            notify([](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
                d.socketDidCloseReadStream(s);
            });
        } else {
            shouldDisconnect = true;
        }
    } else {
        shouldDisconnect = true;
    }

    if (!shouldDisconnect) {
        suspendReadSource();
        return;
    }
    if (!error) {
        // A secure stream ends cleanly only after the peer's close_notify.
        if ((flags & kStateSecure) && !tls->closeNotifyReceived())
            error = tls->error().code == GCDStreamSocketSSLClosedAbort
                        ? tls->error()
                        : tlsError(GCDStreamSocketSSLClosedAbort,
                                   "the stream ended without close_notify");
        else
            error = gcdConnectionClosedError();
    }
    // A reset seen as the end of the stream is a failure, not an orderly end.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (error && error->code == GCDStreamSocketClosedError && connectedFD() >= 0 &&
        ::getsockopt(connectedFD(), SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0)
        error = gcdErrnoError(pending, "Connection reset at the end of the stream");
    closeWithError(error);
}

void GCDStreamSocket::Impl::completeCurrentRead() {
    auto packet = std::static_pointer_cast<GCDStreamReadPacket>(currentRead);
    packet->buffer.resize(packet->startOffset + packet->bytesDone);
    auto data = std::make_shared<std::vector<uint8_t>>(std::move(packet->buffer));
    int64_t tag = packet->tag;
    endCurrentRead();
    notify([data, tag](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
        d.socketDidReadData(s, std::move(*data), tag);
    });
    // After a hang-up nothing else will report the end of the stream: look
    // once the delegate has had the chance to ask for more.
    if (peerHungUp) post([started = readsStarted](Impl& impl) { impl.checkReadIdle(started); });
}

void GCDStreamSocket::Impl::endCurrentRead() { endOperation<ReadSide>(); }

// ---------------------------------------------------------------------------
// Write requests

void GCDStreamSocket::Impl::enqueueWrite(std::shared_ptr<GCDStreamWritePacket> packet) {
    auto enqueue = [packet](Impl& d) {
        if (!(d.flags & kStateStarted) || (d.flags & kStateNoNewIO)) return;
        // Nothing goes out after the end of the sending direction.
        if (d.flags & (kStateCloseWriteAfterWrites | kStateWriteClosed)) return;
        d.writeQueue.push_back(packet);
        // Writes that arrive together leave together: one send after them
        // gathers them all. A write in progress takes them along anyway.
        if (d.currentWrite || d.writeFlushPosted) return;
        d.writeFlushPosted = true;
        d.post([](Impl& impl) {
            impl.writeFlushPosted = false;
            impl.maybeDequeueWrite();
        });
    };
    // As for reads: taken at once on the socket queue.
    if (onSocketQueue())
        enqueue(*this);
    else
        post(std::move(enqueue));
}

void GCDStreamSocket::writeData(std::shared_ptr<const Bytes> data, double timeout, int64_t tag) {
    if (!data || data->empty()) return;
    auto packet = std::make_shared<GCDStreamWritePacket>();
    packet->buffer = std::move(data);
    packet->timeout = timeout;
    packet->tag = tag;
    impl_->enqueueWrite(std::move(packet));
}

void GCDStreamSocket::writeData(Bytes data, double timeout, int64_t tag) {
    writeData(std::make_shared<const Bytes>(std::move(data)), timeout, tag);
}

void GCDStreamSocket::Impl::maybeDequeueWrite() {
    if (currentWrite || !(flags & kStateConnected)) return;
    if (!writeQueue.empty()) {
        currentWrite = writeQueue.front();
        writeQueue.pop_front();
        if (currentWrite->kind == qv::detail::GCDStreamPacket::Special) {
            flags |= kStateTLSWriteStarting;
            maybeStartTLS();
        } else {
            startOperationTimer<WriteSide>(
                static_cast<GCDStreamWritePacket&>(*currentWrite).timeout);
            doWriteData();
        }
    } else if (flags & kStateCloseAfterWrites) {
        if (!((flags & kStateCloseAfterReads) && (!readQueue.empty() || currentRead)))
            closeWithError(std::nullopt);
    } else if (flags & kStateCloseWriteAfterWrites) {
        closeWriteStream();
    }
}

void GCDStreamSocket::Impl::closeWriteStream() {
    const int fd = connectedFD();
    if (fd < 0) return;
    if ((flags & kStateSecure) && tls) {
        // close_notify goes first; when the descriptor cannot take all of it
        // now, the rest leaves on the next write readiness (sslWrite comes
        // back here once it has).
        tls->shutdown();
        std::optional<QVError> error;
        switch (sslFlush(&error)) {
            case SSLFlush::Failed:
                closeWithError(error);
                return;
            case SSLFlush::Waiting:
                return;
            case SSLFlush::Flushed:
                break;
        }
    }
    flags &= ~kStateCloseWriteAfterWrites;
    flags |= kStateWriteClosed;
    if (::shutdown(fd, SHUT_WR) != 0 && errno != ENOTCONN) {
        closeWithError(gcdErrnoError(errno, "Error in shutdown() function"));
        return;
    }
    suspendWriteSource();
    if (flags & kStateReadClosed) closeWithError(std::nullopt);
}

void GCDStreamSocket::Impl::doWriteData() {
    if (!(flags & kStateConnected) || handshaking()) return;
    if (flags & kStateSecure) {
        // Secure writes also flush what the session produced by itself.
        sslWrite();
        return;
    }
    if (!currentWrite || (flags & kStateWritesPaused) ||
        currentWrite->kind != qv::detail::GCDStreamPacket::Write)
        return;
    writePlain();
}

namespace {
// One send gathers the current write and the writes queued behind it, up to
// these bounds. Much larger sends hold the socket's lock so long that the
// acknowledgements pile up behind it, and throughput drops.
constexpr size_t kMaxGatheredWrites = 64;
constexpr uint64_t kMaxGatheredBytes = 1 << 20;
}  // namespace

void GCDStreamSocket::Impl::writePlain() {
    const int fd = connectedFD();
    FDWatcher* w = watcher();
    while (currentWrite) {
        iovec parts[kMaxGatheredWrites];
        size_t count = 0;
        uint64_t total = 0;
        auto gather = [&](GCDStreamWritePacket& p) {
            size_t length = p.buffer->size() - p.bytesDone;
            parts[count++] = {const_cast<uint8_t*>(p.buffer->data() + p.bytesDone), length};
            total += length;
        };
        gather(static_cast<GCDStreamWritePacket&>(*currentWrite));
        for (const auto& next : writeQueue) {
            if (count == kMaxGatheredWrites || total >= kMaxGatheredBytes ||
                next->kind != qv::detail::GCDStreamPacket::Write)
                break;
            gather(static_cast<GCDStreamWritePacket&>(*next));
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        if (w) w->willTry(FDWatcher::Write);
        ssize_t r = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) {
                flags &= ~kStateWritable;
                resumeWriteSource();
            } else {
                closeWithError(gcdErrnoError(errno, "Error in write() function"));
            }
            return;
        }
        tfoDeferred = false;
        accountWritten(static_cast<uint64_t>(r));
        if (static_cast<uint64_t>(r) < total) {
            // A short write means the descriptor's buffer is full.
            flags &= ~kStateWritable;
            resumeWriteSource();
            return;
        }
    }
    // A TLS start or a close after writing may wait behind the writes.
    maybeDequeueWrite();
}

void GCDStreamSocket::Impl::accountWritten(uint64_t n) {
    // The writes finished here are reported together, in order, before the
    // progress of the one left partly written.
    std::shared_ptr<std::vector<int64_t>> finished;
    std::optional<std::pair<uint64_t, int64_t>> partial;
    while (currentWrite) {
        auto& packet = static_cast<GCDStreamWritePacket&>(*currentWrite);
        uint64_t take = std::min<uint64_t>(n, packet.buffer->size() - packet.bytesDone);
        packet.bytesDone += take;
        n -= take;
        int64_t tag = packet.tag;
        if (packet.bytesDone < packet.buffer->size()) {
            if (take > 0) partial = {take, tag};
            break;
        }
        if (!finished) finished = std::make_shared<std::vector<int64_t>>();
        finished->push_back(tag);
        endCurrentWrite();
        // The next queued write goes on at once; anything else (a TLS start)
        // waits for maybeDequeueWrite.
        if (writeQueue.empty() || writeQueue.front()->kind != qv::detail::GCDStreamPacket::Write)
            break;
        currentWrite = writeQueue.front();
        writeQueue.pop_front();
        startOperationTimer<WriteSide>(static_cast<GCDStreamWritePacket&>(*currentWrite).timeout);
    }
    if (finished)
        notify([finished](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
            for (int64_t tag : *finished) d.socketDidWriteDataWithTag(s, tag);
        });
    if (partial)
        notify([partial = *partial](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
            d.socketDidWritePartialDataOfLength(s, partial.first, partial.second);
        });
}

void GCDStreamSocket::Impl::endCurrentWrite() { endOperation<WriteSide>(); }
