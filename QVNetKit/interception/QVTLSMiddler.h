#pragma once
// The man in the middle of one intercepted TLS connection. Toward the client
// it is a TLS server presenting a leaf of the engine's own authority for the
// origin's certificate; toward the origin it is a TLS client that verifies
// the origin for the peer name. It never touches a socket: its owner reads
// and writes both connections, feeds it ciphertext and carries the
// ciphertext it hands back; the plain text in between passes through the
// owner's filters (which parse and rewrite HTTP).
//
// All TLS work runs on the middler's own serial queue; the entry points may
// be called from any queue and move their work there without waiting,
// except stop, forceDisconnect and performOnProcessQueueAndWait.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVHTTP2Middler.h"

class QVHTTPHeader;
class QVSSLAuthorityStore;

// The owner. Every call comes from the middler's queue.
class QVTLSMiddlerDelegate {
public:
    virtual ~QVTLSMiddlerDelegate() = default;
    // Plain text from the client; the answer is encrypted toward the origin
    // in its place (empty: nothing now).
    virtual std::vector<uint8_t> decryptedClientData(std::vector<uint8_t> data) = 0;
    // Plain text from the origin; the answer is encrypted toward the client.
    virtual std::vector<uint8_t> decryptedServerData(std::vector<uint8_t> data) = 0;
    // Start one read on the client connection; its bytes come back through
    // socketDidReadDataAction.
    virtual void socketReadData() = 0;
    // Write ciphertext to the client; report its completion with
    // socketDidWriteDataToClientAction, once per call.
    virtual void socketWriteData(std::vector<uint8_t> data) = 0;
    // Start one read on the origin connection; its bytes come back through
    // socketWriteDataAction. Also the wake-up of forceDisconnect.
    virtual void delegateReadData() = 0;
    // Write ciphertext to the origin; call socketReadDataAction when the
    // origin leg can take more.
    virtual void delegateWriteData(std::vector<uint8_t> data) = 0;

    // HTTP/2 is offered to the origin only for an owner that decides whole
    // streams; with HTTP/2 on both sides plain text never reaches the two
    // filters above, each stream comes here instead (QVHTTP2Middler's
    // delegate calls, made while the middler's queue waits).
    virtual bool decidesHTTP2Streams() const { return false; }
    virtual QVHTTP2RequestProcessingResult processDecryptedH2ClientData(std::vector<uint8_t> body,
                                                                        QVHTTPHeader& head,
                                                                        int32_t streamID,
                                                                        bool bodyComplete) {
        (void)body, (void)head, (void)streamID, (void)bodyComplete;
        return QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
    }
    virtual QVHTTP2ResponseProcessingResult processDecryptedH2ServerData(std::vector<uint8_t> body,
                                                                         QVHTTPHeader& head,
                                                                         int32_t streamID,
                                                                         bool bodyComplete) {
        (void)body, (void)head, (void)streamID, (void)bodyComplete;
        return QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
    }
};

class QVTLSMiddler {
public:
    // The middler for a connection to `peerName` (the origin's SNI and the
    // name its certificate must carry); leaves come from `store`. None when
    // the origin side cannot be made. HTTP/2 is offered to the origin only
    // with `h2Enabled` (the switchboard's switch, read by the caller) and an
    // owner that decides HTTP/2 streams.
    static std::shared_ptr<QVTLSMiddler> create(const std::string& peerName, bool skipVerify,
                                                std::weak_ptr<QVTLSMiddlerDelegate> delegate,
                                                std::shared_ptr<QVSSLAuthorityStore> store,
                                                bool h2Enabled = false);
    virtual ~QVTLSMiddler() = default;

    static int64_t logSection();  // MitM

    virtual const std::string& peerName() const = 0;
    virtual bool skipVerify() const = 0;
    // The client's side exists and its handshake has finished.
    virtual bool clientHandshakeComplete() const = 0;
    // The protocol agreed with the client (ALPN), once there is one.
    virtual std::optional<std::string> negotiatedProtocol() const = 0;

    // Stopped, or ended by a fatal TLS error; the owner may close both
    // connections at once.
    virtual bool isClosing() const = 0;

    // Orderly teardown; waits for the middler's queue (inline on it).
    virtual void stop() = 0;
    // Marks the middler closed and wakes the owner once (delegateReadData).
    virtual void forceDisconnect() = 0;

    // --- the byte path
    // Ciphertext read from the client.
    virtual void socketDidReadDataAction(std::vector<uint8_t> data) = 0;
    // Ciphertext read from the origin.
    virtual void socketWriteDataAction(std::vector<uint8_t> data) = 0;
    // The origin leg can take more: an origin-side write pass.
    virtual void socketReadDataAction() = 0;
    // A client-side write pass.
    virtual void socketDidWriteDataAction() = 0;
    // One earlier socketWriteData to the client has completed.
    virtual void socketDidWriteDataToClientAction() = 0;
    // Queues plain text for the client; `completion` runs once everything
    // queued so far is written out (at once for empty bytes). Dropped, with
    // its completion, once the middler is closing.
    virtual void sendDataToClient(std::vector<uint8_t> data,
                                  std::function<void()> completion = {}) = 0;
    // Runs `callback` once client-bound output is out; dropped while closing.
    virtual void performAfterPendingActions(std::function<void()> callback) = 0;
    // Called on the middler's queue: like performAfterPendingActions, but
    // the callback also runs when the client has taken nothing for
    // `stallTimeout` seconds. False (callback not kept) when nothing is
    // pending or the middler is closing.
    virtual bool performAfterClientWritesDrain(std::function<void()> callback,
                                               double stallTimeout) = 0;
    virtual void performOnProcessQueue(std::function<void()> work) = 0;
    // Runs at once when already on the middler's queue.
    virtual void performOnProcessQueueAndWait(const std::function<void()>& work) = 0;
};

// What the first bytes of a client's TLS stream say about its ClientHello.
enum class QVClientHelloScan {
    Incomplete,  // wait for more bytes
    NoH2,        // examined (or given up on): no "h2" offered
    OffersH2,    // the ALPN extension offers "h2"
};
// Examines buffered client bytes as TLS records carrying a ClientHello;
// gives up (NoH2) past 65536 bytes without a complete one.
QVClientHelloScan QVScanClientHello(std::span<const uint8_t> bytes);
