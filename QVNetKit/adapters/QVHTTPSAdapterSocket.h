#pragma once
// The outbound leg of an HTTP or HTTPS policy: connects to the upstream HTTP
// proxy (over TLS for HTTPS), asks it with CONNECT to open a tunnel to the
// session's destination (a name is sent as a name), with Basic proxy
// credentials when a user name is set, and relays bytes unchanged once the
// proxy answers 2xx. Any other answer, or one that is not HTTP at all, is
// logged with its status code and closes the connection; nothing is retried.
// The reply is read up to its blank line only, so bytes the proxy sends after
// it reach the owner through its own first read.

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "QVAdapterSocket.h"
#include "QVProxyLegSettings.h"

class QVHTTPSAdapterSocket : public QVAdapterSocket {
public:
    enum InternalStatus : uint64_t {
        Created = 0,
        Connecting = 1,
        AwaitingReply = 2,  // CONNECT written
        Established = 3,
    };

    static std::shared_ptr<QVHTTPSAdapterSocket> initHost(std::string host, int64_t port,
                                                          std::string username,
                                                          std::string password, bool enableTLS,
                                                          std::string peerName, bool skipVerify,
                                                          bool tfo);
    static std::shared_ptr<QVHTTPSAdapterSocket> initHost(std::string host, int64_t port,
                                                          QVProxyLegSettings leg);

    uint64_t _internalStatus() const;

    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    // Writes the CONNECT request and reads the reply head.
    void startAdapter() override;
    void write(std::vector<uint8_t> data) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    bool noNETCP() const override { return leg_.enableTLS || leg_.tfo; }

    // "Basic " and the base64 of "user:password".
    std::string authString() const;
    // The CONNECT request for the session's destination; empty when the
    // session names none.
    std::vector<uint8_t> connectRequestData() const;
    // The status code of a reply head: the number after "HTTP/..." on the
    // first line, 0 for anything that is not an HTTP status line.
    static int64_t statusCodeOfReply(std::span<const uint8_t> reply);

    static int64_t logSectionOfClass() { return QVLogSectionHTTPProxy; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    void _setInternalStatus(uint64_t status);
    void warnAndClose(const char* format);

    std::string serverHost_;
    int64_t serverPort_ = 0;
    QVProxyLegSettings leg_;
    mutable std::mutex statusLock_;
    uint64_t internalStatus_ = Created;
};
