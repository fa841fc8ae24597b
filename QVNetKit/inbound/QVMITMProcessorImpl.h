#pragma once
// The processor's state and private operations, shared by its three source
// files: the frame (creation, teardown, capture, deferred disconnects), the
// request path and the response path.

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVBodyRewrite.h"
#include "QVHTTPHeader.h"
#include "QVHTTPResponse.h"
#include "QVHTTPStreamScanner.h"
#include "QVLogManager.h"
#include "QVMITMProcessor.h"

class QVURLRewrite;

class QVMITMProcessorImpl final : public QVMITMProcessor,
                                  public QVHTTPResponseDelegate,
                                  public QVLogProtocol,
                                  public std::enable_shared_from_this<QVMITMProcessorImpl> {
public:
    using Bytes = std::vector<uint8_t>;

    // A head without its blank line longer than this is not waited for.
    static constexpr size_t kMaxHeadBytes = 65536;
    // A chunk-size or trailer line longer than this without its CRLF ends
    // the tracking of the request body.
    static constexpr size_t kMaxFramingLineBytes = 8192;
    // Waits of 50 ms for the last bytes of a short held response body.
    static constexpr uint64_t kMaxFinalRetries = 40;
    // HTTP/2 request heads kept for their responses. A stream the client
    // resets never gets one: past this many the oldest stream's head goes,
    // and its response is matched with the latest request head.
    static constexpr size_t kMaxH2StreamEntries = 256;

    explicit QVMITMProcessorImpl(std::weak_ptr<QVMITMProcessorDelegate> delegate);
    // Ties the response tracker to the processor; needs shared ownership.
    void start();

    Bytes processDecryptedClientData(Bytes data) override;
    Bytes processDecryptedServerData(Bytes data) override;
    QVHTTP2RequestProcessingResult processDecryptedH2ClientData(Bytes body, QVHTTPHeader& head,
                                                                int32_t streamID,
                                                                bool bodyComplete) override;
    QVHTTP2ResponseProcessingResult processDecryptedH2ServerData(Bytes body, QVHTTPHeader& head,
                                                                 int32_t streamID,
                                                                 bool bodyComplete) override;
    bool upstreamDidClose() override;
    void flushPendingDataFinal() override;
    void close() override;
    bool hasInterceptedData() const override;
    bool closeAfterResponse() const override { return closeAfterResponseFlag_; }

    void dumpData(std::span<const uint8_t> data, QVHTTPResponse* response) override;

private:
    // ---- Frame --------------------------------------------------------------
    std::shared_ptr<QVMITMProcessorDelegate> delegate() const { return delegate_.lock(); }
    std::shared_ptr<QVConnectSession> session() const;
    std::shared_ptr<QVProxySocketRecord> record() const;
    bool shouldDump() const;
    void closeOnceResponseIsOut();
    void abortForScript();
    void disconnectAfterPendingWrites();
    void dispatchDisconnect();
    void disconnectAfterHeldResponseFinal(bool final);
    void recordSendData(const Bytes& data);
    void recordReceiveData(std::span<const uint8_t> data);
    void recordSyntheticResponse(const Bytes& data);
    void noteResponseHeader();
    void noteResponseHeader(const QVHTTPHeader& head);
    void noteScriptBody(const std::optional<Bytes>& body, const std::optional<Bytes>& given);

    // ---- Shared by both protocols ------------------------------------------
    // What a request script's result asks for; its edits are already on the
    // head, and a body it gave was noted against `given` and fitted the head.
    struct RequestScriptDecision {
        enum Kind { Unchanged, Abort, Answer, Applied } kind = Unchanged;
        nlohmann::json response;
        std::optional<Bytes> body;
    };
    RequestScriptDecision readRequestScriptResult(bool ran, uint64_t action,
                                                  const nlohmann::json& result, QVHTTPHeader* head,
                                                  const std::optional<Bytes>& given,
                                                  bool takesBody);
    // A response script's edits on `head`; true when its status forbids a
    // body.
    bool applyResponseScriptResult(const nlohmann::json& result, QVHTTPHeader& head);
    // The body a head-phase response script puts in place of the origin's,
    // the response head fitted to it; none when it gives none or the
    // response can have no body.
    static std::optional<Bytes> scriptBodyInPlaceOfResponseBody(const nlohmann::json& result,
                                                                QVHTTPHeader& response,
                                                                const QVHTTPHeader& request);
    // The bytes a URL rewrite line answers with, or none when the request
    // goes on (a map remote that keeps the origin is applied to `head`).
    // `mapped`: a map remote target was found.
    std::optional<Bytes> urlRewriteAnswer(const QVURLRewrite& line, QVHTTPHeader& head,
                                          const std::string& matchedURL, bool* mapped);
    void prepareRequestHeaderForPotentialResponseBodyRewrite(
        QVHTTPHeader& head, const std::vector<std::string>& matchURLs);
    // A mock's bytes for the request's matching copy; the record shows its
    // head. `askClose`: the mock head asks the client to close.
    std::optional<Bytes> mockResponseFor(const QVHTTPHeader& matching, bool askClose);

    // ---- Request path -------------------------------------------------------
    Bytes collectRequestHead(Bytes data);
    Bytes runRequestPhases(Bytes tail);
    enum class ScriptOutcome { Unchanged, Applied, Answered };
    // Takes a request script's result: an abort or a script's own answer
    // ends the holds (Answered: the caller returns nothing); a body the
    // script gave goes to `scriptBody`, noted against `given`, the head
    // fitted to it.
    ScriptOutcome takeRequestScriptResult(bool ran, uint64_t action, const nlohmann::json& result,
                                          const std::optional<Bytes>& given,
                                          std::optional<Bytes>* scriptBody);
    ScriptOutcome runBeforeSendScript(const std::optional<Bytes>& given,
                                      std::optional<Bytes>* scriptBody);
    void applyJSRequestModifications(const nlohmann::json& result, QVHTTPHeader& head);
    bool applyURLRewrite(const QVURLRewrite& line, QVHTTPHeader& head,
                         const std::string& matchedURL);
    std::optional<Bytes> syntheticResponseForURLRewrite(const QVURLRewrite& line,
                                                        const std::string& matchedURL);
    void answerWithScriptResponse(const nlohmann::json& response);
    bool requestAsksToSwitchProtocols() const;
    void askOriginToCloseAfterResponse();
    void markSSLRequestNeedsCloseAfterResponse();
    bool sslRewriteRulesMayAffectRequestHeader(const std::vector<std::string>& matchURLs,
                                               bool headerChanged, bool urlRewriteMatched);
    bool mockRulesMayAffectURL(const std::string& url) const;
    bool bodyRewriteCanBufferHeader(const QVHTTPHeader& head) const;
    void continueExpectation();
    std::optional<Bytes> requestBodyPartOf(const Bytes& data);
    bool scanRequestBodyData(const Bytes& data, Bytes& out);
    Bytes appendSSLRequestBodyDataAndFlushIfComplete(const Bytes& data);
    Bytes flushSSLRequestBodyRewriteData();
    Bytes flushSSLRequestBodyWithoutRewriteDataComplete(bool complete);
    Bytes appendJSSSLRequestBodyDataAndFlushIfComplete(const Bytes& data);
    Bytes flushJSSSLRequestBodyScriptData();
    Bytes flushJSSSLRequestBodyWithoutScriptData();
    Bytes headWithBody(const Bytes& body) const;
    void endRequestHolds();

    // ---- Response path ------------------------------------------------------
    // `from`: where a blank line may first be found in the held bytes.
    std::optional<Bytes> takeInterimResponsesFromHeldHead(size_t from);
    Bytes processDecryptedServerResponseData(Bytes data);
    Bytes afterPassedThrough(Bytes out);
    bool responseBodyBufferHasCompleteBody(const Bytes& held) const;
    bool responseBodyBufferWasCutShort(const Bytes& held) const;
    void flushSSLResponseBodyRewriteFinal(bool final);
    void flushSSLResponseBodyRewriteAfterPendingTLSFinal(bool final);
    void flushHeldResponseBodyUnchanged(Bytes& buffer, bool final);
    void flushSSLResponseBodyWithoutRewriteFinal(bool final);
    void flushJSSSLResponseBodyWithoutScriptFinal(bool final);
    void flushJSSSLResponseBodyScriptFinal(bool final);
    bool sslResponseRequiresCloseDelimitedDisconnect() const;
    void sendClosingWhenDone(Bytes bytes, bool close);
    void endResponseBodyRewriteHold();
    void endResponseBodyScriptHold();

    // ---- HTTP/2 streams -----------------------------------------------------
    void storeH2RequestHeader(int32_t streamID, const std::shared_ptr<QVHTTPHeader>& head);
    QVHTTP2RequestProcessingResult h2SyntheticResultFromData(const Bytes& data,
                                                             const std::string& requestMethod);
    QVHTTP2RequestProcessingResult h2MockResultFromData(const Bytes& data,
                                                        const std::string& requestMethod);
    QVHTTP2RequestProcessingResult h2AbortedRequestResultForStreamID(int32_t streamID);
    QVHTTP2RequestProcessingResult h2Answer(QVHTTP2RequestProcessingResult result,
                                            int32_t streamID);

    std::weak_ptr<QVMITMProcessorDelegate> delegate_;
    QVHTTPStreamScanner scanner_;
    Bytes requestHeaderBuffer_;
    Bytes responseHeadBuffer_;
    std::shared_ptr<QVHTTPHeader> requestHeader_;
    std::shared_ptr<QVHTTPResponse> response_;
    Bytes requestBodyBuffer_;
    Bytes responseBodyBuffer_;
    Bytes jsRequestBodyBuffer_;
    Bytes jsResponseBodyBuffer_;
    std::shared_ptr<QVBodyRewrite> activeRequestBodyRewrite_;
    std::shared_ptr<QVBodyRewrite> activeResponseBodyRewrite_;
    bool requestBodyRewriteIntercepted_ = false;
    bool responseBodyRewriteIntercepted_ = false;
    bool jsRequestBodyIntercepted_ = false;
    bool jsResponseBodyIntercepted_ = false;
    std::optional<Bytes> requestBodyUnscanned_;
    bool requestBodyUntracked_ = false;
    bool requestBodyReplaced_ = false;
    uint64_t responseBodyRewriteFinalRetryCount_ = 0;
    bool closeAfterResponseFlag_ = false;
    bool answeredWithoutUpstream_ = false;
    bool upstreamClosed_ = false;
    bool scriptAborted_ = false;
    bool responseDone_ = false;
    std::atomic<bool> closed_{false};
    // The response head's text when it was complete, before any edit.
    std::string originalResponseHeader_;
    std::shared_ptr<QVHTTPHeader> h2RequestHeader_;
    std::map<int32_t, std::shared_ptr<QVHTTPHeader>> h2RequestHeaders_;
};

namespace qv::mitm {
inline std::vector<uint8_t> bytesOf(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}
inline std::string_view textOf(std::span<const uint8_t> data) {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}
// The offset of the first "\r\n\r\n" at or after `from`, or npos.
inline size_t findHeadEnd(std::span<const uint8_t> data, size_t from = 0) {
    return textOf(data).find("\r\n\r\n", from);
}
}  // namespace qv::mitm
