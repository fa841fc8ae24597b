#pragma once
// The end-to-end check of one policy: one HTTPS GET through it. The probe
// opens the policy's adapter socket to the URL's host, runs the engine's TLS
// client over that adapter (the server certificate is verified for the
// URL's host), sends one fixed request, reads the response until HTTP/1.1
// framing says it is complete, and reports once: the response bytes, the
// status code, the duration and the error. A time-out (10 s unless given)
// bounds the whole probe.
//
// Statuses: 0 idle, 1 connecting-adapter, 2 connecting-tls, 3 requesting,
// 4 completed, 5 failed, 6 cancelled. Errors ("QVAdapterTestTunnelErrorDomain"):
// -1 not an HTTPS URL with a host, -2 time-out, -3 no adapter socket,
// -4 cancelled, -5 the adapter closed before TLS began, -6 the TLS socket
// closed before a complete response, -7 the response grew past 16 MiB.
//
// The probe has no queue of its own: adapter callbacks arrive on the
// adapter's queue, TLS callbacks on the TLS socket's, the time-out on the
// shared processing queue; the outcome is reported by whichever comes first.
// The caller owns the probe until the outcome; a dropped probe reports
// nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVError.h"
#include "QVSocketProtocol.h"
#include "QVTCPSocketProtocol.h"
#include "QVURL.h"

class QVAdapterFactory;
class QVAdapterSocket;
class QVHTTPHeader;
class QVAdapterTestTunnel;

inline constexpr const char* QVAdapterTestTunnelErrorDomain = "QVAdapterTestTunnelErrorDomain";

enum : int64_t {
    QVAdapterTestTunnelStatusIdle = 0,
    QVAdapterTestTunnelStatusConnectingAdapter = 1,
    QVAdapterTestTunnelStatusConnectingTLS = 2,
    QVAdapterTestTunnelStatusRequesting = 3,
    QVAdapterTestTunnelStatusCompleted = 4,
    QVAdapterTestTunnelStatusFailed = 5,
    QVAdapterTestTunnelStatusCancelled = 6,
};

struct QVAdapterTestTunnelResult {
    // No error and at least one response byte (any status code).
    bool success = false;
    std::optional<QVURL> url;
    // Every response byte, header included; absent on error.
    std::optional<std::vector<uint8_t>> responseData;
    std::optional<QVError> error;
    // Seconds from `start` to the outcome; 0 when never started.
    double duration = 0;
    // 0 when no status line could be read.
    int64_t statusCode = 0;
};

using QVAdapterTestTunnelCompletion = std::function<void(const QVAdapterTestTunnelResult&)>;

class QVAdapterTestTunnelDelegate {
public:
    virtual ~QVAdapterTestTunnelDelegate() = default;
    virtual void adapterTestTunnelDidUpdateStatus(QVAdapterTestTunnel*, int64_t /*status*/) {}
    virtual void adapterTestTunnelDidCompleteWithResult(QVAdapterTestTunnel*,
                                                        const QVAdapterTestTunnelResult&) {}
};

// An already connected adapter socket presented as a stream socket, so the
// TLS client can run over it. Connecting only reports "connected"; reads and
// writes go to the adapter; the probe feeds the adapter's events in.
class QVAdapterTestTransportSocket
    : public QVTCPSocketProtocol,
      public std::enable_shared_from_this<QVAdapterTestTransportSocket> {
public:
    explicit QVAdapterTestTransportSocket(std::shared_ptr<QVSocketProtocol> adapterSocket);

    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    void disconnect() override;
    void forceDisconnect() override;
    void write(std::span<const uint8_t> data) override;
    void write(std::span<const uint8_t> data, int64_t tag) override;
    void readData() override;
    void readDataToLength(int64_t) override { readData(); }
    void readDataToData(std::span<const uint8_t>) override { readData(); }
    void readDataToMaxLength(int64_t) override { readData(); }
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override;
    bool isConnected() const override;
    std::optional<std::string> sourceIPAddress() const override;
    int64_t sourcePort() const override;
    std::optional<std::string> proxyIPAddress() const override;
    int64_t proxyPort() const override;
    std::optional<std::string> destinationIPAddress() const override;
    int64_t destinationPort() const override;
    qv::dispatch::QueuePtr _queue() const override;
    void set_queue(qv::dispatch::QueuePtr queue) override;

    // Adapter events, fed in by the probe.
    void adapterDidReadData(std::vector<uint8_t> data);
    void adapterDidWriteData(const std::vector<uint8_t>* data);
    void adapterDidDisconnectWithError(const std::optional<QVError>& error);

private:
    std::shared_ptr<QVTCPSocketProtocol> rawSocket() const;

    const std::shared_ptr<QVSocketProtocol> adapterSocket_;
    mutable std::mutex mutex_;
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    qv::dispatch::QueuePtr queue_;
    // One adapter read at a time: a write asks for input only when no read is pending.
    bool readPending_ = false;
};

class QVAdapterTestTunnel : public QVSocketDelegate,
                            public QVTCPSocketDelegate,
                            public std::enable_shared_from_this<QVAdapterTestTunnel> {
public:
    // The response bytes kept at most.
    static constexpr size_t kMaximumResponseBytes = 16u << 20;

    // A timeout of 0 or less becomes 10 s.
    static std::shared_ptr<QVAdapterTestTunnel> initWithFactory(
        std::shared_ptr<QVAdapterFactory> factory, std::optional<QVURL> url, double timeout,
        QVAdapterTestTunnelCompletion completion);

    // Begins the probe; ignored unless idle and not finished.
    void start();
    // Unless finished: status 6 and error -4.
    void cancel();

    const std::shared_ptr<QVAdapterFactory>& factory() const { return factory_; }
    const std::optional<QVURL>& url() const { return url_; }
    double timeout() const { return timeout_; }
    int64_t status() const { return status_.load(); }
    bool finished() const { return finished_.load(); }
    void setDelegate(std::weak_ptr<QVAdapterTestTunnelDelegate> delegate);
    // The URL's port, else 443.
    int64_t targetPort() const;
    std::vector<uint8_t> requestData() const;

    // HTTP/1.1 framing of the bytes received so far (the probe's lock held).
    bool responseBufferContainsCompleteResponse();
    bool responseBufferContainsCompleteResponseAtDisconnect();
    static bool chunkedBodyDataIsComplete(std::span<const uint8_t> body);
    static int64_t statusCodeFromData(std::span<const uint8_t> data);
    static std::string statusDescription(int64_t status);
    static QVError errorWithCode(int64_t code, std::string description);

    // Adapter callbacks.
    void didConnectWith(QVSocketProtocol* socket) override;
    void didDisconnectWith(QVSocketProtocol* socket, const std::optional<QVError>& error) override;
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol* by) override;
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override;
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}
    // TLS callbacks.
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

private:
    QVAdapterTestTunnel() = default;
    void updateStatus(int64_t status);
    void finishWithData(std::optional<std::vector<uint8_t>> data, std::optional<QVError> error);
    void adoptAdapterSocket(std::shared_ptr<QVAdapterSocket> socket);
    bool completeLocked(bool atDisconnect);
    std::shared_ptr<QVAdapterTestTransportSocket> transport() const;
    std::shared_ptr<QVTCPSocketProtocol> tlsSocket() const;

    std::shared_ptr<QVAdapterFactory> factory_;
    std::optional<QVURL> url_;
    double timeout_ = 10;
    std::atomic<bool> finished_{false};
    std::atomic<int64_t> status_{QVAdapterTestTunnelStatusIdle};
    std::weak_ptr<QVAdapterTestTunnelDelegate> delegate_;
    QVAdapterTestTunnelCompletion completion_;

    mutable std::mutex mutex_;  // sockets, buffer and header below
    std::shared_ptr<QVAdapterSocket> adapterSocket_;
    std::shared_ptr<QVAdapterTestTransportSocket> transportSocket_;
    std::shared_ptr<QVTCPSocketProtocol> TLSSocket_;
    std::vector<uint8_t> responseBuffer_;
    std::optional<std::chrono::steady_clock::time_point> startTime_;
    bool responseHeaderParsed_ = false;
    uint64_t responseHeaderLength_ = 0;
    std::shared_ptr<QVHTTPHeader> responseHeader_;
};
