#pragma once
// HTTPS interception for one TCP flow of the TUN stack. The flow's inbound
// leg has no interception of its own; it hands the client's side of the
// byte stream to this glue, which owns a TLS middler (the client's TLS ends
// at a certificate of ours, a TLS client of ours talks to the origin) and
// an interception processor (which edits the plain text in between), is the
// delegate of both, and tells the leg through QVTUNTLSMiddlerDelegate what
// it needs of the origin's side, which the leg's tunnel keeps carrying.
//
// Reads are bounded as for an intercepted CONNECT (InterceptionFlow.h): the
// glue keeps a read request of one side back while more than a window of
// output for the other side is still unwritten.
//
// Threads: the leg calls in on its socket's queue, the middler calls the
// glue on its own queue, the processor on whichever queue it runs. The lock
// guards only the closing flag and the references; no call into another
// object is made while it is held.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InterceptionFlow.h"
#include "QVMITMProcessor.h"
#include "QVTLSMiddler.h"

class QVConnectSession;
class QVProxySocketRecord;
class QVSSLAuthorityStore;
class QVTCPSocketProtocol;
class QVTUNTLSMiddler;

// The owner: the flow's inbound leg. It acts only on calls from the glue it
// currently holds.
class QVTUNTLSMiddlerDelegate {
public:
    virtual ~QVTUNTLSMiddlerDelegate() = default;
    // The interception of this flow is over (failed or finished): close the
    // flow.
    virtual void tunTLSMiddlerDidFail(QVTUNTLSMiddler* middler) = 0;
    // Read more from the origin and deliver it with receiveServerData.
    virtual void tunTLSMiddlerRequestForwardRead(QVTUNTLSMiddler* middler) = 0;
    // Write the bytes to the origin; call pumpForwardConnection when the
    // origin leg can take more.
    virtual void tunTLSMiddler(QVTUNTLSMiddler* middler, std::vector<uint8_t> data) = 0;
    // A change of the origin's address; the glue never asks for one.
    virtual void tunTLSMiddler(QVTUNTLSMiddler* middler, const std::string& host, int64_t port) = 0;
};

class QVTUNTLSMiddler final : public QVTLSMiddlerDelegate,
                              public QVMITMProcessorDelegate,
                              public std::enable_shared_from_this<QVTUNTLSMiddler> {
public:
    // Makes the glue's TLS middler for the delegate it is given.
    using MiddlerMaker =
        std::function<std::shared_ptr<QVTLSMiddler>(std::weak_ptr<QVTLSMiddlerDelegate>)>;

    // The glue of a flow whose client connected to `peerName`; leaves come
    // from `store`. None when its TLS middler cannot be made: the flow then
    // stays in plain relay. `h2Enabled` lets the middler agree HTTP/2 with
    // both sides.
    static std::shared_ptr<QVTUNTLSMiddler> create(
        std::shared_ptr<QVTCPSocketProtocol> clientSocket, const std::string& peerName,
        bool skipVerify, bool h2Enabled, std::shared_ptr<QVSSLAuthorityStore> store,
        std::shared_ptr<QVConnectSession> session, std::shared_ptr<QVProxySocketRecord> record,
        int64_t tunnelId, bool shouldDump);
    // The same around a middler `makeMiddler` makes (tests use their own).
    static std::shared_ptr<QVTUNTLSMiddler> create(
        const MiddlerMaker& makeMiddler, std::shared_ptr<QVTCPSocketProtocol> clientSocket,
        const std::string& peerName, std::shared_ptr<QVConnectSession> session,
        std::shared_ptr<QVProxySocketRecord> record, int64_t tunnelId, bool shouldDump);

    ~QVTUNTLSMiddler() override;
    QVTUNTLSMiddler(const QVTUNTLSMiddler&) = delete;
    QVTUNTLSMiddler& operator=(const QVTUNTLSMiddler&) = delete;

    std::shared_ptr<QVTUNTLSMiddlerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVTUNTLSMiddlerDelegate> delegate);
    const std::string& peerName() const { return peerName_; }
    // None once closed.
    std::shared_ptr<QVTLSMiddler> tlsMiddler() const;
    std::shared_ptr<QVMITMProcessor> mitmProcessor() const;

    // ---- Owner events ----------------------------------------------------
    // The origin leg can take more.
    void pumpForwardConnection();
    // Bytes read from the client.
    void receiveClientData(std::vector<uint8_t> data);
    // Bytes from the origin for the client.
    void receiveServerData(std::vector<uint8_t> data);
    // A write to the client completed.
    void didWriteToClient();
    // The origin closed while the flow is open: true when the glue ends the
    // flow itself once the client has its answer.
    bool upstreamDidClose();
    // Stops the middler and closes the processor, once; every forwarding
    // operation does nothing afterwards.
    void close();

    // ---- QVTLSMiddlerDelegate --------------------------------------------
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

    // ---- QVMITMProcessorDelegate -----------------------------------------
    void mitmProcessorSendToClient(std::vector<uint8_t> data) override;
    void mitmProcessorSendToClient(std::vector<uint8_t> data,
                                   std::function<void()> completion) override;
    void mitmProcessorPerformAfterPendingActions(std::function<void()> callback) override;
    void mitmProcessorSendContinueToClient() override;
    // The owner hears of the end one second from now, unless the glue is
    // gone by then.
    void mitmProcessorScheduleDisconnect() override;
    void mitmProcessorDisconnect() override;
    std::shared_ptr<QVConnectSession> mitmProcessorSession() override;
    std::shared_ptr<QVProxySocketRecord> mitmProcessorRecord() override;
    int64_t mitmProcessorTunnelId() override;
    bool mitmProcessorShouldDump() override;

private:
    QVTUNTLSMiddler(std::shared_ptr<QVTCPSocketProtocol> clientSocket, const std::string& peerName,
                    std::shared_ptr<QVConnectSession> session,
                    std::shared_ptr<QVProxySocketRecord> record, int64_t tunnelId, bool shouldDump);
    std::shared_ptr<QVTCPSocketProtocol> clientSocket() const;
    // Tells the owner that the origin leg may be read, answering every
    // delivery the middler took since the last time.
    void requestOriginRead();
    // Writes to `socket` whatever waits and now fits within its window.
    void writeWaitingToClientLocked(QVTCPSocketProtocol& socket);

    std::shared_ptr<QVTCPSocketProtocol> clientSocket_;
    std::shared_ptr<QVTLSMiddler> tlsMiddler_;
    std::shared_ptr<QVMITMProcessor> mitmProcessor_;
    std::shared_ptr<QVConnectSession> session_;
    std::shared_ptr<QVProxySocketRecord> record_;
    const int64_t tunnelId_;
    const bool shouldDump_;
    bool closing_ = false;
    mutable std::mutex lock_;
    std::weak_ptr<QVTUNTLSMiddlerDelegate> delegate_;
    const std::string peerName_;
    qv::detail::InterceptionWindows windows_;
    // A TUN flow's socket closes when more than its own window of writes is
    // queued on it: writes past that wait here, in order, until earlier ones
    // complete. The lock is held across the socket's write, which keeps the
    // order; the socket reports completions later, on its own queue.
    std::mutex clientWriteLock_;
    std::deque<size_t> socketWrites_;
    uint64_t socketBytes_ = 0;
    std::deque<std::vector<uint8_t>> waitingWrites_;
};
