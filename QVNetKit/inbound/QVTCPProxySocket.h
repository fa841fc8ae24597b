#pragma once
// The inbound leg of one TCP flow accepted by the TUN stack. There is no
// proxy protocol to read: the destination is the address the application
// connected to, refined by what the stack's sniff of the first bytes found,
// by the fake-address map (a fake address stands for the name it was handed
// out for) and by the resolver's memory of which name an address came from.
// The answer to the client is the flow itself: `respondTo` writes nothing and
// reports ready at once.
//
// When the client's first bytes are a TLS handshake for a host chosen for
// interception, the leg hands the flow to an interception glue
// (QVTUNTLSMiddler); when one can be made it owns the client's side of the
// stream from then on, and the leg only routes events between glue and
// tunnel. The decision is taken once per connection, on the first TLS read
// while interception is on; the capture flag is decided with it.
//
// A latch passed in learns whether the outbound side became ready (1) or
// the leg closed first (-13 graceful, -14 forced or gone).
//
// Threads: socket callbacks come on the socket's queue, the tunnel calls
// from its queues, glue callbacks from the glue's TLS middler or processor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "QVProtocolSniffer.h"
#include "QVProxySocket.h"
#include "QVTUNTLSMiddler.h"

class QVTCPLock;

class QVTCPProxySocket : public QVProxySocket, public QVTUNTLSMiddlerDelegate {
public:
    // The leg over `socket` (a flow of the TUN stack, or any stream socket
    // standing in for one); `lock` may be null: then nothing is reported
    // back.
    static std::shared_ptr<QVTCPProxySocket> create(std::shared_ptr<QVTCPSocketProtocol> socket,
                                                    std::shared_ptr<QVTCPLock> lock);
    // The same with a latch of its own.
    static std::shared_ptr<QVTCPProxySocket> create(std::shared_ptr<QVTCPSocketProtocol> socket);
    ~QVTCPProxySocket() override;

    // ---- QVSocketProtocol ----------------------------------------------
    // Reports the session; a fake address nobody knows a name for closes the
    // leg at once instead.
    void openSocket() override;
    void respondTo() override;
    void readData() override;
    void write(std::vector<uint8_t> data) override;
    void disconnect() override;
    void forceDisconnect() override;
    void abortWithReset() override;
    // The origin's end of stream. With a glue, TLS has no half-close: the
    // flow ends once the glue has given the client the rest of its answer.
    void shutdownWrite() override;
    bool respondsTo(QVSocketCapability capability) const override;
    // True while a middler still finishes an answer to the client.
    bool remoteDidDisconnectBeforeTunnelClose() override;
    QVProxySocketKind proxySocketKind() const override { return QVProxySocketKind::TUN; }

    // ---- QVTCPSocketDelegate ---------------------------------------------
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;

    // ---- QVTUNTLSMiddlerDelegate (only the current middler is heard) -----
    void tunTLSMiddlerDidFail(QVTUNTLSMiddler* middler) override;
    void tunTLSMiddler(QVTUNTLSMiddler* middler, const std::string& host, int64_t port) override;
    void tunTLSMiddler(QVTUNTLSMiddler* middler, std::vector<uint8_t> data) override;
    void tunTLSMiddlerRequestForwardRead(QVTUNTLSMiddler* middler) override;

    int64_t logSection() const override { return logSectionOfClass(); }
    static int64_t logSectionOfClass() { return QVLogSectionTUNServer; }

    // What the TUN stack's sniff of the first client bytes found; set before
    // the leg is handed to the tunnel.
    std::optional<QVProtocolSniffResult> sniffResult() const;
    void setSniffResult(QVProtocolSniffResult result);
    // Whether the interception decision has been taken for this connection.
    bool mitmChecked() const { return mitmChecked_.load(); }
    const std::shared_ptr<QVTCPLock>& lock() const { return lock_; }
    // Engine-clock seconds: when `openSocket` ran, and when the tunnel
    // answered ready (0 until then).
    double t_start() const { return tStart_.load(); }
    double t_adapter_ready() const { return tAdapterReady_.load(); }
    std::shared_ptr<QVTUNTLSMiddler> tunTLSMiddler() const { return std::atomic_load(&middler_); }

private:
    QVTCPProxySocket(std::shared_ptr<QVTCPSocketProtocol> socket, std::shared_ptr<QVTCPLock> lock);
    static std::shared_ptr<QVTCPProxySocket> make(std::shared_ptr<QVTCPSocketProtocol> socket,
                                                  std::shared_ptr<QVTCPLock> lock);

    // The session from the socket's destination, the sniff result and the
    // name maps; null when the destination is a fake address with no name.
    std::shared_ptr<QVConnectSession> buildSession();
    // Hands the flow to a middler when its first TLS bytes ask for it;
    // true when one took them.
    bool startInterceptionIfChosen(const std::vector<uint8_t>& data);
    bool isCurrentMiddler(const QVTUNTLSMiddler* middler) const;
    void closeTUNTLSMiddler();
    void completeLock(int8_t result);
    // "ready=%d time=%f" of the close log lines.
    void logClose(const char* tag);

    const std::shared_ptr<QVTCPLock> lock_;
    std::atomic<bool> mitmChecked_{false};
    std::atomic<double> tStart_{0};
    std::atomic<double> tAdapterReady_{0};
    mutable std::mutex sniffLock_;
    std::optional<QVProtocolSniffResult> sniffResult_;
    std::shared_ptr<QVTUNTLSMiddler> middler_;
};
