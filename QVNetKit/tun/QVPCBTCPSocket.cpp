#include "QVPCBTCPSocket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "QVQueueManager.h"
#include "QVTUNManager.h"
#include "QVTUNTCPDictionary.h"
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"

namespace {

std::atomic<uint64_t> gNextSerial{1};

// lwIP's callback argument: the registry key in the low 16 bits and a serial
// of this process above it, so that a key handed to a later socket never
// matches an earlier socket's argument.
constexpr uint64_t kKeyMask = 0xFFFF;

void* argumentOfToken(uint64_t token) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(token));
}

std::string addressText(const ip_addr_t* address) {
    char text[INET6_ADDRSTRLEN] = {0};
    const char* written = nullptr;
    if (IP_IS_V6(address)) {
        written = inet_ntop(AF_INET6, ip_2_ip6(address)->addr, text, sizeof(text));
    } else {
        written = inet_ntop(AF_INET, &ip_2_ip4(address)->addr, text, sizeof(text));
    }
    return written ? std::string(written) : std::string("unknown");
}

const char* lwipErrorText(int8_t code) {
    switch (code) {
        case ERR_RST:
            return "Connection reset";
        case ERR_ABRT:
            return "Connection aborted";
        case ERR_CLSD:
            return "Connection closed";
        case ERR_MEM:
            return "Out of memory";
        case ERR_TIMEOUT:
            return "Timed out";
        default:
            return "TCP error";
    }
}

}  // namespace

// ---- lwIP's callbacks ----------------------------------------------------

struct QVPCBTCPSocket::Callbacks {
    // The socket whose token `arg` is, while it is registered.
    static std::shared_ptr<QVPCBTCPSocket> find(void* arg) {
        const uint64_t token = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
        if (token == 0) return nullptr;
        auto socket = QVTUNTCPDictionary::sharedInstance().socketOfKey(
            static_cast<uint32_t>(token & kKeyMask));
        if (!socket || socket->token_ != token) return nullptr;
        return socket;
    }

    // Marks the socket as inside one of its callbacks, so that an abort of
    // its pcb by anything the callback runs (the sniff delegate closing the
    // connection, say) is answered to lwIP with ERR_ABRT.
    class Scope {
    public:
        explicit Scope(QVPCBTCPSocket& socket)
            : socket_(socket),
              wasInside_(socket.insideCallback_),
              wasAborted_(socket.abortedDuringCallback_) {
            socket_.insideCallback_ = true;
            socket_.abortedDuringCallback_ = false;
        }
        ~Scope() {
            socket_.insideCallback_ = wasInside_;
            socket_.abortedDuringCallback_ = wasAborted_;
        }
        bool aborted() const { return socket_.abortedDuringCallback_; }

    private:
        QVPCBTCPSocket& socket_;
        bool wasInside_;
        bool wasAborted_;
    };

    static err_t recv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t /*err*/) {
        auto socket = find(arg);
        if (!socket || socket->pcb_ != pcb) {
            if (p) pbuf_free(p);
            tcp_abort(pcb);
            return ERR_ABRT;
        }
        Scope scope(*socket);
        err_t result = socket->receivedPbuf(pcb, p);
        return scope.aborted() ? err_t(ERR_ABRT) : result;
    }

    static err_t sent(void* arg, struct tcp_pcb* pcb, u16_t length) {
        auto socket = find(arg);
        if (!socket || socket->pcb_ != pcb) {
            tcp_abort(pcb);
            return ERR_ABRT;
        }
        Scope scope(*socket);
        socket->sent(length);
        return scope.aborted() ? err_t(ERR_ABRT) : err_t(ERR_OK);
    }

    static void error(void* arg, err_t err) {
        // lwIP has freed the pcb already.
        if (auto socket = find(arg)) socket->errored(err);
    }
};

// ---- Creation and destruction ---------------------------------------------

std::shared_ptr<QVPCBTCPSocket> QVPCBTCPSocket::create(struct tcp_pcb* pcb,
                                                       qv::dispatch::QueuePtr lwipQueue) {
    if (!pcb || !lwipQueue) return nullptr;
    std::shared_ptr<QVPCBTCPSocket> socket(new QVPCBTCPSocket());
    socket->lwipQueue_ = std::move(lwipQueue);
    socket->queue_ = QVQueueManager::getNewSerialQueue();
    socket->sourceIPAddress_ = addressText(&pcb->remote_ip);
    socket->sourcePort_ = pcb->remote_port;
    socket->destinationIPAddress_ = addressText(&pcb->local_ip);
    socket->destinationPort_ = pcb->local_port;

    auto key = QVTUNTCPDictionary::sharedInstance().storeSocket(socket);
    if (!key) {
        QVLOG(QVLogSectionTCP, QVLogLevelWarning,
              "[TUN] PCB key pool exhausted, aborting connection");
        return nullptr;
    }
    socket->identification_ = *key;
    socket->token_ = (gNextSerial.fetch_add(1) << 16) | *key;
    socket->pcb_ = pcb;
    socket->attached_ = true;
    tcp_arg(pcb, argumentOfToken(socket->token_));
    tcp_recv(pcb, Callbacks::recv);
    tcp_sent(pcb, Callbacks::sent);
    tcp_err(pcb, Callbacks::error);

    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "PCB Info: %s:%ld -> %s:%ld",
          socket->sourceIPAddress_.c_str(), long(socket->sourcePort_),
          socket->destinationIPAddress_.c_str(), long(socket->destinationPort_));
    return socket;
}

QVPCBTCPSocket::~QVPCBTCPSocket() {
    // The registry holds a socket for as long as it has a pcb, so nothing of
    // lwIP points here any more. The TUN manager counts accepted
    // connections until their socket goes.
    if (lwipQueue_) {
        lwipQueue_->async([] { QVTUNManager::sharedInstance().decrementActivePCBCount(); });
    }
}

size_t QVPCBTCPSocket::activeSocketCount() { return QVTUNTCPDictionary::sharedInstance().count(); }

// ---- Queues and delegates -------------------------------------------------

template <class Block>
void QVPCBTCPSocket::onLwipQueue(Block block) {
    if (lwipQueue_->isCurrent()) {
        auto self = shared_from_this();
        block(*self);
        return;
    }
    lwipQueue_->async([weak = weak_from_this(), block = std::move(block)]() mutable {
        if (auto self = weak.lock()) block(*self);
    });
}

// The lwIP queue never waits for the owner: each call is queued on the
// socket queue, which runs them one at a time in the order they were made.
// Waiting would hold the one queue every TUN connection of the machine
// shares behind the slowest owner (and a worker thread with it), and an
// owner's handler that asked the socket for anything synchronous would
// deadlock; queued, a handler may call back into the socket freely.
template <class Block>
void QVPCBTCPSocket::toDelegate(Block block) {
    auto queue = _queue();
    if (!queue) return;
    queue->async([self = shared_from_this(), block = std::move(block)]() mutable {
        if (auto d = self->delegate()) block(*d, *self);
    });
}

std::shared_ptr<QVTCPSocketDelegate> QVPCBTCPSocket::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void QVPCBTCPSocket::setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

qv::dispatch::QueuePtr QVPCBTCPSocket::_queue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

void QVPCBTCPSocket::set_queue(qv::dispatch::QueuePtr queue) {
    std::lock_guard lock(mutex_);
    if (queue) queue_ = std::move(queue);
}

std::shared_ptr<QVPCBSniffDelegate> QVPCBTCPSocket::sniffDelegate() const {
    std::lock_guard lock(mutex_);
    return sniffDelegate_.lock();
}

void QVPCBTCPSocket::setSniffDelegate(std::weak_ptr<QVPCBSniffDelegate> delegate) {
    std::lock_guard lock(mutex_);
    sniffDelegate_ = std::move(delegate);
}

void QVPCBTCPSocket::resetSniffState() { firstDataNotified_ = false; }

bool QVPCBTCPSocket::isConnected() const { return attached_.load(); }

bool QVPCBTCPSocket::enableHalfClose() {
    halfClose_ = true;
    return true;
}

// ---- Requests of the owner ------------------------------------------------

void QVPCBTCPSocket::connectTo(const std::string&, int64_t, bool, const std::string&, bool, bool) {}

void QVPCBTCPSocket::disconnect() { disconnect(-1); }

void QVPCBTCPSocket::disconnect(int64_t reason) {
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "TUN TCP Disconnect: %ld", long(reason));
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: Disconnect: %ld", long(identification_),
          long(reason));
    onLwipQueue([](QVPCBTCPSocket& s) { s.closeConnection(false); });
}

void QVPCBTCPSocket::forceDisconnect() {
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "TUN TCP Force Disconnected");
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: Force Disconnect", long(identification_));
    onLwipQueue([](QVPCBTCPSocket& s) { s.closeConnection(true); });
}

void QVPCBTCPSocket::shutdownWrite() {
    onLwipQueue([](QVPCBTCPSocket& s) { s.shutdownWriteNow(); });
}

void QVPCBTCPSocket::abortWithReset() {
    // lwIP frees an aborted pcb at once. Inside one of this socket's own
    // callbacks the callback answers ERR_ABRT for it; anywhere else on the
    // lwIP queue (the accept callback, say) the caller may still hold the
    // pcb, so the abort waits for the next turn of the queue.
    if (lwipQueue_->isCurrent() && insideCallback_) {
        abortNow();
        return;
    }
    lwipQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->abortNow();
    });
}

void QVPCBTCPSocket::readData() {
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "Ask To Read Data");
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: readdata", long(identification_));
    onLwipQueue([](QVPCBTCPSocket& s) { s.tryReadData(); });
}

void QVPCBTCPSocket::readDataToLength(int64_t) {}
void QVPCBTCPSocket::readDataToData(std::span<const uint8_t>) {}
void QVPCBTCPSocket::readDataToMaxLength(int64_t) {}

void QVPCBTCPSocket::write(std::span<const uint8_t> data) { write(data, 0); }

void QVPCBTCPSocket::write(std::span<const uint8_t> data, int64_t tag) {
    bool shouldDisconnect = false;
    if (!reserveWriteSubmission(data.size(), &shouldDisconnect)) {
        if (shouldDisconnect) scheduleWriteAdmissionFailure();
        return;
    }
    submitWrite(std::vector<uint8_t>(data.begin(), data.end()), nullptr, data.size(), tag);
}

void QVPCBTCPSocket::write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
    if (!data) return;
    bool shouldDisconnect = false;
    const uint64_t length = data->size();
    if (!reserveWriteSubmission(length, &shouldDisconnect)) {
        if (shouldDisconnect) scheduleWriteAdmissionFailure();
        return;
    }
    // Kept as is: its one copy is the one into the send buffer.
    submitWrite({}, std::move(data), length, tag);
}

// ---- Write admission (any thread) -----------------------------------------

bool QVPCBTCPSocket::reserveWriteSubmission(uint64_t length, bool* shouldDisconnect) {
    std::lock_guard lock(admissionLock_);
    if (writeSubmissionsClosed_) return false;
    const uint64_t room =
        queuedWriteBytes_ >= kMaxQueuedBytes ? 0 : kMaxQueuedBytes - queuedWriteBytes_;
    if (queuedWriteCount_ < kMaxQueuedWrites && length <= room) {
        queuedWriteCount_ += 1;
        queuedWriteBytes_ += length;
        return true;
    }
    writeSubmissionsClosed_ = true;
    if (!writeAdmissionFailureScheduled_) {
        writeAdmissionFailureScheduled_ = true;
        *shouldDisconnect = true;
    }
    return false;
}

void QVPCBTCPSocket::releaseWriteSubmission(uint64_t length) {
    std::lock_guard lock(admissionLock_);
    if (queuedWriteCount_ == 0 || queuedWriteBytes_ < length) {
        QVLOG(QVLogSectionTCP, QVLogLevelTrace,
              "[%ld] invalid TUN write admission release (count=%lu bytes=%lu release=%lu)",
              long(identification_), (unsigned long)queuedWriteCount_,
              (unsigned long)queuedWriteBytes_, (unsigned long)length);
        return;
    }
    queuedWriteCount_ -= 1;
    queuedWriteBytes_ -= length;
}

void QVPCBTCPSocket::closeWriteSubmissions() {
    std::lock_guard lock(admissionLock_);
    writeSubmissionsClosed_ = true;
}

void QVPCBTCPSocket::scheduleWriteAdmissionFailure() {
    QVLOG(QVLogSectionTCP, QVLogLevelWarning,
          "[%ld] TUN write submission backlog over limit, disconnecting dst=%s:%ld",
          long(identification_), destinationIPAddress_.c_str(), long(destinationPort_));
    onLwipQueue([](QVPCBTCPSocket& s) { s.failPendingWrite(kReasonOverLimit); });
}

void QVPCBTCPSocket::submitWrite(std::vector<uint8_t> owned,
                                 std::shared_ptr<const std::vector<uint8_t>> shared,
                                 uint64_t length, int64_t tag) {
    onLwipQueue([owned = std::move(owned), shared = std::move(shared), length,
                 tag](QVPCBTCPSocket& s) mutable {
        s.enqueueWrite(std::move(owned), std::move(shared), tag);
        s.releaseWriteSubmission(length);
    });
}

// ---- Writing (lwIP queue) -------------------------------------------------

void QVPCBTCPSocket::enqueueWrite(std::vector<uint8_t> owned,
                                  std::shared_ptr<const std::vector<uint8_t>> shared, int64_t tag) {
    if (!pcb_ || closing_) return;
    const std::span<const uint8_t> bytes =
        shared ? std::span<const uint8_t>(*shared) : std::span<const uint8_t>(owned);
    const int64_t n = int64_t(bytes.size());
    receiveSize_ += n;
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: write: %ld", long(identification_), long(n));
    if (n == 0) {
        notifyDidWrite(tag);
        return;
    }
    const int64_t unacknowledged = int64_t(sendBuffer_.size()) - writtenLength_;
    const int64_t room = unacknowledged >= int64_t(kMaxUnacknowledgedBytes)
                             ? 0
                             : int64_t(kMaxUnacknowledgedBytes) - unacknowledged;
    if (pendingWrites_.size() >= kMaxPendingReservations || n > room) {
        QVLOG(QVLogSectionTCP, QVLogLevelWarning,
              "[%ld] TUN write queue over limit (count=%lu bytes=%lu + %lu), disconnecting "
              "dst=%s:%ld",
              long(identification_), (unsigned long)pendingWrites_.size(),
              (unsigned long)unacknowledged, (unsigned long)n, destinationIPAddress_.c_str(),
              long(destinationPort_));
        failPendingWrite(kReasonOverLimit);
        return;
    }
    if (sendBuffer_.empty() && !shared) {
        sendBuffer_ = std::move(owned);
    } else {
        sendBuffer_.insert(sendBuffer_.end(), bytes.begin(), bytes.end());
    }
    pendingWrites_.push_back({uint64_t(n), tag});
    pumpWrite();
}

void QVPCBTCPSocket::pumpWrite() {
    if (!pcb_) {
        failPendingWrite(kReasonDetached);
        return;
    }
    const int64_t total = int64_t(sendBuffer_.size());
    while (writtenLength_ + sendLength_ < total) {
        const int64_t chunk = std::min<int64_t>({int64_t(tcp_sndbuf(pcb_)), int64_t(kMaxLwipChunk),
                                                 total - writtenLength_ - sendLength_});
        if (chunk <= 0) break;
        err_t result = tcp_write(pcb_, sendBuffer_.data() + writtenLength_ + sendLength_,
                                 u16_t(chunk), TCP_WRITE_FLAG_COPY);
        if (result == ERR_MEM) break;
        sendLength_ += chunk;
        if (result != ERR_OK) {
            failPendingWrite(kReasonOverLimit);
            return;
        }
    }
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: send: %ld | %ld", long(identification_),
          long(sendLength_), long(total - writtenLength_));
    err_t result = tcp_output(pcb_);
    if (result == ERR_OK) {
        if (writtenLength_ + sendLength_ >= total || sendLength_ > 0) return;
        if (!scheduleWriteRetry()) failPendingWrite(kReasonOverLimit);
        return;
    }
    if (result == ERR_MEM) {
        if (!scheduleWriteRetry()) failPendingWrite(kReasonOverLimit);
        return;
    }
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: SOCKET CLOSE", long(identification_));
    finishPendingWriteWithoutNotification();
    closeConnection(true);
}

bool QVPCBTCPSocket::scheduleWriteRetry() {
    if (writeRetryScheduled_) {
        QVLOG(QVLogSectionTCP, QVLogLevelTrace,
              "[%ld]SSX: write retry already scheduled send=%ld written=%ld buffer=%ld",
              long(identification_), long(sendLength_), long(writtenLength_),
              long(sendBuffer_.size()));
        return true;
    }
    if (pendingWrites_.empty() || sendBuffer_.empty()) return false;
    writeRetryScheduled_ = true;
    QVLOG(QVLogSectionTCP, QVLogLevelTrace,
          "[%ld]SSX: schedule write retry send=%ld written=%ld buffer=%ld", long(identification_),
          long(sendLength_), long(writtenLength_), long(sendBuffer_.size()));
    lwipQueue_->after(std::chrono::milliseconds(kWriteRetryDelayMs), [weak = weak_from_this()] {
        auto s = weak.lock();
        if (!s || !s->writeRetryScheduled_) return;
        s->writeRetryScheduled_ = false;
        if (!s->pendingWrites_.empty() && !s->sendBuffer_.empty() && !s->closing_ && s->pcb_) {
            s->pumpWrite();
        } else {
            s->finishPendingWriteWithoutNotification();
        }
    });
    return true;
}

void QVPCBTCPSocket::sent(uint16_t length) {
    if (!pcb_) return;
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: SENT : %u", long(identification_),
          unsigned(length));
    writeSize_ += length;
    writtenLength_ += length;
    sendLength_ -= length;

    while (!pendingWrites_.empty() &&
           completedOffset_ + int64_t(pendingWrites_.front().length) <= writtenLength_) {
        const WriteReservation done = pendingWrites_.front();
        pendingWrites_.pop_front();
        completedOffset_ += int64_t(done.length);
        notifyDidWrite(done.tag);
    }

    const int64_t total = int64_t(sendBuffer_.size());
    if (completedOffset_ >= kCompactionThreshold) {
        if (completedOffset_ <= writtenLength_ && completedOffset_ <= total) {
            if (completedOffset_ != total) {
                sendBuffer_.erase(sendBuffer_.begin(), sendBuffer_.begin() + completedOffset_);
                writtenLength_ -= completedOffset_;
                completedOffset_ = 0;
            }
        } else {
            QVLOG(QVLogSectionTCP, QVLogLevelTrace,
                  "[%ld] invalid TUN write compaction state (buffer=%lu written=%ld "
                  "completed=%ld)",
                  long(identification_), (unsigned long)total, long(writtenLength_),
                  long(completedOffset_));
        }
    }

    const int64_t remaining = int64_t(sendBuffer_.size());
    if (writtenLength_ + sendLength_ < remaining) {
        // lwIP's send buffer has room again: hand over what is still unsent.
        pumpWrite();
        return;
    }
    if (sendLength_ > 0) return;
    writeRetryScheduled_ = false;
    sendBuffer_.clear();
    sendBuffer_.shrink_to_fit();
    writtenLength_ = 0;
    completedOffset_ = 0;
    writesDrained();
}

void QVPCBTCPSocket::writesDrained() {
    if (closeAfterWriting_) {
        QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: After Write", long(identification_));
        closeConnection(false);
        return;
    }
    if (shutdownWriteAsked_ && !writeShut_) shutdownWriteNow();
}

void QVPCBTCPSocket::notifyDidWrite(int64_t tag) {
    toDelegate([tag](QVTCPSocketDelegate& d, QVPCBTCPSocket& s) {
        d.didWrite(nullptr, &s);
        if (s.delegate().get() == &d) d.didWriteTag(tag, &s);
    });
}

void QVPCBTCPSocket::finishPendingWriteWithoutNotification() {
    writeRetryScheduled_ = false;
    sendBuffer_.clear();
    sendBuffer_.shrink_to_fit();
    pendingWrites_.clear();
    writtenLength_ = 0;
    sendLength_ = 0;
    completedOffset_ = 0;
}

void QVPCBTCPSocket::failPendingWrite(int64_t reason) {
    closeWriteSubmissions();
    finishPendingWriteWithoutNotification();
    disconnect(reason);
}

// ---- Reading (lwIP queue) -------------------------------------------------

int8_t QVPCBTCPSocket::receivedPbuf(struct tcp_pcb* pcb, struct pbuf* p) {
    if (!p) {
        // The application has sent everything it will send.
        readEnded_ = true;
        if (readBuffer_.empty()) {
            readEndReached();
        } else if (halfClose_ && writeShut_) {
            // Both FINs are out: lwIP is done with the connection, the owner
            // still reads what is buffered.
            releasePcbForLinger();
        }
        return ERR_OK;
    }
    const size_t n = p->tot_len;
    if (readBuffer_.size() + n > kMaxReceiveBuffer) {
        // The peer sent past the window it was given.
        pbuf_free(p);
        return abortInsideCallback(pcb);
    }
    if (readBuffer_.capacity() == 0) readBuffer_.reserve(n);
    for (struct pbuf* q = p; q; q = q->next) {
        const auto* bytes = static_cast<const uint8_t*>(q->payload);
        readBuffer_.insert(readBuffer_.end(), bytes, bytes + q->len);
    }
    pbuf_free(p);
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: RECV: %ld", long(identification_), long(n));

    if (!waitReadData_) {
        if (auto sniff = sniffDelegate()) {
            acknowledgeReceived(n);
            readDataAckedLength_ += int64_t(n);
            if (!firstDataNotified_ && !readBuffer_.empty()) {
                firstDataNotified_ = true;
                sniff->didReceiveFirstData(readBuffer_, this);
            }
        }
        return ERR_OK;
    }
    waitReadData_ = false;
    tryReadData();
    return ERR_OK;
}

void QVPCBTCPSocket::acknowledgeReceived(size_t length) {
    if (!pcb_) return;
    while (length > 0) {
        const size_t chunk = std::min(length, kMaxLwipChunk);
        tcp_recved(pcb_, u16_t(chunk));
        length -= chunk;
    }
}

void QVPCBTCPSocket::tryReadData() {
    QVLOG(QVLogSectionTCP, QVLogLevelTuning, "Try Read Data");
    if (finished_) return;
    if (!readBuffer_.empty()) {
        std::vector<uint8_t> data = std::move(readBuffer_);
        readBuffer_ = {};
        const int64_t n = int64_t(data.size());
        readSize_ += n;
        if (n > readDataAckedLength_) acknowledgeReceived(size_t(n - readDataAckedLength_));
        readDataAckedLength_ = 0;
        QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: read: %ld", long(identification_),
              long(n));
        toDelegate([data = std::move(data)](QVTCPSocketDelegate& d, QVPCBTCPSocket& s) mutable {
            d.didRead(std::move(data), &s);
        });
        if (readEnded_) readEndReached();
        return;
    }
    if (readEnded_) {
        readEndReached();
        return;
    }
    waitReadData_ = true;
}

// The owner's reads have reached the application's FIN. Deciding here, not
// when the FIN arrives, lets an owner that turns half-close on after the
// accept (the relay does when the tunnel opens) still get the whole request
// of a client that sent it together with its FIN.
void QVPCBTCPSocket::readEndReached() {
    if (readEndTold_ || finished_) return;
    if (!halfClose_) {
        QVLOG(QVLogSectionTCP, QVLogLevelTrace, "TUN TCP Disconnect: %ld", 1L);
        QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: Disconnect: %ld", long(identification_),
              1L);
        closeConnection(false);
        return;
    }
    readEndTold_ = true;
    toDelegate([](QVTCPSocketDelegate& d, QVPCBTCPSocket& s) { d.didCloseReadStreamWith(&s); });
    if (shutdownWriteAsked_ && !writesPending()) closeConnection(false);
}

int8_t QVPCBTCPSocket::abortInsideCallback(struct tcp_pcb* pcb) {
    if (pcb != pcb_) return ERR_OK;
    abortNow();
    return ERR_ABRT;
}

// ---- Closing (lwIP queue) -------------------------------------------------

struct tcp_pcb* QVPCBTCPSocket::detach() {
    struct tcp_pcb* pcb = pcb_;
    if (!pcb) return nullptr;
    pcb_ = nullptr;
    closeWriteSubmissions();
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    // The registry may hold the last reference: the caller holds its own.
    QVTUNTCPDictionary::sharedInstance().removeSocketKey(uint32_t(identification_));
    return pcb;
}

bool QVPCBTCPSocket::releasePcb() {
    auto self = shared_from_this();
    struct tcp_pcb* pcb = detach();
    if (!pcb) return false;
    // lwIP answers a close with unread bytes by a reset: the bytes are ours
    // now (buffered or dropped), so the application gets an orderly FIN.
    const int64_t unacknowledged = int64_t(readBuffer_.size()) - readDataAckedLength_;
    for (size_t left = unacknowledged > 0 ? size_t(unacknowledged) : 0; left > 0;) {
        const size_t chunk = std::min(left, kMaxLwipChunk);
        tcp_recved(pcb, u16_t(chunk));
        left -= chunk;
    }
    readDataAckedLength_ = int64_t(readBuffer_.size());
    if (tcp_close(pcb) == ERR_OK) return false;
    tcp_abort(pcb);
    if (insideCallback_) abortedDuringCallback_ = true;
    return true;
}

void QVPCBTCPSocket::releasePcbForLinger() {
    releasePcb();
    lingering_ = true;
}

bool QVPCBTCPSocket::closeConnection(bool force) {
    if (finished_) return false;
    if (!force && writesPending() && pcb_) {
        closeAfterWriting_ = true;
        closeWriteSubmissions();
        return false;
    }
    closeAfterWriting_ = false;
    if (closing_) return false;
    closing_ = true;
    closeWriteSubmissions();
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: %d / %d", long(identification_),
          int(writeSize_), int(receiveSize_));
    QVLOG(QVLogSectionTCP, QVLogLevelTuning, "TUN buffer sizes destination=%s write=%d read=%d",
          destinationIPAddress_.c_str(), int(writeSize_), int(readSize_));
    QVLOG(QVLogSectionTCP, QVLogLevelTrace, "TUN TCP Abort");
    auto self = shared_from_this();
    const bool aborted = releasePcb();
    finish(std::nullopt);
    return aborted;
}

void QVPCBTCPSocket::shutdownWriteNow() {
    if (finished_ || closing_ || writeShut_) return;
    if (!halfClose_) {
        closeConnection(false);
        return;
    }
    shutdownWriteAsked_ = true;
    closeWriteSubmissions();
    if (writesPending()) return;  // goes on once they are acknowledged
    if (readEndTold_) {
        closeConnection(false);
        return;
    }
    if (!pcb_) return;
    if (readEnded_) {
        // The application's FIN is in but its last bytes are still being
        // read: close the pcb (our FIN) and serve the reads from the buffer.
        writeShut_ = true;
        releasePcbForLinger();
        return;
    }
    err_t result = tcp_shutdown(pcb_, 0, 1);
    writeShut_ = true;
    if (result != ERR_OK) {
        QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: shutdown write failed: %d",
              long(identification_), int(result));
        closeConnection(true);
    }
}

void QVPCBTCPSocket::abortNow() {
    if (finished_) return;
    auto self = shared_from_this();
    closing_ = true;
    if (struct tcp_pcb* pcb = detach()) {
        tcp_abort(pcb);
        if (insideCallback_) abortedDuringCallback_ = true;
    }
    finish(std::nullopt);
}

void QVPCBTCPSocket::errored(int8_t code) {
    closeWriteSubmissions();
    if (!pcb_) return;
    auto self = shared_from_this();
    // lwIP has freed the pcb: forget it without touching it.
    pcb_ = nullptr;
    closing_ = true;
    QVTUNTCPDictionary::sharedInstance().removeSocketKey(uint32_t(identification_));
    QVLOG(QVLogSectionTCP, QVLogLevelWarning, "TUN closed with error: %d id=%ld dst=%s:%ld",
          int(code), long(identification_), destinationIPAddress_.c_str(), long(destinationPort_));
    QVLOG(QVLogSectionTCP, QVLogLevelTrace,
          "[PCBERR] err=%d id=%ld src=%s:%ld dst=%s:%ld writePending=%d send=%ld written=%ld "
          "writeBuffer=%ld readBuffer=%ld closing=%d closeAfterWriting=%d",
          int(code), long(identification_), sourceIPAddress_.c_str(), long(sourcePort_),
          destinationIPAddress_.c_str(), long(destinationPort_), int(writesPending()),
          long(sendLength_), long(writtenLength_), long(sendBuffer_.size()),
          long(readBuffer_.size()), int(closing_), int(closeAfterWriting_));
    if (code == ERR_RST) {
        QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: Reset", long(identification_));
    } else {
        QVLOG(QVLogSectionTCP, QVLogLevelTrace, "[%ld]SSX: Abort", long(identification_));
    }
    finish(QVError{"NSPOSIXErrorDomain", code, lwipErrorText(code)});
}

void QVPCBTCPSocket::finish(const std::optional<QVError>& error) {
    if (finished_) return;
    finished_ = true;
    closing_ = true;
    lingering_ = false;
    attached_ = false;
    waitReadData_ = false;
    readBuffer_.clear();
    readBuffer_.shrink_to_fit();
    readDataAckedLength_ = 0;
    finishPendingWriteWithoutNotification();
    notifySniffDelegateDidDisconnect(error);
    notifyDidDisconnect(error);
}

void QVPCBTCPSocket::notifySniffDelegateDidDisconnect(const std::optional<QVError>& error) {
    std::shared_ptr<QVPCBSniffDelegate> sniff;
    {
        std::lock_guard lock(mutex_);
        sniff = sniffDelegate_.lock();
        sniffDelegate_.reset();
    }
    if (sniff) sniff->didDisconnectWith(this, error);
}

void QVPCBTCPSocket::notifyDidDisconnect(const std::optional<QVError>& error) {
    toDelegate([error](QVTCPSocketDelegate& d, QVPCBTCPSocket& s) {
        d.didDisconnectWith(&s, error);
        std::lock_guard lock(s.mutex_);
        if (s.delegate_.lock().get() == &d) s.delegate_.reset();
    });
}
