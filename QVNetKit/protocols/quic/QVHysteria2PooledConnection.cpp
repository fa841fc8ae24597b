#include "QVHysteria2PooledConnection.h"

#include "QVConnectSession.h"
#include "QVHysteria2Wire.h"
#include "QVQUICSocket.h"

using namespace qv::hysteria2;

std::shared_ptr<QVHysteria2PooledConnection> QVHysteria2PooledConnection::initWithQUICSocket(
    std::shared_ptr<QVQUICSocket> quicSocket, std::string endpointKey, uint64_t maxStreamCount,
    std::string auth) {
    std::shared_ptr<QVHysteria2PooledConnection> c(new QVHysteria2PooledConnection());
    c->auth_ = std::move(auth);
    c->poolStatus_ = quicSocket->isConnected() ? StatusReady : StatusIdle;
    adoptQUICSocket(c, std::move(quicSocket), std::move(endpointKey), maxStreamCount);
    return c;
}

std::shared_ptr<QVHysteria2PooledConnection> QVHysteria2PooledConnection::initWithHost(
    std::string host, int64_t port, std::string auth, std::string peerName, bool skipVerify,
    std::vector<std::string> alpn, std::vector<uint8_t> obfsKey, std::string endpointKey,
    uint64_t maxStreamCount) {
    if (alpn.empty()) alpn = {"h3"};
    auto socket = QVQUICSocket::create();
    socket->setAlpns(alpn);
    socket->setAutoOpenDefaultStream(false);
    socket->setObfsKey(obfsKey);
    socket->setEnableObfuscation(!obfsKey.empty());
    auto c = initWithQUICSocket(std::move(socket), std::move(endpointKey), maxStreamCount,
                                std::move(auth));
    c->host_ = std::move(host);
    c->port_ = port;
    c->peerName_ = std::move(peerName);
    c->skipVerify_ = skipVerify;
    c->alpn_ = std::move(alpn);
    c->obfsKey_ = std::move(obfsKey);
    std::lock_guard lock(c->queue_);
    c->poolStatus_ = StatusIdle;
    return c;
}

void QVHysteria2PooledConnection::connect() {
    {
        std::lock_guard lock(queue_);
        if (poolStatus_ != StatusIdle) return;
        poolStatus_ = StatusDialling;
    }
    quicSocket_->connectTo(host_, port_, true, peerName_, skipVerify_, false);
}

uint64_t QVHysteria2PooledConnection::downMbps() const {
    std::lock_guard lock(queue_);
    return downMbps_;
}

void QVHysteria2PooledConnection::setDownMbps(uint64_t mbps) {
    std::lock_guard lock(queue_);
    downMbps_ = mbps;
}

// ---- Streams --------------------------------------------------------------

void QVHysteria2PooledConnection::closeLocally(const std::shared_ptr<QVMuxStream>& stream) {
    closeStream(stream->streamID(), true);
    stream->receiveClose(true);
}

void QVHysteria2PooledConnection::openStream(QVMuxStream& stream) {
    std::shared_ptr<QVMuxStream> held;
    {
        std::lock_guard lock(queue_);
        if (auto* entry = streams_.find(stream.streamID()); entry && entry->stream.get() == &stream)
            held = entry->stream;
    }
    if (!held) {
        // Not (or no longer) ours: nothing to send, nothing to close here.
        stream.receiveClose(true);
        return;
    }
    auto session = held->session();
    if (session && !session->host().empty() && session->port > 0) {
        const std::string host = session->ipAddress.empty() ? session->host() : session->ipAddress;
        sendTCPRequestForStream(held, host, session->port);
    } else {
        closeLocally(held);
    }
}

void QVHysteria2PooledConnection::sendTCPRequestForStream(
    const std::shared_ptr<QVMuxStream>& stream, const std::string& host, int64_t port) {
    bool usable = false;
    {
        std::lock_guard lock(queue_);
        usable = !forceClosed_ && poolStatus_ == StatusReady && streams_.find(stream->streamID());
    }
    if (!usable) {
        closeLocally(stream);
        return;
    }
    const Bytes request = tcpRequest(host, port);
    const int64_t quicStreamID = quicSocket_->openBidirectionalStream();
    if (quicStreamID < 0) {
        closeLocally(stream);
        return;
    }
    quicSocket_->setRawStreamDelegate(weak_from_this(), quicStreamID);
    bool entered = false;
    {
        std::lock_guard lock(queue_);
        auto* entry = streams_.find(stream->streamID());
        if (!forceClosed_ && entry && entry->stream == stream) {
            entry->quicStreamID = quicStreamID;
            entered = true;
        }
    }
    if (entered)
        quicSocket_->writeData(request, quicStreamID, -1);
    else
        closeQUICStream(quicStreamID);
}

void QVHysteria2PooledConnection::writeData(std::vector<uint8_t> data, uint16_t streamID) {
    int64_t quicStreamID = -1;
    int64_t tag = 0;
    if (!tagWrite(streamID, &quicStreamID, &tag)) return;
    // Tagged, so that each write is reported done exactly once: the relay
    // counts one completion per write and reads on for each.
    quicSocket_->writeData(data, quicStreamID, tag);
}

void QVHysteria2PooledConnection::didReceiveStreamData(std::vector<uint8_t> data,
                                                       int64_t quicStreamID, QVQUICRawSocket*) {
    enum class Outcome {
        Ignore,
        Deliver,
        Ready,
        Fail,
        AuthSuccess,
        AuthFailure
    } outcome = Outcome::Ignore;
    std::shared_ptr<QVMuxStream> stream;
    Bytes remainder;
    {
        std::lock_guard lock(queue_);
        if (forceClosed_) return;
        if (poolStatus_ == StatusAuthenticating && quicStreamID == authStreamID_) {
            if (authBuffer_.size() + data.size() > kAuthBufferLimit) {
                outcome = Outcome::AuthFailure;
            } else {
                authBuffer_.insert(authBuffer_.end(), data.begin(), data.end());
                switch (parseAuthResponse(authBuffer_)) {
                    case ParseResult::Wait:
                        return;
                    case ParseResult::Success:
                        poolStatus_ = StatusReady;
                        authBuffer_ = {};
                        outcome = Outcome::AuthSuccess;
                        break;
                    case ParseResult::Failure:
                        outcome = Outcome::AuthFailure;
                        break;
                }
            }
        } else {
            uint16_t id = 0;
            auto* entry = streams_.findByQUICStreamID(quicStreamID, &id);
            if (!entry) return;
            stream = entry->stream;
            if (entry->headParsed) {
                outcome = Outcome::Deliver;
            } else {
                auto& buffer = entry->buffer;
                if (!streams_.appendReceiveData(*entry, data, kStreamBufferLimit)) {
                    outcome = Outcome::Fail;
                } else {
                    if (buffer.empty()) return;
                    // A refusal is final at its first byte; the rest of it
                    // is not waited for.
                    const TCPResponse response = buffer[0] != 0x00
                                                     ? TCPResponse{ParseResult::Failure}
                                                     : parseTCPResponse(buffer);
                    if (response.result == ParseResult::Wait) return;
                    if (response.result == ParseResult::Success && response.status == 0x00) {
                        entry->headParsed = true;
                        remainder.assign(buffer.begin() + static_cast<ptrdiff_t>(response.consumed),
                                         buffer.end());
                        const size_t before = buffer.size();
                        buffer.clear();
                        buffer.shrink_to_fit();
                        streams_.accountForBufferShrink(before, buffer);
                        outcome = Outcome::Ready;
                    } else {
                        outcome = Outcome::Fail;
                    }
                }
            }
            if (outcome == Outcome::Fail) streams_.remove(id);
        }
    }
    switch (outcome) {
        case Outcome::Ignore:
            break;
        case Outcome::AuthSuccess:
            quicSocket_->removeRawStreamDelegateForStreamID(quicStreamID);
            break;
        case Outcome::AuthFailure:
            forceDisconnect();
            break;
        case Outcome::Deliver:
            stream->receiveData(std::move(data));
            break;
        case Outcome::Ready:
            if (auto d = stream->delegate()) d->didBecomeReadyToForwardWith(stream.get());
            if (!remainder.empty()) stream->receiveData(std::move(remainder));
            break;
        case Outcome::Fail:
            closeQUICStream(quicStreamID);
            stream->receiveClose(true);
            if (auto pool = poolDelegateNow()) pool->pooledConnection(this, stream.get());
            break;
    }
}

// ---- Connection -----------------------------------------------------------

void QVHysteria2PooledConnection::didConnectWith(QVTCPSocketProtocol*) {
    didConnectRawSocket(nullptr);
}

void QVHysteria2PooledConnection::didConnectRawSocket(QVQUICRawSocket*) {
    {
        std::lock_guard lock(queue_);
        if (forceClosed_) return;
        poolStatus_ = StatusAuthenticating;
    }
    _sendHTTP3Auth();
}

void QVHysteria2PooledConnection::_sendHTTP3Auth() {
    const AuthStreams streams = openAuthStreams(*quicSocket_);
    const auto frame = authRequestFrame(auth_, downMbps());
    if (streams.request < 0 || !frame) {
        forceDisconnect();
        return;
    }
    quicSocket_->setRawStreamDelegate(weak_from_this(), streams.request);
    {
        std::lock_guard lock(queue_);
        authStreamID_ = streams.request;
    }
    quicSocket_->writeData(*frame, streams.request, -1);
    quicSocket_->closeStreamWithFIN(streams.request);
}
