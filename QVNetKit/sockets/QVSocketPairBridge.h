#pragma once
// QVSocketPairBridge: a descriptor for a library that can only talk over one,
// carried by an engine stream socket (usually a hop through another policy).
//
// `startWithError` makes a connected pair of Unix-domain stream sockets,
// hands one end to the caller (blocking, the caller's to close) and pumps
// bytes between the other end and the transport, which it asks to connect to
// the host and port given at creation. Back-pressure both ways: the library
// side is read again only once the transport has taken the previous chunk
// (at most 65536 bytes), and the transport is read again only once its last
// chunk has fully entered the local socket.
//
// The bridge ends when the library closes its descriptor (the transport is
// force-disconnected), when `close` is called, or when the transport closes
// and what it sent has been delivered (the library then reads end of file).
//
// All state lives on the private serial queue "QV.SocketPairBridge";
// `startWithError` and `isClosed` wait for it (never call them from it),
// everything else hops to it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"
#include "QVTCPSocketProtocol.h"

namespace qv::detail {
class FDWatcher;
}

class QVSocketPairBridge : public QVTCPSocketDelegate,
                           public std::enable_shared_from_this<QVSocketPairBridge> {
public:
    static std::shared_ptr<QVSocketPairBridge> initWithTransport(
        std::shared_ptr<QVTCPSocketProtocol> transport, std::string host, int64_t port);
    ~QVSocketPairBridge() override;
    QVSocketPairBridge(const QVSocketPairBridge&) = delete;
    QVSocketPairBridge& operator=(const QVSocketPairBridge&) = delete;

    // The library's descriptor, or -1 with a POSIX-domain error ("socketpair
    // failed", "cannot make the bridge non-blocking") when `error` is given.
    int startWithError(QVError* error = nullptr);
    void close();
    bool isClosed();

    // QVTCPSocketDelegate (the transport's reports).
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // Largest chunk read from the library side per transport write.
    static constexpr size_t kChunkSize = 65536;

private:
    QVSocketPairBridge(std::shared_ptr<QVTCPSocketProtocol> transport, std::string host,
                       int64_t port);
    void onQueue(qv::dispatch::Block block);
    void readFromConsumerOnQueue();
    void flushToConsumerOnQueue();
    void closeOnQueue();

    const qv::dispatch::QueuePtr queue_;
    std::shared_ptr<QVTCPSocketProtocol> transport_;
    const std::string host_;
    const int64_t port_;

    // Queue state.
    int localFd_ = -1;
    std::unique_ptr<qv::detail::FDWatcher> watcher_;
    bool connected_ = false;
    bool writeInFlight_ = false;
    bool transportClosed_ = false;
    bool closed_ = false;
    // Bytes from the transport not yet in the local socket, from `sent_` on.
    std::vector<uint8_t> toConsumer_;
    size_t sent_ = 0;
};
