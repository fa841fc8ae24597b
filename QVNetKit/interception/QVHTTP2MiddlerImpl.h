#pragma once
// The HTTP/2 middler's inside, shared by its two sources only: nghttp2 is
// seen by no other file of the engine.

#include <nghttp2/nghttp2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QVHTTP2HeaderConverter.h"
#include "QVHTTP2Middler.h"

class QVHTTPHeader;

namespace qv::detail {

using H2Bytes = std::vector<uint8_t>;
using H2Fields = QVHTTP2HeaderConverter::HeaderFields;
using H2Pseudo = QVHTTP2HeaderConverter::PseudoHeaders;

// One direction of an exchange: the request (client to origin) or the
// response (origin to client). It is received on one session and sent on
// the other.
struct H2Message {
    enum class Mode {
        Holding,    // body collected for the decision
        Streaming,  // decided on its start: arriving bytes pass on
        Dropping,   // arriving bytes are consumed and thrown away
        Done,       // decided whole
    };

    // --- receiving
    H2Pseudo pseudo;
    H2Fields fields;
    H2Fields trailers;
    bool blockIsTrailers = false;  // the header block being received
    size_t blockBytes = 0;         // its list size so far
    bool headComplete = false;     // the final head has ended
    bool ended = false;            // END_STREAM received
    Mode mode = Mode::Holding;
    H2Bytes held;

    // --- sending: what the other session's data source reads
    H2Bytes out;
    size_t outOffset = 0;
    // The front of `out` that was consumed from the sender while held (and
    // counts toward the connection's hold), then bytes not yet consumed.
    size_t countedInOut = 0;
    size_t unconsumedInOut = 0;
    bool outEnd = false;  // nothing is appended to `out` any more
    H2Fields outTrailers;
    bool discardsTrailers = false;
    bool submitted = false;  // its head went to the other session
    bool deferred = false;   // its data source waits for bytes
    bool aborted = false;    // its stream on the sending session is being reset
    bool eofSent = false;

    size_t buffered() const { return held.size() + (out.size() - outOffset); }
};

// A request stream of the client and the origin stream it was sent on.
struct H2Exchange {
    int32_t clientStreamID = 0;  // server session
    int32_t originStreamID = 0;  // client session, once submitted
    bool clientOpen = true;
    bool originOpen = false;
    bool clientResetSent = false;
    bool originResetSent = false;
    H2Message request;
    H2Message response;
    bool receivingInterim = false;
    H2Fields interim;  // ":status" first
};

class HTTP2MiddlerImpl final : public QVHTTP2Middler {
public:
    HTTP2MiddlerImpl() = default;
    ~HTTP2MiddlerImpl() override;
    bool init();

    void setDelegate(std::weak_ptr<QVHTTP2MiddlerDelegate> delegate) override;
    bool feedClientData(std::span<const uint8_t> data, int* error) override;
    bool feedServerData(std::span<const uint8_t> data, int* error) override;
    bool wantRead() const override;
    bool wantWrite() const override;
    bool hasClientOutputPending() const override;
    void close() override;
    size_t bufferedBytes() const override;

    // --- session callbacks (QVHTTP2Middler.cpp)
    struct UserData {
        HTTP2MiddlerImpl* self;
        int sessionType;  // 0 server (faces the client), 1 client (faces the origin)
    };
    int onBeginHeaders(bool server, const nghttp2_frame* frame);
    int onHeader(bool server, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                 const uint8_t* value, size_t valueLength);
    int onFrameReceived(bool server, const nghttp2_frame* frame);
    void passGoawayToClient(int32_t lastOriginStream, uint32_t errorCode);
    int onDataChunk(bool server, int32_t streamID, const uint8_t* data, size_t length);
    int onStreamClose(bool server, int32_t streamID, uint32_t errorCode);
    ssize_t readBody(bool server, int32_t streamID, uint8_t* buffer, size_t length,
                     uint32_t* flags);

private:
    bool feed(bool server, std::span<const uint8_t> data, int* error);
    void flushSessionOutputs();
    void emitToLocal(H2Bytes bytes);
    void emitToRemote(H2Bytes bytes);
    std::shared_ptr<H2Exchange> exchangeFor(bool server, int32_t streamID) const;

    // --- streams (QVHTTP2MiddlerStreams.cpp)
    void messageHeadComplete(const std::shared_ptr<H2Exchange>& exchange, bool request);
    void messageEnded(const std::shared_ptr<H2Exchange>& exchange, bool request);
    void decideRequest(const std::shared_ptr<H2Exchange>& exchange, bool complete);
    void decideResponse(const std::shared_ptr<H2Exchange>& exchange, bool complete);
    void submitRequest(const std::shared_ptr<H2Exchange>& exchange, const QVHTTPHeader& head);
    bool submitResponse(H2Exchange& exchange, const QVHTTPHeader& head);
    void forwardInterimResponse(H2Exchange& exchange);
    void answerExpectContinue(H2Exchange& exchange);
    void resetClientStream(H2Exchange& exchange, uint32_t errorCode);
    void resetOriginStream(H2Exchange& exchange, uint32_t errorCode);
    // The message will never be sent on (its sending stream is gone or
    // reset): its bytes are given back to the flow control they came from,
    // and what still arrives of it is thrown away.
    void releaseMessage(H2Exchange& exchange, bool request);
    // A decided body becomes the message's outgoing bytes; `counted` when
    // they are the held bytes (consumed, counting toward the hold).
    static void takeBody(H2Message& message, H2Bytes body, bool counted, bool complete);
    void resumeIfDeferred(H2Exchange& exchange, bool request);
    static nghttp2_data_provider bodyProvider();

    nghttp2_session* server_ = nullptr;
    nghttp2_session* client_ = nullptr;
    UserData serverUD_{this, 0};
    UserData clientUD_{this, 1};
    std::map<int32_t, std::shared_ptr<H2Exchange>> serverStreams_;
    std::map<int32_t, std::shared_ptr<H2Exchange>> clientStreams_;
    std::weak_ptr<QVHTTP2MiddlerDelegate> delegate_;
    H2Bytes pendingToLocal_;
    H2Bytes pendingToRemote_;
    bool closed_ = false;
    bool inCall_ = false;
    bool originGoaway_ = false;
    // Body bytes consumed from their sender and not yet handed to the other
    // session, over all streams.
    size_t totalHeld_ = 0;
};

}  // namespace qv::detail
