#include "QVMASQUEPooledConnection.h"

#include "QVConnectSession.h"
#include "QVLogManager.h"
#include "QVMASQUEFraming.h"
#include "QVQUICSocket.h"

std::shared_ptr<QVMASQUEPooledConnection> QVMASQUEPooledConnection::initWithQUICSocket(
    std::shared_ptr<QVQUICSocket> quicSocket, std::string endpointKey, uint64_t maxStreamCount,
    std::string token, uint64_t mode, std::string host, int64_t port) {
    std::shared_ptr<QVMASQUEPooledConnection> c(new QVMASQUEPooledConnection());
    c->token_ = std::move(token);
    c->mode_ = mode;
    c->host_ = std::move(host);
    c->port_ = port;
    // A connected socket comes from a seed that has sent the client
    // preamble already; HTTP/3 allows it once per connection.
    const bool connected = quicSocket->isConnected();
    c->poolStatus_ = connected ? StatusReady : StatusIdle;
    c->controlStreamReady_ = connected;
    adoptQUICSocket(c, std::move(quicSocket), std::move(endpointKey), maxStreamCount);
    return c;
}

int64_t QVMASQUEPooledConnection::logSection() { return QVLogSectionQUIC; }

// ---- Streams --------------------------------------------------------------

void QVMASQUEPooledConnection::failStream(QVMuxStream& stream) {
    closeStream(stream.streamID(), true);
    stream.receiveClose(true);
}

void QVMASQUEPooledConnection::openStream(QVMuxStream& stream) {
    auto session = stream.session();
    const std::string host =
        !session ? std::string() : (session->host().empty() ? session->ipAddress : session->host());
    const int64_t port = session ? session->port : 0;
    bool open = !host.empty() && port >= 1;
    if (open) {
        std::lock_guard lock(queue_);
        open = !forceClosed_ && poolStatus_ == StatusReady && streams_.find(stream.streamID());
    }
    const int64_t quicID = open ? quicSocket_->openBidirectionalStream() : -1;
    if (quicID < 0) {
        failStream(stream);
        return;
    }
    quicSocket_->setRawStreamDelegate(weak_from_this(), quicID);
    bool recorded = false;
    {
        std::lock_guard lock(queue_);
        auto* entry = streams_.find(stream.streamID());
        if (!forceClosed_ && entry && entry->stream.get() == &stream) {
            entry->quicStreamID = quicID;
            recorded = true;
        }
    }
    if (!recorded) {
        // The stream went away while its QUIC stream was being opened.
        closeQUICStream(quicID);
        return;
    }
    if (!qv_masque_write_headers_frame(qv_masque_connect_headers(host, port, token_), *quicSocket_,
                                       quicID))
        _closeStreamByQUICID(quicID);
}

void QVMASQUEPooledConnection::writeData(std::vector<uint8_t> data, uint16_t streamID) {
    int64_t quicID = -1;
    int64_t tag = -1;
    if (!tagWrite(streamID, &quicID, &tag)) return;
    qv_masque_write_data_frame(data, *quicSocket_, quicID, tag);
}

void QVMASQUEPooledConnection::_closeStreamByQUICID(int64_t quicStreamID) {
    std::optional<QVQUICPooledStreamTable::Entry> entry;
    {
        std::lock_guard lock(queue_);
        uint16_t id = 0;
        if (streams_.findByQUICStreamID(quicStreamID, &id)) entry = streams_.remove(id);
    }
    if (!entry) return;
    closeQUICStream(quicStreamID);
    entry->stream->receiveClose(true);
    if (auto pool = poolDelegateNow()) pool->pooledConnection(this, entry->stream.get());
}

void QVMASQUEPooledConnection::didReceiveStreamData(std::vector<uint8_t> data, int64_t quicStreamID,
                                                    QVQUICRawSocket*) {
    std::shared_ptr<QVMuxStream> stream;
    std::vector<uint8_t> payload;
    bool close = false, becameReady = false;
    {
        std::lock_guard lock(queue_);
        if (forceClosed_) return;
        auto* entry = streams_.findByQUICStreamID(quicStreamID);
        if (!entry) return;
        stream = entry->stream;
        auto& buffer = entry->buffer;
        if (!entry->headParsed) {
            if (!streams_.appendReceiveData(*entry, data, kQVMASQUEResponseHeadLimit)) {
                close = true;
            } else {
                size_t before = buffer.size();
                const auto head = qv_masque_parse_response_head(buffer, quicStreamID);
                streams_.accountForBufferShrink(before, buffer);
                if (head.result == QVMASQUEHeadResult::Incomplete) {
                    close = buffer.size() > kQVMASQUEResponseHeadLimit;
                } else if (head.result == QVMASQUEHeadResult::Rejected) {
                    close = true;
                } else {
                    entry->headParsed = true;
                    entry->frameRemaining = 0;
                    entry->frameIsData = false;
                    before = buffer.size();
                    payload =
                        qv_masque_extract_data(buffer, entry->frameRemaining, entry->frameIsData);
                    streams_.accountForBufferShrink(before, buffer);
                    becameReady = true;
                }
            }
        } else if (!streams_.appendReceiveData(*entry, data, streams_.receiveBufferBudget())) {
            close = true;
        } else {
            const size_t before = buffer.size();
            payload = qv_masque_extract_data(buffer, entry->frameRemaining, entry->frameIsData);
            streams_.accountForBufferShrink(before, buffer);
        }
    }
    if (close) {
        _closeStreamByQUICID(quicStreamID);
        return;
    }
    if (becameReady) {
        if (auto d = stream->delegate()) d->didBecomeReadyToForwardWith(stream.get());
    }
    if (!payload.empty()) stream->receiveData(std::move(payload));
}

// ---- Connection -----------------------------------------------------------

void QVMASQUEPooledConnection::didConnectWith(QVTCPSocketProtocol*) {
    bool sendPreamble;
    {
        std::lock_guard lock(queue_);
        sendPreamble = !controlStreamReady_;
    }
    if (sendPreamble) {
        const auto streams = qv_masque_send_client_preamble(*quicSocket_);
        std::lock_guard lock(queue_);
        controlStreamID_ = streams.controlStreamID;
        qpackEncStreamID_ = streams.qpackEncStreamID;
        qpackDecStreamID_ = streams.qpackDecStreamID;
        controlStreamReady_ = true;
    }
    std::lock_guard lock(queue_);
    if (poolStatus_ < StatusReady) poolStatus_ = StatusReady;
}
