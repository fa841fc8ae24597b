// GCDStreamSocket: read and write queues, readiness sources, end of stream
// and timeouts.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "GCDStreamSocket.h"
#include "GCDStreamSocketImpl.h"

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
// Readiness sources

void GCDStreamSocket::Impl::setupReadAndWriteSources() {
    int fd = connectedFD();
    if (fd < 0) return;
    if (socket4FD >= 0 && !watcher4) watcher4 = makeWatcher(socket4FD, AF_INET);
    if (socket4FD < 0 && socket6FD >= 0 && !watcher6) watcher6 = makeWatcher(socket6FD, AF_INET6);
    if (socket4FD < 0 && socket6FD < 0 && socketUN >= 0 && !watcherUN)
        watcherUN = makeWatcher(socketUN, AF_UNIX);
    sourcesActive = true;
    socketFDBytesAvailable = 0;
    flags |= kStateReadSourceSuspended;
    resumeReadSource();
    flags |= kStateWritable | kStateWriteSourceSuspended;
}

void GCDStreamSocket::Impl::suspendReadSource() { flags |= kStateReadSourceSuspended; }

// The sources are level-triggered: a resumed source keeps reporting while
// its descriptor is ready, so resuming always arms the watcher.
void GCDStreamSocket::Impl::resumeReadSource() {
    flags &= ~kStateReadSourceSuspended;
    if (sourcesActive)
        if (auto* w = connectedWatcher()) w->arm(FDWatcher::Read);
}

void GCDStreamSocket::Impl::suspendWriteSource() { flags |= kStateWriteSourceSuspended; }

void GCDStreamSocket::Impl::resumeWriteSource() {
    flags &= ~kStateWriteSourceSuspended;
    if (sourcesActive)
        if (auto* w = connectedWatcher()) w->arm(FDWatcher::Write);
}

void GCDStreamSocket::Impl::readSourceEvent() {
    if (flags & kStateReadSourceSuspended) return;
    if (plainReads()) {
        // A pending read takes the bytes itself and arms the source again
        // only when it has to wait.
        if (currentRead && !(flags & kStateReadsPaused)) {
            socketFDBytesAvailable = 1;
            doReadData();
        } else {
            probeIdleReadable();
        }
        return;
    }
    int fd = connectedFD();
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) == 0 && available > 0) {
        socketFDBytesAvailable = static_cast<uint64_t>(available);
        doReadData();
    } else {
        // Nothing queued: end of stream, a pending error, or a stale event.
        char probe;
        ssize_t r = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Stale readiness; keep waiting.
        } else if (r == 0) {
            socketFDBytesAvailable = 0;
            doReadEOF();
        } else {
            socketFDBytesAvailable = 1;
            doReadData();
        }
    }
    if (writeWantsRead && (flags & kStateSecure)) {
        writeWantsRead = false;
        doWriteData();
    }
    // Bytes wait and nobody asked for them: a resumed source would only
    // report again to be suspended, so suspend it now.
    if (!currentRead && socketFDBytesAvailable > 0) suspendReadSource();
    // While a handshake waits for the trust answer there is nothing to do
    // with new bytes; stop listening so the source does not spin.
    if ((flags & kStateTLSReadStarting) && ssl &&
        lastSSLHandshakeError == GCDStreamSocketSSLPeerAuthCompleted)
        suspendReadSource();
    if (sourcesActive && !(flags & kStateReadSourceSuspended))
        if (auto* w = connectedWatcher()) w->arm(FDWatcher::Read);
}

void GCDStreamSocket::Impl::writeSourceEvent() {
    if (flags & kStateWriteSourceSuspended) return;
    flags |= kStateWritable;
    doWriteData();
    if (readWantsWrite && (flags & kStateSecure)) {
        readWantsWrite = false;
        doReadData();
    }
    // Plain writes arm the source themselves when the descriptor is full;
    // armed without a write waiting it would only report a writable socket
    // again and again.
    if (!ssl) return;
    if (sourcesActive && !(flags & kStateWriteSourceSuspended))
        if (auto* w = connectedWatcher()) w->arm(FDWatcher::Write);
}

// ---------------------------------------------------------------------------
// Read requests

void GCDStreamSocket::Impl::enqueueRead(std::shared_ptr<GCDStreamReadPacket> packet) {
    post([packet](Impl& d) {
        if (!(d.flags & kStateStarted) || (d.flags & kStateNoNewIO)) return;
        d.readQueue.push_back(packet);
        d.maybeDequeueRead();
    });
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
            setupReadTimer(static_cast<GCDStreamReadPacket&>(*currentRead).timeout);
            doReadData();
        }
    } else if (flags & kStateCloseAfterReads) {
        if (!((flags & kStateCloseAfterWrites) && (!writeQueue.empty() || currentWrite)))
            closeWithError(std::nullopt);
    } else if (flags & kStateSecure) {
        flushSSLBuffers();
        if (preBuffer.availableBytes() == 0) resumeReadSource();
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
    if (!currentRead || (flags & kStateReadsPaused)) {
        if (flags & kStateSecure) flushSSLBuffers();
        if (socketFDBytesAvailable > 0) suspendReadSource();
        return;
    }
    const bool plain = plainReads();
    if (!plain && socketFDBytesAvailable == 0 && !(flags & kStateReadEOF)) {
        // The last report is used up; ask the descriptor before waiting for
        // the next readiness event.
        int available = 0;
        if (::ioctl(connectedFD(), FIONREAD, &available) == 0 && available > 0)
            socketFDBytesAvailable = static_cast<uint64_t>(available);
    }
    // Plain reads just try the descriptor: a read that finds nothing costs no
    // more than asking how much there is.
    uint64_t estimate = plain                    ? 1
                        : (flags & kStateSecure) ? sslEstimatedBytesAvailable()
                                                 : socketFDBytesAvailable;
    if (estimate == 0 && preBuffer.availableBytes() == 0) {
        resumeReadSource();
        return;
    }
    if (flags & kStateTLSReadStarting) {
        // The handshake owns the socket.
        if ((flags & kStateTLSWriteStarting) &&
            lastSSLHandshakeError == GCDStreamSocketSSLWouldBlock)
            sslContinueHandshake();
        else
            suspendReadSource();
        return;
    }
    auto packetHold = std::static_pointer_cast<GCDStreamReadPacket>(currentRead);
    GCDStreamReadPacket& packet = *packetHold;

    bool done = false;
    std::optional<QVError> error;
    bool waiting = estimate == 0;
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

    // 2. The descriptor (or the TLS engine).
    if (plain) {
        if (!done && !error && !eof) readPlain(packet, &done, &error, &eof, &waiting, &passBytes);
    } else if (!done && !error && !eof && estimate > 0) {
        bool readIntoPreBuffer = false;
        uint64_t length = 0;
        if (flags & kStateSecure) {
            uint64_t defaultLength = estimate > 32768 ? estimate + 16384 : 32768;
            length = packet.optimalReadLengthWithDefault(defaultLength, &readIntoPreBuffer);
        } else if (packet.term) {
            length = packet.readLengthForTermWithHint(estimate, &readIntoPreBuffer);
        } else {
            length = packet.readLengthForNonTermWithHint(estimate);
        }
        uint8_t* buffer = nullptr;
        if (readIntoPreBuffer) {
            preBuffer.ensureCapacityForWrite(length);
            buffer = preBuffer.writeBuffer();
        } else {
            packet.ensureCapacityForAdditionalDataOfLength(length);
            buffer = packet.writePointer();
        }

        uint64_t bytesRead = 0;
        if (flags & kStateSecure) {
            bytesRead = sslReadInto(buffer, length, &waiting, &eof, &error);
        } else {
            ssize_t r = ::recv(connectedFD(), buffer, length, MSG_DONTWAIT);
            if (r < 0) {
                if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)
                    waiting = true;
                else
                    error = gcdErrnoError(errno, "Error in read() function");
                socketFDBytesAvailable = 0;
            } else if (r == 0) {
                eof = true;
                socketFDBytesAvailable = 0;
            } else {
                bytesRead = static_cast<uint64_t>(r);
                if (bytesRead < length)
                    socketFDBytesAvailable = 0;
                else
                    socketFDBytesAvailable -= std::min(socketFDBytesAvailable, bytesRead);
                if (socketFDBytesAvailable == 0) waiting = true;
            }
        }

        if (bytesRead > 0) {
            if (packet.readLength > 0) {
                packet.bytesDone += bytesRead;
                passBytes += bytesRead;
                done = packet.bytesDone == packet.readLength;
            } else if (packet.term) {
                if (readIntoPreBuffer) {
                    preBuffer.didWrite(bytesRead);
                    uint64_t n = packet.readLengthForTermWithPreBuffer(preBuffer, &done);
                    packet.ensureCapacityForAdditionalDataOfLength(n);
                    std::memcpy(packet.writePointer(), preBuffer.readBuffer(), n);
                    preBuffer.didRead(n);
                    packet.bytesDone += n;
                    passBytes += n;
                } else {
                    int64_t overflow = packet.searchForTermAfterPreBuffering(bytesRead);
                    if (overflow == 0) {
                        packet.bytesDone += bytesRead;
                        passBytes += bytesRead;
                        done = true;
                    } else if (overflow > 0) {
                        uint64_t keep = bytesRead - static_cast<uint64_t>(overflow);
                        preBuffer.ensureCapacityForWrite(static_cast<size_t>(overflow));
                        std::memcpy(preBuffer.writeBuffer(), packet.writePointer() + keep,
                                    static_cast<size_t>(overflow));
                        preBuffer.didWrite(static_cast<size_t>(overflow));
                        packet.bytesDone += keep;
                        passBytes += keep;
                        done = true;
                    } else {
                        packet.bytesDone += bytesRead;
                        passBytes += bytesRead;
                    }
                }
                if (!done && packet.maxLength > 0 && packet.bytesDone >= packet.maxLength)
                    error = gcdReadMaxedOutError();
            } else {
                if (readIntoPreBuffer) {
                    preBuffer.didWrite(bytesRead);
                    packet.ensureCapacityForAdditionalDataOfLength(bytesRead);
                    std::memcpy(packet.writePointer(), preBuffer.readBuffer(), bytesRead);
                    preBuffer.didRead(bytesRead);
                }
                packet.bytesDone += bytesRead;
                passBytes += bytesRead;
                done = true;
            }
        }
    }

    if (!done && packet.readLength == 0 && !packet.term && passBytes > 0) done = true;

    if (done) {
        completeCurrentRead(plain);
        if (!error && (!eof || preBuffer.availableBytes() > 0)) {
            maybeDequeueRead();
            if (!(flags & kStateStarted)) return;
        }
        // The next read, or the idle check after the delegate has heard of
        // this one, decides whether to watch the descriptor.
        if (plain) waiting = false;
    } else if (passBytes > 0) {
        waiting = true;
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
    }
}

bool GCDStreamSocket::Impl::plainReads() const {
    return !ssl && !(flags & (kStateSecure | kStateTLSReadStarting));
}

namespace {

constexpr size_t kReadScratchSize = 131072;
// Passes of one plain read over a descriptor that keeps filling the buffer.
constexpr int kMaxReadPasses = 16;

// Plain reads land here when they bring more than the packet was made ready
// for, and are copied into the packet at their exact length. One per thread,
// made on first use.
uint8_t* readScratch() {
    thread_local std::unique_ptr<uint8_t[]> scratch;
    if (!scratch) scratch.reset(new uint8_t[kReadScratchSize]);
    return scratch.get();
}

}  // namespace

void GCDStreamSocket::Impl::readPlain(GCDStreamReadPacket& packet, bool* done,
                                      std::optional<QVError>* error, bool* eof, bool* waiting,
                                      uint64_t* passBytes) {
    uint8_t* scratch = readScratch();
    const int fd = connectedFD();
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
        iovec parts[2] = {{packet.writePointer(), direct}, {scratch, length - direct}};
        msghdr message{};
        message.msg_iov = direct > 0 ? parts : parts + 1;
        message.msg_iovlen = direct > 0 && direct < length ? 2 : 1;
        ssize_t r = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)
                *waiting = true;
            else
                *error = gcdErrnoError(errno, "Error in read() function");
            socketFDBytesAvailable = 0;
            return;
        }
        if (r == 0) {
            *eof = true;
            socketFDBytesAvailable = 0;
            return;
        }
        size_t n = static_cast<size_t>(r);
        lastReadLength = n;
        socketFDBytesAvailable = n == length ? 1 : 0;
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
        if (n < length) {
            *waiting = true;
            return;
        }
    }
}

void GCDStreamSocket::Impl::checkReadIdle(uint64_t readsStartedThen) {
    // A read started since then looks after the descriptor itself.
    if (readsStarted != readsStartedThen) return;
    if (!(flags & kStateStarted) || !(flags & kStateConnected) || !sourcesActive) return;
    if (currentRead || !readQueue.empty() || !plainReads()) return;
    if (flags & kStateReadEOF) return;
    if (socketFDBytesAvailable == 0)
        resumeReadSource();
    else
        probeIdleReadable();
}

// Nobody asked for bytes: find out whether some wait (then stay quiet until a
// read comes), the stream ended, or nothing is there yet (keep watching).
void GCDStreamSocket::Impl::probeIdleReadable() {
    char probe;
    ssize_t r = ::recv(connectedFD(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) {
        socketFDBytesAvailable = 1;
        suspendReadSource();
    } else if (r == 0) {
        socketFDBytesAvailable = 0;
        doReadEOF();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        socketFDBytesAvailable = 0;
        resumeReadSource();
    } else {
        // A pending error surfaces with the next read.
        socketFDBytesAvailable = 1;
        suspendReadSource();
    }
}

void GCDStreamSocket::Impl::doReadEOF() {
    if (!(flags & kStateStarted)) return;
    flags |= kStateReadEOF;
    if (flags & kStateSecure) flushSSLBuffers();

    bool shouldDisconnect = false;
    std::optional<QVError> error;
    if (flags & (kStateTLSReadStarting | kStateTLSWriteStarting)) {
        shouldDisconnect = true;
        error = gcdSSLError(GCDStreamSocketSSLClosedAbort, "connection closed during handshake");
    } else if (flags & kStateReadClosed) {
        shouldDisconnect = false;
    } else if (preBuffer.availableBytes() > 0) {
        shouldDisconnect = false;
    } else if (config & kConfigHalfDuplex) {
        pollfd p{connectedFD(), POLLOUT, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP))) {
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
        if ((flags & kStateSecure) && sslErrCode != 0 &&
            sslErrCode != GCDStreamSocketSSLClosedGraceful)
            error = gcdSSLError(sslErrCode, sslFailureDetail);
        else
            error = gcdConnectionClosedError();
    }
    closeWithError(error);
}

void GCDStreamSocket::Impl::completeCurrentRead(bool thenCheckIdle) {
    auto packet = std::static_pointer_cast<GCDStreamReadPacket>(currentRead);
    packet->buffer.resize(packet->startOffset + packet->bytesDone);
    auto data = std::make_shared<std::vector<uint8_t>>(std::move(packet->buffer));
    int64_t tag = packet->tag;
    endCurrentRead();
    auto queue = delegateQueue;
    auto d = delegate.lock();
    if (!thenCheckIdle || !queue || !d) {
        notify([data, tag](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
            d.socketDidReadData(s, std::move(*data), tag);
        });
        if (thenCheckIdle)
            post([started = readsStarted](Impl& impl) { impl.checkReadIdle(started); });
        return;
    }
    // The delegate usually asks for the next read from inside the callback;
    // checking the descriptor only after it has run spares a readiness
    // round trip whenever it does.
    std::shared_ptr<GCDStreamSocket> s = (flags & kStateDeallocating) ? nullptr : self.lock();
    queue->async(
        [d = std::move(d), s = std::move(s), data, tag, weak = self, started = readsStarted] {
            d->socketDidReadData(s.get(), std::move(*data), tag);
            if (auto socket = weak.lock())
                socket->impl_->post([started](Impl& impl) { impl.checkReadIdle(started); });
        });
}

void GCDStreamSocket::Impl::endCurrentRead() {
    if (readTimer) {
        readTimer->cancel();
        readTimer.reset();
    }
    currentRead.reset();
}

namespace {
qv::dispatch::Duration seconds(double value) {
    return std::chrono::duration_cast<qv::dispatch::Duration>(std::chrono::duration<double>(value));
}
}  // namespace

// One-shot time-out of the current read or write. A timer that has since
// been replaced (a new operation started) finds itself no longer in its slot
// and does nothing.
void GCDStreamSocket::Impl::startOperationTimer(double timeout,
                                                std::shared_ptr<TimerSource> Impl::*slot,
                                                void (Impl::*onTimeout)()) {
    if (timeout < 0) return;
    auto& timer = this->*slot;
    timer = TimerSource::create(socketQueue);
    auto weak = self;
    auto* raw = timer.get();
    timer->setEventHandler([weak, raw, slot, onTimeout] {
        auto s = weak.lock();
        if (!s || ((*s->impl_).*slot).get() != raw) return;
        ((*s->impl_).*onTimeout)();
    });
    timer->setTimer(seconds(timeout), qv::dispatch::Duration::zero(), std::chrono::milliseconds(0));
    timer->resume();
}

void GCDStreamSocket::Impl::setupReadTimer(double timeout) {
    startOperationTimer(timeout, &Impl::readTimer, &Impl::doReadTimeout);
}

void GCDStreamSocket::Impl::doReadTimeout() {
    flags |= kStateReadsPaused;
    auto d = delegate.lock();
    auto queue = delegateQueue;
    auto packet = std::dynamic_pointer_cast<GCDStreamReadPacket>(currentRead);
    if (d && queue && packet) {
        auto s = self.lock();
        int64_t tag = packet->tag;
        double elapsed = packet->timeout;
        uint64_t done = packet->bytesDone;
        queue->async([d, s, tag, elapsed, done] {
            double extension = d->socketShouldTimeoutReadWithTag(s.get(), tag, elapsed, done);
            if (s)
                s->impl_->post(
                    [extension](Impl& impl) { impl.doReadTimeoutWithExtension(extension); });
        });
    } else {
        doReadTimeoutWithExtension(0);
    }
}

void GCDStreamSocket::Impl::doReadTimeoutWithExtension(double extension) {
    auto packet = std::dynamic_pointer_cast<GCDStreamReadPacket>(currentRead);
    if (!packet) return;
    if (extension > 0) {
        packet->timeout += extension;
        setupReadTimer(extension);
        flags &= ~kStateReadsPaused;
        doReadData();
    } else {
        closeWithError(gcdReadTimeoutError());
    }
}

// ---------------------------------------------------------------------------
// Write requests

void GCDStreamSocket::Impl::enqueueWrite(std::shared_ptr<GCDStreamWritePacket> packet) {
    post([packet](Impl& d) {
        if (!(d.flags & kStateStarted) || (d.flags & kStateNoNewIO)) return;
        d.writeQueue.push_back(packet);
        d.maybeDequeueWrite();
    });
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
            setupWriteTimer(static_cast<GCDStreamWritePacket&>(*currentWrite).timeout);
            doWriteData();
        }
    } else if (flags & kStateCloseAfterWrites) {
        if (!((flags & kStateCloseAfterReads) && (!readQueue.empty() || currentRead)))
            closeWithError(std::nullopt);
    }
}

void GCDStreamSocket::Impl::doWriteData() {
    if (!currentWrite || (flags & kStateWritesPaused)) {
        if (flags & kStateWritable) suspendWriteSource();
        return;
    }
    if (!(flags & kStateWritable)) {
        resumeWriteSource();
        return;
    }
    if (flags & kStateTLSWriteStarting) {
        if ((flags & kStateTLSReadStarting) &&
            lastSSLHandshakeError == GCDStreamSocketSSLWouldBlock)
            sslContinueHandshake();
        else
            suspendWriteSource();
        return;
    }
    auto packetHold = std::static_pointer_cast<GCDStreamWritePacket>(currentWrite);
    GCDStreamWritePacket& packet = *packetHold;

    bool waiting = false;
    std::optional<QVError> error;
    uint64_t written = 0;
    if (flags & kStateSecure) {
        written = sslWriteCurrent(&waiting, &error);
    } else {
        const uint8_t* bytes = packet.buffer->data() + packet.bytesDone;
        size_t length = packet.buffer->size() - packet.bytesDone;
        tfoDeferred = false;
        ssize_t r = ::send(connectedFD(), bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)
                waiting = true;
            else
                error = gcdErrnoError(errno, "Error in write() function");
        } else {
            written = static_cast<uint64_t>(r);
        }
    }

    bool done = false;
    if (written > 0) {
        packet.bytesDone += written;
        done = packet.bytesDone == packet.buffer->size();
    }
    if (done) {
        int64_t tag = packet.tag;
        notify([tag](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
            d.socketDidWriteDataWithTag(s, tag);
        });
        endCurrentWrite();
        // The next write starts from the queue so completions never nest.
        if (!error) post([](Impl& d) { d.maybeDequeueWrite(); });
    } else {
        if (!waiting && !error) {
            // A short write means the descriptor's buffer is full.
            flags &= ~kStateWritable;
            resumeWriteSource();
        }
        if (written > 0) {
            int64_t tag = packet.tag;
            notify([written, tag](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
                d.socketDidWritePartialDataOfLength(s, written, tag);
            });
        }
    }
    if (waiting) {
        flags &= ~kStateWritable;
        resumeWriteSource();
    }
    if (error) closeWithError(error);
}

void GCDStreamSocket::Impl::endCurrentWrite() {
    if (writeTimer) {
        writeTimer->cancel();
        writeTimer.reset();
    }
    currentWrite.reset();
}

void GCDStreamSocket::Impl::setupWriteTimer(double timeout) {
    startOperationTimer(timeout, &Impl::writeTimer, &Impl::doWriteTimeout);
}

void GCDStreamSocket::Impl::doWriteTimeout() {
    flags |= kStateWritesPaused;
    auto d = delegate.lock();
    auto queue = delegateQueue;
    auto packet = std::dynamic_pointer_cast<GCDStreamWritePacket>(currentWrite);
    if (d && queue && packet) {
        auto s = self.lock();
        int64_t tag = packet->tag;
        double elapsed = packet->timeout;
        uint64_t done = packet->bytesDone;
        queue->async([d, s, tag, elapsed, done] {
            double extension = d->socketShouldTimeoutWriteWithTag(s.get(), tag, elapsed, done);
            if (s)
                s->impl_->post(
                    [extension](Impl& impl) { impl.doWriteTimeoutWithExtension(extension); });
        });
    } else {
        doWriteTimeoutWithExtension(0);
    }
}

void GCDStreamSocket::Impl::doWriteTimeoutWithExtension(double extension) {
    auto packet = std::dynamic_pointer_cast<GCDStreamWritePacket>(currentWrite);
    if (!packet) return;
    if (extension > 0) {
        packet->timeout += extension;
        setupWriteTimer(extension);
        flags &= ~kStateWritesPaused;
        doWriteData();
    } else {
        closeWithError(gcdWriteTimeoutError());
    }
}
