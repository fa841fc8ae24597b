#pragma once
// The engine's HTTP/2 client connection: one session over one connected byte
// stream, on which callers open request streams, push request bodies and
// hear of response headers, body bytes and stream ends through a delegate.
//
// The session does no socket I/O. Its owner feeds it every byte read with
// `receiveBytes` and, after every call, writes out what `drainSendBuffer`
// hands back, in order. Every operation runs synchronously on the session's
// queue (inline when the caller is already there), and the delegate is
// called from inside the operation that caused the callback.
//
// Rules on top of the protocol: the settings announced at start, a 16 MiB
// connection receive window, bounds on header blocks (64 KiB compressed,
// 64 KiB decoded), on each stream's outbound buffering (32 MiB, 4096 chunks)
// and on the send buffer (32 MiB);
// only status 200 is a successful response; every stream still open when
// the session ends is told so once, before the session's own end. An owner
// that judges statuses itself, or holds responses to a tighter header bound,
// says so in the options it creates the session with.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"

class QVTCPSocketProtocol;
class QVHTTP2ClientSession;
struct nghttp2_session;

struct QVHTTP2RequestSpec {
    std::string method;     // empty: "GET"
    std::string scheme;     // empty: "https"
    std::string path;       // empty: "/"
    std::string authority;  // may be empty
    // Further fields, each name then value; elements of another size are ignored.
    std::vector<std::vector<std::string>> extraHeaders;
    bool hasBody = false;

    static QVHTTP2RequestSpec specWithMethod(std::string method, std::string scheme,
                                             std::string path, std::string authority,
                                             std::vector<std::vector<std::string>> extraHeaders,
                                             bool hasBody);
};

class QVHTTP2ClientSessionDelegate {
public:
    virtual ~QVHTTP2ClientSessionDelegate() = default;
    // Once, when the server's first SETTINGS frame arrives.
    virtual void h2SessionDidBecomeReady(QVHTTP2ClientSession* session) = 0;
    // A final response (`statusCode` -1 without a valid ":status") or trailers.
    virtual void h2Session(QVHTTP2ClientSession* session, int32_t stream,
                           const std::map<std::string, std::string>& didReceiveHeaders,
                           int64_t statusCode) = 0;
    // Response body bytes.
    virtual void h2Session(QVHTTP2ClientSession* session, int32_t stream,
                           std::vector<uint8_t> didReceivePayload) = 0;
    // The stream's end; no error means success.
    virtual void h2Session(QVHTTP2ClientSession* session, int32_t stream,
                           const std::optional<QVError>& didCloseWithError) = 0;
    // The session's end, after every open stream heard its own.
    virtual void h2SessionDidClose(QVHTTP2ClientSession* session,
                                   const std::optional<QVError>& withError) = 0;
};

struct QVHTTP2ClientStream;
struct QVH2ClientContext;

// Fixed at creation; the defaults are the rules above.
struct QVHTTP2ClientSessionOptions {
    // Every final response ends its stream as a 200 does; the owner reads the
    // status from the headers callback. A response without a valid status
    // still fails its stream.
    bool anyStatusCompletes = false;
    // Decoded header bytes (name + value + 32 per field) one stream may
    // receive over all its blocks. Beyond them that stream alone fails with
    // -1103 and the library resets it; the session goes on. 0: no bound but
    // the session's own per block.
    uint64_t maximumStreamHeaderBytes = 0;
};

class QVHTTP2ClientSession {
public:
    static constexpr uint64_t kMaximumSendBufferBytes = 33554432;
    static constexpr uint64_t kMaximumStreamBufferedBytes = 33554432;
    static constexpr uint64_t kMaximumPendingChunks = 4096;
    static constexpr uint64_t kMaximumHeaderBlockBytes = 65536;
    // The connection's receive window; each stream's is 1 MiB.
    static constexpr int32_t kConnectionWindowBytes = 16777216;
    static constexpr size_t kReceivePieceBytes = 65536;
    static inline const std::string kErrorDomain = "QVHTTP2Client";

    // On a serial queue of its own, "QVNE.H2.Client".
    QVHTTP2ClientSession();
    // On the caller's queue.
    explicit QVHTTP2ClientSession(qv::dispatch::QueuePtr queue,
                                  QVHTTP2ClientSessionOptions options = {});
    static std::shared_ptr<QVHTTP2ClientSession> initWithExecutionQueue(
        qv::dispatch::QueuePtr queue, QVHTTP2ClientSessionOptions options = {});
    ~QVHTTP2ClientSession();
    QVHTTP2ClientSession(const QVHTTP2ClientSession&) = delete;
    QVHTTP2ClientSession& operator=(const QVHTTP2ClientSession&) = delete;

    std::shared_ptr<QVHTTP2ClientSessionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVHTTP2ClientSessionDelegate> delegate);
    bool isReady() const;
    bool isClosed() const;
    uint64_t activeStreamCount() const;
    uint64_t outboundBufferedBytesForStream(int32_t streamID) const;
    // The server announced its end (GOAWAY): no new stream will be served,
    // though the session may stay open for the streams it still answers.
    bool goawayReceived() const;

    bool startWithSocket(std::shared_ptr<QVTCPSocketProtocol> socket, QVError* error);
    // The stream's identifier, or -1 with `error`.
    int32_t openStreamWithSpec(const QVHTTP2RequestSpec& spec, QVError* error);
    bool writeData(std::span<const uint8_t> data, int32_t toStream, QVError* error);
    void finishStream(int32_t streamID);
    void closeStream(int32_t streamID);
    // As `closeStream`, but the server is told to stop (RST_STREAM CANCEL)
    // even when the request went out whole: the owner gave up on the answer.
    void resetStream(int32_t streamID);
    void receiveBytes(std::span<const uint8_t> data);
    // The whole send buffer, or nothing when it is empty.
    std::optional<std::vector<uint8_t>> drainSendBuffer();
    void forceClose();

    const qv::dispatch::QueuePtr& queue() const { return queue_; }

    // ---- Library callbacks (through the context; not for callers) -------
    struct Callbacks;

private:
    friend struct Callbacks;
    using StreamPtr = std::shared_ptr<QVHTTP2ClientStream>;

    void sync(const std::function<void()>& block) const;
    int sendPass();
    void closeWithError(const std::optional<QVError>& error);
    void retireStream(const StreamPtr& stream, bool notify, const std::optional<QVError>& error);
    void deliverPayload(const StreamPtr& stream);
    void deliverAllPayloads();
    void remoteEnd(const StreamPtr& stream);
    void streamClosed(int32_t streamID, uint32_t errorCode);
    void headerBlockDone(int32_t streamID, int category, bool endStream);
    void goaway(int32_t lastStreamID, uint32_t errorCode);
    int resumeBody(const StreamPtr& stream);
    StreamPtr streamFor(int32_t streamID) const;
    static void discardOutbound(QVHTTP2ClientStream& stream);
    void abandonStream(int32_t streamID, bool reset);

    nghttp2_session* session_ = nullptr;
    QVHTTP2ClientSessionOptions options_;
    std::shared_ptr<QVH2ClientContext> ctx_;
    qv::dispatch::QueuePtr queue_;
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    bool ready_ = false;
    bool closed_ = false;
    std::vector<uint8_t> sendBuffer_;
    std::map<int32_t, StreamPtr> streams_;
    std::vector<StreamPtr> retiredStreams_;
    bool receivingCompressedHeaders_ = false;
    int32_t compressedHeaderStreamID_ = 0;
    uint64_t compressedHeaderBytes_ = 0;
    bool goawayReceived_ = false;
    std::weak_ptr<QVHTTP2ClientSessionDelegate> delegate_;
};
