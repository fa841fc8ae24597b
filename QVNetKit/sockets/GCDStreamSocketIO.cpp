// GCDStreamSocket: read and write queues, readiness sources, end of stream
// and timeouts.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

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
    const std::vector<uint8_t>& t = *term;
    const uint64_t T = t.size();
    const uint64_t P = preBuffer.availableBytes();
    const uint64_t D = bytesDone;
    if (D + P < T) {
        *found = false;
        return P;
    }
    uint64_t M = maxLength > 0 ? std::min(P, maxLength - D) : P;
    // The terminator may straddle the bytes already in the packet and the
    // pre-buffered ones: search the last T-1 packet bytes followed by M
    // pre-buffered bytes.
    uint64_t carry = std::min<uint64_t>(D, T - 1);
    const uint8_t* tail = buffer.data() + startOffset + D - carry;
    const uint8_t* pre = preBuffer.readBuffer();
    auto byteAt = [&](uint64_t i) { return i < carry ? tail[i] : pre[i - carry]; };
    uint64_t total = carry + M;
    if (total >= T) {
        for (uint64_t start = 0; start + T <= total; ++start) {
            bool match = true;
            for (uint64_t k = 0; k < T; ++k) {
                if (byteAt(start + k) != t[k]) {
                    match = false;
                    break;
                }
            }
            if (match) {
                *found = true;
                return start + T - carry;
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
    if (socketFDBytesAvailable == 0 && !(flags & kStateReadEOF)) {
        // The last report is used up; ask the descriptor before waiting for
        // the next readiness event.
        int available = 0;
        if (::ioctl(connectedFD(), FIONREAD, &available) == 0 && available > 0)
            socketFDBytesAvailable = static_cast<uint64_t>(available);
    }
    uint64_t estimate =
        (flags & kStateSecure) ? sslEstimatedBytesAvailable() : socketFDBytesAvailable;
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
    if (!done && !error && !eof && estimate > 0) {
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
        completeCurrentRead();
        if (!error && (!eof || preBuffer.availableBytes() > 0)) {
            maybeDequeueRead();
            if (!(flags & kStateStarted)) return;
        }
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

void GCDStreamSocket::Impl::completeCurrentRead() {
    auto packet = std::static_pointer_cast<GCDStreamReadPacket>(currentRead);
    packet->buffer.resize(packet->startOffset + packet->bytesDone);
    auto data = std::make_shared<std::vector<uint8_t>>(std::move(packet->buffer));
    int64_t tag = packet->tag;
    notify([data, tag](GCDStreamSocketDelegate& d, GCDStreamSocket* s) {
        d.socketDidReadData(s, std::move(*data), tag);
    });
    endCurrentRead();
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

void GCDStreamSocket::Impl::setupReadTimer(double timeout) {
    if (timeout < 0) return;
    readTimer = TimerSource::create(socketQueue);
    auto weak = self;
    auto timer = readTimer.get();
    readTimer->setEventHandler([weak, timer] {
        auto s = weak.lock();
        if (!s || s->impl_->readTimer.get() != timer) return;
        s->impl_->doReadTimeout();
    });
    readTimer->setTimer(seconds(timeout), qv::dispatch::Duration::zero(),
                        std::chrono::milliseconds(0));
    readTimer->resume();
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
    if (timeout < 0) return;
    writeTimer = TimerSource::create(socketQueue);
    auto weak = self;
    auto timer = writeTimer.get();
    writeTimer->setEventHandler([weak, timer] {
        auto s = weak.lock();
        if (!s || s->impl_->writeTimer.get() != timer) return;
        s->impl_->doWriteTimeout();
    });
    writeTimer->setTimer(seconds(timeout), qv::dispatch::Duration::zero(),
                         std::chrono::milliseconds(0));
    writeTimer->resume();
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
