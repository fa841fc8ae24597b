#pragma once
// GCDStreamSocket: the engine's asynchronous stream socket over non-blocking
// descriptors. One object is a client connection (TCP over IPv4 or IPv6, or a
// Unix-domain stream), a listener, or an accepted connection. It never blocks
// its caller: requests are queued on the socket queue and their outcome is
// reported later on the delegate queue through GCDStreamSocketDelegate.
//
// Reads and writes try the descriptor first and wait for readiness from the
// socket layer's event loops only when it is not ready; every event of one
// socket is handled on its serial socket queue, in order, and every delegate
// callback is posted to the delegate queue (which may be the socket queue
// itself).
//
// Reads and writes move through two packet queues. A read asks for whatever
// is available, for an exact length, or for everything through a terminator;
// bytes beyond the current read wait in a pre-buffer. Writes hold their
// buffers by reference; the writes queued in one turn leave in one send.
// `startTLS` turns a connected socket into a TLS connection in place, behind
// everything already queued, through the engine's TLS session.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"

inline constexpr const char* GCDStreamSocketErrorDomain = "GCDStreamSocketErrorDomain";
inline constexpr const char* kCFStreamErrorDomainNetDB = "kCFStreamErrorDomainNetDB";
inline constexpr const char* kCFStreamErrorDomainSSL = "kCFStreamErrorDomainSSL";
inline constexpr const char* QVPOSIXErrorDomain = "NSPOSIXErrorDomain";

enum : int64_t {
    GCDStreamSocketNoError = 0,
    GCDStreamSocketBadConfigError = 1,
    GCDStreamSocketBadParamError = 2,
    GCDStreamSocketConnectTimeoutError = 3,
    GCDStreamSocketReadTimeoutError = 4,
    GCDStreamSocketWriteTimeoutError = 5,
    GCDStreamSocketReadMaxedOutError = 6,
    GCDStreamSocketClosedError = 7,
    GCDStreamSocketOtherError = 8,
};

// TLS statuses reported in the "kCFStreamErrorDomainSSL" domain (by the
// stream socket and by the layered TLS socket alike). The error's message
// carries the reason.
enum : int32_t {
    GCDStreamSocketSSLProtocol = -9800,  // handshake or record failure, alert
    GCDStreamSocketSSLWouldBlock = -9803,
    GCDStreamSocketSSLClosedGraceful = -9805,
    // The stream ended without close_notify (also during the handshake).
    GCDStreamSocketSSLClosedAbort = -9806,
    GCDStreamSocketSSLCertChainInvalid = -9807,  // any other verification failure
    GCDStreamSocketSSLUnknownRootCert = -9812,   // self-signed or unknown issuer
    GCDStreamSocketSSLCertExpired = -9814,
    GCDStreamSocketSSLCertNotYetValid = -9815,
    // The owner refused the certificate, or it is not the pinned one.
    GCDStreamSocketSSLPeerBadCert = -9825,
    GCDStreamSocketSSLPeerAuthCompleted = -9841,
    // The certificate does not name the server, or no server name was given.
    GCDStreamSocketSSLHostNameMismatch = -9843,
};

// Settings of `startTLS`; an unset field is skipped.
struct GCDStreamSocketTLSSettings {
    std::optional<bool> isServer;
    // Client only: pause the handshake after the server's certificate and ask
    // the delegate (`socketDidReceiveTrust`) instead of the system store.
    std::optional<bool> manuallyEvaluateTrust;
    // Server name for SNI and certificate checks.
    std::optional<std::string> peerName;
    // Client only: the SHA-256 of the server's leaf certificate, hex (colons
    // and white space ignored). A leaf without it fails the handshake before
    // any other check or the trust question.
    std::optional<std::string> certificatePin;
    // Own certificate chain (leaf first) and private key, PEM. The server side
    // needs both.
    std::optional<std::string> certificateChainPEM;
    std::optional<std::string> privateKeyPEM;
    // Sessions are resumed among connections with the same peer identifier.
    std::optional<std::vector<uint8_t>> peerID;
    // Protocol bounds as TLS wire versions (0x0303 is TLS 1.2); 0 = no bound.
    std::optional<uint16_t> protocolVersionMin;
    std::optional<uint16_t> protocolVersionMax;
    // Accepted for compatibility; OpenSSL offers neither behaviour.
    std::optional<bool> falseStart;
    std::optional<bool> sendOneByteRecord;
    // Enabled cipher suites by their IANA numbers.
    std::optional<std::vector<uint32_t>> cipherSuites;
    // Diffie-Hellman parameters, PEM (server side).
    std::optional<std::string> diffieHellmanParameters;
    // Application protocols: offered by a client, selected by a server.
    std::optional<std::vector<std::string>> alpn;
    // Options the socket refuses whenever present.
    std::optional<bool> allowsAnyRoot;
    std::optional<bool> allowsExpiredRoots;
    std::optional<bool> validatesCertificateChain;
    std::optional<bool> allowsExpiredCertificates;
    std::optional<std::string> level;
};

// The server's certificate chain handed to the delegate for manual trust.
struct GCDStreamSocketTrust {
    std::vector<std::vector<uint8_t>> certificates;  // DER, leaf first
    std::string peerName;                            // empty when none was set

    // Evaluates the chain against the system trust store with the TLS server
    // policy for `peerName`.
    bool evaluate(QVError* error = nullptr) const;
};

class GCDStreamSocket;

// Every callback is optional and runs on the delegate queue.
class GCDStreamSocketDelegate {
public:
    virtual ~GCDStreamSocketDelegate() = default;

    // Queue of the socket about to be made for an accepted connection; null
    // lets the socket make its own.
    virtual qv::dispatch::QueuePtr newSocketQueueForConnectionFromAddress(
        std::span<const uint8_t> /*address*/, GCDStreamSocket* /*listener*/) {
        return nullptr;
    }
    // The delegate must keep `newSocket`; otherwise it is closed.
    virtual void socketDidAcceptNewSocket(GCDStreamSocket* /*listener*/,
                                          std::shared_ptr<GCDStreamSocket> /*newSocket*/) {}
    virtual void socketDidConnectToHost(GCDStreamSocket* /*sock*/, const std::string& /*host*/,
                                        uint16_t /*port*/) {}
    virtual void socketDidConnectToUrl(GCDStreamSocket* /*sock*/, const std::string& /*path*/) {}
    virtual void socketDidReadData(GCDStreamSocket* /*sock*/, std::vector<uint8_t> /*data*/,
                                   int64_t /*tag*/) {}
    virtual void socketDidReadPartialDataOfLength(GCDStreamSocket* /*sock*/,
                                                  uint64_t /*partialLength*/, int64_t /*tag*/) {}
    virtual void socketDidWriteDataWithTag(GCDStreamSocket* /*sock*/, int64_t /*tag*/) {}
    virtual void socketDidWritePartialDataOfLength(GCDStreamSocket* /*sock*/,
                                                   uint64_t /*partialLength*/, int64_t /*tag*/) {}
    // Seconds to extend the timed-out read or write by; 0 or less ends it.
    virtual double socketShouldTimeoutReadWithTag(GCDStreamSocket* /*sock*/, int64_t /*tag*/,
                                                  double /*elapsed*/, uint64_t /*bytesDone*/) {
        return 0;
    }
    virtual double socketShouldTimeoutWriteWithTag(GCDStreamSocket* /*sock*/, int64_t /*tag*/,
                                                   double /*elapsed*/, uint64_t /*bytesDone*/) {
        return 0;
    }
    // Half-close (auto-disconnect on closed read stream turned off): the peer
    // ended its stream, after every byte before it was read, and the socket
    // stays writable.
    virtual void socketDidCloseReadStream(GCDStreamSocket* /*sock*/) {}
    // `sock` is null while the socket is being destroyed.
    virtual void socketDidDisconnect(GCDStreamSocket* /*sock*/,
                                     const std::optional<QVError>& /*error*/) {}
    virtual void socketDidSecure(GCDStreamSocket* /*sock*/) {}
    // Manual trust: answer through `completionHandler` (from any thread, once).
    // A delegate that takes this question also answers YES to
    // `implementsDidReceiveTrust`.
    virtual bool implementsDidReceiveTrust() const { return false; }
    virtual void socketDidReceiveTrust(GCDStreamSocket* /*sock*/,
                                       const GCDStreamSocketTrust& /*trust*/,
                                       std::function<void(bool)> completionHandler) {
        completionHandler(false);
    }
};

class GCDStreamSocket : public std::enable_shared_from_this<GCDStreamSocket> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;
    using Bytes = std::vector<uint8_t>;

    // The socket queue must be serial; null makes one labelled "GCDStreamSocket".
    static std::shared_ptr<GCDStreamSocket> create(
        std::weak_ptr<GCDStreamSocketDelegate> delegate = {}, QueuePtr delegateQueue = nullptr,
        QueuePtr socketQueue = nullptr);
    ~GCDStreamSocket();
    GCDStreamSocket(const GCDStreamSocket&) = delete;
    GCDStreamSocket& operator=(const GCDStreamSocket&) = delete;

    // Delegate and queue. Plain setters are posted; the synchronous ones wait.
    std::shared_ptr<GCDStreamSocketDelegate> delegate() const;
    void setDelegate(std::weak_ptr<GCDStreamSocketDelegate> delegate);
    void synchronouslySetDelegate(std::weak_ptr<GCDStreamSocketDelegate> delegate);
    QueuePtr delegateQueue() const;
    void setDelegateQueue(QueuePtr queue);
    void synchronouslySetDelegateQueue(QueuePtr queue);
    void getDelegate(std::shared_ptr<GCDStreamSocketDelegate>* delegate, QueuePtr* queue) const;
    void setDelegate(std::weak_ptr<GCDStreamSocketDelegate> delegate, QueuePtr queue);
    void synchronouslySetDelegate(std::weak_ptr<GCDStreamSocketDelegate> delegate, QueuePtr queue);

    // Configuration.
    bool isIPv4Enabled() const;
    void setIPv4Enabled(bool flag);
    bool isIPv6Enabled() const;
    void setIPv6Enabled(bool flag);
    bool isIPv4PreferredOverIPv6() const;
    void setIPv4PreferredOverIPv6(bool flag);
    double alternateAddressDelay() const;
    void setAlternateAddressDelay(double seconds);
    bool autoDisconnectOnClosedReadStream() const;
    void setAutoDisconnectOnClosedReadStream(bool flag);
    std::any userData() const;
    void setUserData(std::any data);
    // Plain fields; set them before connecting.
    bool isTFOEnabled() const;
    void setTFOEnabled(bool flag);
    uint32_t boundInterfaceIndex4() const;
    void setBoundInterfaceIndex4(uint32_t index);
    uint32_t boundInterfaceIndex6() const;
    void setBoundInterfaceIndex6(uint32_t index);
    // The IPv4 index, or the IPv6 one when that is 0; setting writes both.
    uint32_t boundInterfaceIndex() const;
    void setBoundInterfaceIndex(uint32_t index);

    // Listening. `interface` is null (any address), "localhost"/"loopback",
    // an interface name or one of the machine's addresses; port 0 lets the
    // system choose.
    bool acceptOnPort(uint16_t port, QVError* error = nullptr);
    bool acceptOnInterface(const std::optional<std::string>& interface, uint16_t port,
                           QVError* error = nullptr);
    bool acceptOnUrl(const std::string& path, QVError* error = nullptr);

    // Connecting. Success means the attempt started; its end is reported by
    // `socketDidConnectToHost`/`socketDidConnectToUrl` or `socketDidDisconnect`.
    // A negative timeout means none.
    bool connectToHost(const std::string& host, uint16_t port, QVError* error = nullptr);
    bool connectToHost(const std::string& host, uint16_t port, double timeout,
                       QVError* error = nullptr);
    bool connectToHost(const std::string& host, uint16_t port,
                       const std::optional<std::string>& viaInterface, double timeout,
                       QVError* error = nullptr);
    bool connectToUrl(const std::string& path, double timeout, QVError* error = nullptr);

    // State, answered on the socket queue.
    bool isDisconnected() const;
    bool isConnected() const;
    bool isSecure() const;
    bool isIPv4() const;
    bool isIPv6() const;
    std::optional<std::string> connectedHost() const;
    uint16_t connectedPort() const;
    std::optional<std::string> localHost() const;
    uint16_t localPort() const;
    std::optional<std::string> connectedUrl() const;
    Bytes connectedAddress() const;
    Bytes localAddress() const;

    // Reads (timeout in seconds, negative = none). Requests with bad
    // arguments, or made while disconnected, are dropped without a report.
    void readDataWithTimeout(double timeout, int64_t tag);
    void readDataWithTimeout(double timeout, uint64_t maxLength, int64_t tag);
    void readDataToLength(uint64_t length, double timeout, int64_t tag);
    void readDataToData(std::span<const uint8_t> terminator, double timeout, int64_t tag);
    void readDataToData(std::span<const uint8_t> terminator, double timeout, uint64_t maxLength,
                        int64_t tag);
    // The bytes are held by reference until the write completes. Empty data
    // is dropped without a report.
    void writeData(std::shared_ptr<const Bytes> data, double timeout, int64_t tag);
    void writeData(Bytes data, double timeout, int64_t tag);

    // TLS in place, queued behind every read and write already queued. Once
    // per connection.
    void startTLS(GCDStreamSocketTLSSettings settings = {});

    // Closing. `disconnect` drops pending reads and writes and waits for the
    // socket queue; the others are posted and close once their queues drain.
    void disconnect();
    void disconnectAfterReading();
    void disconnectAfterWriting();
    void disconnectAfterReadingAndWriting();
    // Half-close: the sending direction ends (FIN; a secure stream sends
    // close_notify first) once every write queued before is out, and later
    // writes are dropped. Reads go on; with auto-disconnect on closed read
    // stream turned off, the connection closes, without an error, once the
    // peer's stream has ended as well.
    void closeWriteStreamAfterWriting();

    // Runs `block` on the socket queue (inline when already there) and waits.
    void performBlock(const std::function<void()>& block);
    // Descriptors; -1 off the socket queue.
    int socketFD() const;
    int socket4FD() const;
    int socket6FD() const;

    static const Bytes& CRLFData();
    static const Bytes& CRData();
    static const Bytes& LFData();
    static const Bytes& ZeroData();

    // Socket addresses for a host and port: "localhost" and "loopback" give
    // 127.0.0.1 then ::1 without the resolver. Empty with `error` on failure.
    static std::vector<Bytes> lookupHost(const std::string& host, uint16_t port,
                                         QVError* error = nullptr);
    static bool getHost(std::string* host, uint16_t* port, int* family,
                        std::span<const uint8_t> address);
    static std::string hostFromAddress(std::span<const uint8_t> address);
    static uint16_t portFromAddress(std::span<const uint8_t> address);
    static bool isIPv4Address(std::span<const uint8_t> address);
    static bool isIPv6Address(std::span<const uint8_t> address);

    struct Impl;

private:
    GCDStreamSocket();
    std::unique_ptr<Impl> impl_;
    friend struct Impl;
};
