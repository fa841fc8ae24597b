#pragma once
// The decrypted HTTP/1.1 traffic of one intercepted TLS connection: what the
// origin receives of each request and what the client receives of each
// response. URL rewrites and map remote, header rewrites, mocks, body
// rewrites and scripts apply here as on plain HTTP; synthetic answers go to
// the client through the owner; the connection record and the capture are
// fed on the way.
//
// Every data operation, upstreamDidClose and close run on the owning
// middler's serial queue; the processor has no lock of its own. Work it
// defers re-enters through the delegate and holds the processor weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "QVHTTP2Middler.h"

class QVConnectSession;
class QVHTTPHeader;
class QVProxySocketRecord;

// The owner: the HTTP proxy leg of an intercepted CONNECT (later also the
// TUN flow's glue).
class QVMITMProcessorDelegate {
public:
    virtual ~QVMITMProcessorDelegate() = default;
    // Encrypted and written to the client after everything sent before.
    virtual void mitmProcessorSendToClient(std::vector<uint8_t> data) = 0;
    // As above; `completion` runs once the bytes are out (at once for empty
    // bytes). Neither happens once the TLS side is closing.
    virtual void mitmProcessorSendToClient(std::vector<uint8_t> data,
                                           std::function<void()> completion) = 0;
    // `callback` runs after the client writes queued so far are done (at
    // once when none are pending); dropped once the TLS side is closing.
    virtual void mitmProcessorPerformAfterPendingActions(std::function<void()> callback) = 0;
    // "HTTP/1.1 100 Continue\r\n\r\n" to the client.
    virtual void mitmProcessorSendContinueToClient() = 0;
    // Closes the connection one second from now.
    virtual void mitmProcessorScheduleDisconnect() = 0;
    virtual void mitmProcessorDisconnect() = 0;
    virtual std::shared_ptr<QVConnectSession> mitmProcessorSession() = 0;
    virtual std::shared_ptr<QVProxySocketRecord> mitmProcessorRecord() = 0;
    // The identifier the capture is stored under.
    virtual int64_t mitmProcessorTunnelId() = 0;
    virtual bool mitmProcessorShouldDump() = 0;
};

class QVMITMProcessor {
public:
    static std::shared_ptr<QVMITMProcessor> create(std::weak_ptr<QVMITMProcessorDelegate> delegate);
    virtual ~QVMITMProcessor() = default;

    // Decrypted client bytes; answers what is encrypted toward the origin
    // (possibly empty).
    virtual std::vector<uint8_t> processDecryptedClientData(std::vector<uint8_t> data) = 0;
    // Decrypted origin bytes; answers what is encrypted toward the client.
    virtual std::vector<uint8_t> processDecryptedServerData(std::vector<uint8_t> data) = 0;
    // One HTTP/2 stream's request, or its final response: the same phases
    // as for HTTP/1.1 on a whole message, decided per stream. `head` is
    // edited in place. With `bodyComplete` false the body is only its start
    // (the rest streams unchanged): head phases and mocks apply, body
    // rewrites and body scripts do not, and the length fields stay.
    virtual QVHTTP2RequestProcessingResult processDecryptedH2ClientData(
        std::vector<uint8_t> body, QVHTTPHeader& head, int32_t streamID,
        bool bodyComplete = true) = 0;
    virtual QVHTTP2ResponseProcessingResult processDecryptedH2ServerData(
        std::vector<uint8_t> body, QVHTTPHeader& head, int32_t streamID,
        bool bodyComplete = true) = 0;
    // The origin side closed; true when the processor finishes the client
    // side itself.
    virtual bool upstreamDidClose() = 0;
    // Completes whatever is held for the client after the origin closed.
    virtual void flushPendingDataFinal() = 0;
    // Idempotent; afterwards the data operations pass their input through.
    virtual void close() = 0;
    // A body or a response head is being held.
    virtual bool hasInterceptedData() const = 0;
    virtual bool closeAfterResponse() const = 0;
};
