#pragma once
// The outbound TCP leg of an AnyTLS policy: it takes a session from the
// policy's pool, opens one stream on it to the connection's destination and
// relays through that stream. The leg has no transport of its own; the
// session (which the pool owns) carries it.
//
// The stream is opened as soon as the session is connected: at once for a
// pooled session, else when the started session reports its connect. The
// destination follows when both the stream and the destination are known,
// whichever comes last. Connected means the server answered the stream.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "QVAdapterSocket.h"
#include "QVAnyTLSSession.h"
#include "QVAnyTLSStream.h"

class QVAnyTLSClient;

class QVAnyTLSAdapterSocket : public QVAdapterSocket,
                              public QVAnyTLSSessionDelegate,
                              public QVAnyTLSStreamDelegate {
public:
    static std::shared_ptr<QVAnyTLSAdapterSocket> initWithClient(
        const std::shared_ptr<QVAnyTLSClient>& client, const std::string& host, int64_t port);
    // On a session given by the caller, whose delegate it becomes.
    static std::shared_ptr<QVAnyTLSAdapterSocket> initWithSession(
        const std::shared_ptr<QVAnyTLSSession>& session);

    // ---- Relay leg ------------------------------------------------------
    // A server answer that came before the owner did is handed on here.
    void setDelegate(std::weak_ptr<QVSocketDelegate> delegate) override;
    void initInternalSocket() override;
    bool supportsUnderlyingProxy() const override;
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    void startAdapter() override;
    void readData() override;
    void write(std::vector<uint8_t> data) override;
    void disconnect() override;
    void forceDisconnect() override;
    bool isCancelled() const override;
    bool isDisconnected() const override;
    bool noNETCP() const override { return true; }

    // ---- QVAnyTLSStreamDelegate -----------------------------------------
    using QVAdapterSocket::didConnectWith;
    using QVAdapterSocket::didDisconnectWith;
    using QVAdapterSocket::didRead;
    void didConnectWith(QVAnyTLSStream* stream) override;
    void didRead(std::vector<uint8_t> data, QVAnyTLSStream* from) override;
    void didWriteBy(QVAnyTLSStream* stream) override;
    void didDisconnectWith(QVAnyTLSStream* stream, const std::optional<QVError>& error) override;

    // ---- QVAnyTLSSessionDelegate ----------------------------------------
    void sessionDidConnect(QVAnyTLSSession* session) override;
    void sessionDidDisconnect(QVAnyTLSSession* session) override;

    std::shared_ptr<QVAnyTLSSession> tlsSession() const;
    std::shared_ptr<QVAnyTLSStream> stream() const;

    static int64_t logSectionOfClass() { return QVLogSectionAnyTLS; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVAnyTLSAdapterSocket() = default;

    std::shared_ptr<QVAnyTLSAdapterSocket> sharedSelf();
    // Makes the stream, becomes its delegate and asks the server to open it;
    // then sends the destination when it is known.
    void _openStream();
    // Sends the destination once, when both it and the stream exist.
    void _connectStreamIfReady();

    std::weak_ptr<QVAnyTLSClient> client_;
    std::string serverHost_;
    int64_t serverPort_ = 0;

    mutable std::mutex streamLock_;  // the fields below
    std::weak_ptr<QVAnyTLSSession> tlsSession_;
    std::shared_ptr<QVAnyTLSStream> stream_;
    bool streamOpened_ = false;
    bool destinationKnown_ = false;
    bool destinationSent_ = false;
    bool connectUnheard_ = false;
    std::string tmpHost_;
    int64_t tmpPort_ = 0;
};
