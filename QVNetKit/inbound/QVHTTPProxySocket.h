#pragma once
// The inbound leg of one client of the local HTTP proxy listener. It serves
// exactly one HTTP/1 request per client connection:
// - CONNECT opens an opaque tunnel, answered "200 Connection Established"
//   once the outbound side is ready;
// - any other request (absolute URI) is rewritten to origin form, held until
//   the outbound side is ready, forwarded with its body, and answered with
//   the first response only, marked "Connection: close"; the client
//   connection closes once that response is complete. Pipelined requests
//   behind the first are read and dropped.
// A plain request goes out with Host rebuilt from the target's authority and
// this hop appended to Via.
// Proxy credentials are checked before the request reaches the tunnel; a
// refused or malformed head is answered (407, 400) and the connection closed,
// and so is a request that already passed this process (508, by Via) or
// whose DIRECT destination is one of the program's own listeners (508, on
// the relay's word).
//
// The head is checked as it arrives, so that a client that is not speaking
// HTTP/1 hears so at once: a first line that cannot become a request line,
// a bare CR or LF, or a major version other than 1 (505) is answered as soon
// as it is read; a head over its size (414 in the request line, else 431)
// or field-count bound, or one that takes too long from its first byte
// (408), likewise. After any answer to a head the leg ends its sending side
// and reads and drops what the client still sends, up to a bound, before the
// close: closing with unread bytes would send a reset, and the reset would
// destroy the answer in the client's buffer before it read it.
//
// An upstream that cannot be reached, or that ends before a single byte of
// its response, is answered "502 Bad Gateway" with a short plain body naming
// the policy, its server and the reason, as long as nothing has gone to the
// client yet (no "200 Connection Established", no response byte); the client
// is then drained as after a refused head.
//
// Two state variables drive the leg. Read states: 0 created, 1 reading the
// head, 2 plain request held, 3 head complete (being taken in), 4 streaming
// (CONNECT payload or request body), 5 failed, 6 past the request (client
// bytes dropped), 7 switched protocols (client bytes relayed unparsed), 8 the
// head was refused (client bytes drained). Write states: 0 nothing expected, 1 the
// CONNECT answer is being written, 2 relaying the response, 3 the last write.
// Response chunks are processed one at a time under the leg's object lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <vector>

#include "InterceptionFlow.h"
#include "QVHTTPHeader.h"
#include "QVHTTPResponse.h"
#include "QVHTTPStreamScanner.h"
#include "QVMITMProcessor.h"
#include "QVProxySocket.h"
#include "QVTLSMiddler.h"

class QVBodyRewrite;
class QVURLRewrite;
struct QVURLRewriteTarget;

class QVHTTPProxySocket : public QVProxySocket,
                          public QVHTTPResponseDelegate,
                          public QVTLSMiddlerDelegate,
                          public QVMITMProcessorDelegate {
public:
    static std::shared_ptr<QVHTTPProxySocket> create(std::shared_ptr<QVTCPSocketProtocol> socket,
                                                     const std::string& serverHost,
                                                     int64_t serverPort,
                                                     std::shared_ptr<QVAuthArray> authArray);

    // A write with this tag is the last of an answer that ends the connection.
    static constexpr int64_t kCloseTag = 0x51564843;
    // Response heads gathered beyond this are passed on unparsed.
    static constexpr size_t kResponseHeadLimit = 65536;
    // The largest request-body read.
    static constexpr int64_t kMaxBodyRead = 131072;
    // The largest request head, request line and fields with their line
    // ends: 414 while the request line is still open, 431 after it.
    static constexpr size_t kRequestHeadLimit = 16384;
    // The most field lines one head may carry (431 beyond).
    static constexpr size_t kRequestFieldLimit = 100;
    // The longest method; no registered method comes near it.
    static constexpr size_t kRequestMethodLimit = 32;
    // How long a head may take from its first byte (408 after). A client
    // that sends nothing at all is left to the tunnel's handshake time-out.
    static constexpr std::chrono::seconds kRequestHeadTimeout{10};
    // After answering a head: how much of what the client still sends is
    // read and dropped, and for how long, before the close.
    static constexpr size_t kRefusalDrainLimit = size_t(4) << 20;
    static constexpr std::chrono::seconds kRefusalDrainTime{2};
    // The name this process gives itself in the Via field of the requests
    // it forwards in plain mode ("veyra-" and a random number drawn once per
    // process). A request whose Via already names it has been here before
    // and is refused as a loop.
    static const std::string& viaReceivedBy();
    // Tests shorten the wait for a head; zero restores the default.
    static void setRequestHeadTimeoutForTesting(std::chrono::milliseconds timeout);

    // ---- QVSocketProtocol ----------------------------------------------
    void openSocket() override;
    void respondTo() override;
    void readData() override;
    void write(std::vector<uint8_t> data) override;
    bool respondsTo(QVSocketCapability capability) const override;
    // A response body held for a rewrite is written (rewritten when it came
    // whole) and the leg closes the client itself: true.
    bool remoteDidDisconnectBeforeTunnelClose() override;
    // The same for an upstream that ended its sending side.
    void shutdownWrite() override;
    // "508 Loop Detected", then the close.
    void refuseLoop() override;
    bool answerUpstreamFailure(const QVUpstreamFailure& failure) override;
    // The whole answer to `failure` for a request of `method`.
    static std::vector<uint8_t> upstreamFailureResponse(const QVUpstreamFailure& failure,
                                                        const std::string& method);
    QVProxySocketKind proxySocketKind() const override { return QVProxySocketKind::HTTP; }

    // ---- QVTCPSocketDelegate ---------------------------------------------
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    void didCloseReadStreamWith(QVTCPSocketProtocol* socket) override;

    // ---- QVHTTPResponseDelegate ------------------------------------------
    void dumpData(std::span<const uint8_t> data, QVHTTPResponse* response) override;

    int64_t logSection() const override { return logSectionOfClass(); }
    static int64_t logSectionOfClass() { return QVLogSectionHTTPServer; }

    // ---- An intercepted CONNECT (QVHTTPProxySocketInterception.cpp) -------
    std::shared_ptr<QVTLSMiddler> tlsConnection() const;
    std::shared_ptr<QVMITMProcessor> mitmProcessor() const;

    std::vector<uint8_t> decryptedClientData(std::vector<uint8_t> data) override;
    std::vector<uint8_t> decryptedServerData(std::vector<uint8_t> data) override;
    void socketReadData() override;
    void socketWriteData(std::vector<uint8_t> data) override;
    void delegateReadData() override;
    void delegateWriteData(std::vector<uint8_t> data) override;
    bool decidesHTTP2Streams() const override { return true; }
    QVHTTP2RequestProcessingResult processDecryptedH2ClientData(std::vector<uint8_t> body,
                                                                QVHTTPHeader& head,
                                                                int32_t streamID,
                                                                bool bodyComplete) override;
    QVHTTP2ResponseProcessingResult processDecryptedH2ServerData(std::vector<uint8_t> body,
                                                                 QVHTTPHeader& head,
                                                                 int32_t streamID,
                                                                 bool bodyComplete) override;

    void mitmProcessorSendToClient(std::vector<uint8_t> data) override;
    void mitmProcessorSendToClient(std::vector<uint8_t> data,
                                   std::function<void()> completion) override;
    void mitmProcessorPerformAfterPendingActions(std::function<void()> callback) override;
    void mitmProcessorSendContinueToClient() override;
    void mitmProcessorScheduleDisconnect() override;
    void mitmProcessorDisconnect() override;
    std::shared_ptr<QVConnectSession> mitmProcessorSession() override;
    std::shared_ptr<QVProxySocketRecord> mitmProcessorRecord() override;
    int64_t mitmProcessorTunnelId() override;
    bool mitmProcessorShouldDump() override;

    uint64_t readStatus() const { return readStatus_; }
    uint64_t writeStatus() const;
    void setWriteStatus(uint64_t status);
    bool isConnectCommand() const { return isConnectCommand_; }
    std::shared_ptr<QVHTTPHeader> requestHeader() const;

private:
    using QVProxySocket::QVProxySocket;

    // How a piece of the request after its head is read: whatever is there,
    // at most a count, exactly a count, or one CR LF line.
    enum class PieceRead { Any, UpTo, Exactly, Line };

    void headPiece(std::vector<uint8_t> data);
    // Whether `c` at `at` can still be part of a request line; the reason
    // when it cannot.
    const char* requestLineStep(uint8_t c, size_t at);
    void headIntake(const std::shared_ptr<QVHTTPHeader>& head);
    void refuse(std::vector<uint8_t> reply);
    // Answers a head and drains the client until the close. `readPending`:
    // a read of the client is already asked for.
    void refuseHead(std::vector<uint8_t> reply, bool readPending);
    void refuseHeadWithStatus(int64_t code, const char* reason, bool readPending);
    void drainPiece(size_t length);
    void after(std::chrono::milliseconds delay, std::function<void(QVHTTPProxySocket&)> step);
    void deliverLater(std::vector<uint8_t> piece);
    void readClientPiece(PieceRead kind, int64_t count);
    void continueCarriedPiece();
    void parseFailure(size_t length);
    void readPastTheRequest(std::vector<uint8_t> data);
    void readNextRequestPiece();
    uint64_t _transitionWriteStatusForCompletedWrite();
    bool _beginDisconnectHandling();
    void _stopReadingRequests();
    // The gathered response head up to and including its blank line, after
    // writing any interim responses in front of it; none while more head
    // bytes are needed.
    std::optional<std::vector<uint8_t>> takeResponseHead(std::vector<uint8_t> chunk);
    void writeResponse(std::vector<uint8_t> data);
    // Tells the tunnel, later, that the chunk was taken without a write, so
    // that it reads more from the upstream.
    void askForMoreUpstream();

    std::shared_ptr<QVHTTPProxySocket> self();
    // Puts a middler and a processor on a CONNECT whose destination the
    // switchboard intercepts.
    void interceptIfListed(const QVHTTPHeader& head);
    // Closes the processor and stops the middler, once.
    void endInterception();
    // The upstream ended: true when the middler and processor finish the
    // client side themselves.
    bool interceptedUpstreamDidClose();
    void middlerClientWriteCompleted();
    // The middler wants origin bytes: the tunnel hears that every write it
    // made into the leg since the last request was taken.
    void askTunnelForOriginBytes();
    // The tunnel asks for upload bytes: the upstream has taken what it had.
    void upstreamTookInterceptedBytes();

    // ---- Request and response hooks (QVHTTPProxySocketHooks.cpp) ----------
    // Steps at head intake: script, header rewrite, URL rewrite. False when
    // the request was answered or ended there.
    bool runRequestHeadHooks();
    bool runPlainRequestHeaderScript();
    bool applyURLRewrite(const QVURLRewrite& line, const std::string& matchedURL);
    void retargetUpstreamTo(const QVURLRewriteTarget& target);
    // A local answer in place of the upstream's, closing the connection.
    void answerLocally(std::vector<uint8_t> answer);
    void answerWithScriptResponse(const nlohmann::json& response);
    void applyScriptRequestModifications(const nlohmann::json& result);
    // What a request script's run means for the request: false when it
    // ended or answered it. A body the result gives replaces `body` (when
    // one is passed) and fits the head to it.
    bool takeRequestScriptResult(bool ran, uint64_t action, const nlohmann::json& result,
                                 std::optional<std::vector<uint8_t>>* body);
    // The before-send script; false when it ended or answered the request.
    // A body it supplies replaces `body`.
    bool runBeforeSendScript(std::optional<std::vector<uint8_t>>& body);
    // Hand-over when the tunnel is ready: hold the body or forward the head.
    void forwardOrInterceptHeldRequest();
    void holdRequestBodyPiece(std::vector<uint8_t> piece);
    void forwardHeadAndBody(const std::vector<uint8_t>* body);
    void flushHeldRequestBody(bool complete);
    void continueExpectation(QVHTTPHeader& head);
    // Steps when the response head has ended: script, header rewrite, mock,
    // holding the body. False when they wrote or ended the response.
    bool runResponseHeadHooks(const std::vector<uint8_t>& chunk, std::vector<uint8_t>& out);
    void holdResponseBodyPiece(std::vector<uint8_t> piece);
    bool heldResponseBodyIsComplete(const std::vector<uint8_t>& held) const;
    bool heldResponseBodyWasCutShort(const std::vector<uint8_t>& held) const;
    void flushHeldResponseBody(bool rewrite, bool final);
    void writeBufferedResponse(std::vector<uint8_t> bytes, bool final);
    // Writes a held response body when the upstream has ended: false when
    // none was held.
    bool flushHeldResponseBodyAtUpstreamEnd();
    void noteResponseHeader(const QVHTTPHeader& head);

    mutable std::mutex writeStateLock_;
    uint64_t writeStatus_ = 0;
    bool disconnectHandlingScheduled_ = false;
    // Some byte of the upstream's response has been taken for the client.
    bool responseStarted_ = false;
    bool isConnectCommand_ = false;
    std::atomic<uint64_t> readStatus_{0};
    mutable std::mutex headerLock_;
    std::shared_ptr<QVHTTPHeader> requestHeader_;
    QVHTTPStreamScanner scanner_;
    // The head as it arrives, and how far it has been checked.
    std::vector<uint8_t> headBuffer_;
    size_t headScanned_ = 0;
    size_t lineStart_ = 0;
    size_t fieldLines_ = 0;
    // The part of the request line being read: 0 method, 1 target,
    // 2 version, 3 complete; and where that part starts.
    int requestLinePart_ = 0;
    size_t partStart_ = 0;
    // Client bytes that came with the end of the head, served to the reads
    // after it before the socket is asked again.
    std::vector<uint8_t> leftover_;
    // The start of a piece that began in `leftover_`; its rest is read.
    std::vector<uint8_t> carry_;
    PieceRead carryKind_ = PieceRead::Any;
    int64_t carryCount_ = 0;
    size_t drained_ = 0;
    // The object lock: one response chunk at a time.
    std::recursive_mutex responseLock_;
    QVHTTPResponse response_;
    std::vector<uint8_t> responseHeadBuffer_;

    // Where the request goes, as the hooks may have changed it.
    std::string destinationHost_;
    int64_t destinationPort_ = 0;
    // A request body held whole for a body rewrite (its line) or a script.
    std::shared_ptr<QVBodyRewrite> activeRequestBodyRewrite_;
    bool requestBodyHeldForScript_ = false;
    std::optional<std::vector<uint8_t>> heldRequestBody_;
    // The same for the response body; under the object lock.
    std::shared_ptr<QVBodyRewrite> activeResponseBodyRewrite_;
    bool responseBodyHeldForScript_ = false;
    std::optional<std::vector<uint8_t>> heldResponseBody_;
    // A script or a mock answered in the upstream's place: every later
    // upstream byte is dropped.
    bool responseBodyReplaced_ = false;
    // The before-send or body script replaced the request body.
    bool bodyFromScript_ = false;
    // Capture of this connection, decided at head intake, and the head as
    // the client sent it, kept until then while captures are on.
    bool shouldDump_ = false;
    std::vector<uint8_t> capturedHead_;
    // Set at a listed CONNECT's head, gone at the close.
    std::shared_ptr<QVTLSMiddler> tlsConnection_;
    std::shared_ptr<QVMITMProcessor> mitmProcessor_;
    qv::detail::InterceptionWindows interceptionWindows_;
    // Writes of the leg's own (a "100 Continue") whose completion must not
    // ask the tunnel for upstream bytes; under the write-state lock.
    uint64_t ownWritesPending_ = 0;
};
