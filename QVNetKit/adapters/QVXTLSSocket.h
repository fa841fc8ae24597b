#pragma once
// XTLS: a TLS client layer towards the proxy server (OpenSSL over memory
// buffers) that stops using its own TLS in each direction once the
// connection it carries has finished its own TLS handshake: from then on
// that direction's bytes go to and come from the socket below as they are.
// A TLS record checker (QVTLSChecker) follows the carried connection's
// records and says when: writes go direct from the second write that begins
// with an application-data record, reads from the first server chunk that
// begins with one. With adapter type 0 the first chunk of each direction
// begins with a VLESS header, which the checker skips.
//
// Set-up runs when the socket below connects: TLS 1.2 at least (AES-GCM and
// ChaCha20 suites), the server name sent unless it is an address, the
// certificate checked by the engine's trust evaluation for the peer name
// (unless skip-verify). The owner hears `didConnectWith` once the client's
// last handshake flight is written.
//
// Server bytes are read record by record (exact-length reads) and handed to
// the engine one record at a time. Reads are pulled: the socket below is
// read only while the owner has a read outstanding, and each owner read
// gets one `didRead`. Every write the owner makes gets one completion with
// its tag; the layer's own handshake and engine flights are not passed up.
//
// The engine and all delivery to the owner run on the layer's own serial
// queue ("QVQM.SerialQueue." plus 8 characters); callbacks of the socket
// below only ever queue work there, so no thread of the socket below waits
// for this layer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVLayeredSocket.h"
#include "QVLogManager.h"
#include "QVTLSChecker.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

class QVXTLSSocket : public QVLayeredSocket,
                     public QVLogProtocol,
                     public std::enable_shared_from_this<QVXTLSSocket> {
public:
    static constexpr uint64_t kAdapterTypeVLESS = 0;
    // Tag of the layer's own writes on the socket below.
    static constexpr int64_t kInternalWriteTag = -27072;

    enum Stage : uint64_t { New = 0, Handshaking = 1, LastFlight = 2, Connected = 3 };

    // Becomes the delegate of `socket`.
    static std::shared_ptr<QVXTLSSocket> initWithSocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                                                        uint64_t adapterType);
    ~QVXTLSSocket() override;

    // ---- QVTCPSocketProtocol (the closes, addresses, owner and queue are
    // the layer base's) ---------------------------------------------------
    // The peer name (the host when empty) is the TLS server name; the call
    // goes down with the flags as given (TLS off: this layer does it).
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    void write(std::span<const uint8_t> data) override;  // tag -1
    void write(std::span<const uint8_t> data, int64_t tag) override;
    // Once writes are direct the shared buffer goes down as it is.
    void write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) override;
    void readData() override;
    void readDataToLength(int64_t length) override;
    void readDataToData(std::span<const uint8_t> delimiter) override;
    void readDataToMaxLength(int64_t maximum) override;

    // ---- Callbacks of the socket below ----------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    uint64_t stage() const { return stage_.load(); }
    bool writesDirect() const { return writeTLS_.load(); }
    bool readsDirect() const { return readTLS_.load(); }
    // The checker's states, read on the layer's queue.
    int64_t clientXTLSState();
    int64_t serverXTLSState();

    // The VLESS request header's length at the front of a first write; 0
    // when it cannot be read.
    static int64_t vlessRequestHeaderLength(std::span<const uint8_t> data);

    int64_t logSection() const override { return QVLogSectionXTLS; }

private:
    // A pending read request of the owner.
    struct ReadRequest {
        enum Kind { Any, Length, Delimiter, Maximum } kind = Any;
        uint64_t count = 0;
        std::vector<uint8_t> delimiter;
    };

    QVXTLSSocket() = default;
    template <class F>
    void async(F&& work);
    template <class F>
    void sync(F&& work);
    std::string logPeer() const;

    // Engine.
    bool setUpEngine();
    void handshakeStep();
    void finishHandshake();
    bool verifyPeerCertificate();
    void fail();
    // Writes what the engine produced with `tag`; false when there was none.
    bool flush(int64_t tag);
    void freeEngine();

    // Server records.
    void requestNextServerRecord();
    void serverBytesArrived(std::vector<uint8_t> data);
    void handleRecord(std::span<const uint8_t> record);
    void readPlaintext();

    void writeData(std::span<const uint8_t> data,
                   std::shared_ptr<const std::vector<uint8_t>> shared, int64_t tag);

    // Owner reads.
    void requestRead(ReadRequest request);
    void serveReads();
    bool deliverBuffered();
    void deliver(std::vector<uint8_t> data);

    uint64_t adapterType_ = kAdapterTypeVLESS;
    qv::dispatch::QueuePtr processQueue_;
    mutable std::mutex fieldsLock_;  // the peer name
    std::string peerName_;
    std::atomic<bool> skipVerify_{false};

    // On the process queue.
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    bio_st* serverIn_ = nullptr;   // server records for the engine
    bio_st* engineOut_ = nullptr;  // the engine's records for the server
    bool peerVerified_ = false;
    bool closing_ = false;
    std::atomic<uint64_t> stage_{New};
    std::vector<uint8_t> readBuff_;  // raw server bytes of the record being gathered
    bool serverReadInFlight_ = false;
    std::vector<uint8_t> buff_;  // plaintext not yet delivered
    std::optional<ReadRequest> request_;
    bool notFirstResponse_ = false;

    // Write side (the owner's writer); the checker's two sides share state,
    // so both run under the checker's lock.
    std::mutex checkerLock_;
    QVTLSChecker checker_;
    bool notFirstRequest_ = false;
    std::atomic<bool> writeTLS_{false};
    std::atomic<bool> readTLS_{false};
};
