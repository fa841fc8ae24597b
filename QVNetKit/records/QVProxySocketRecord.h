#pragma once
// The inbound side of one connection: which listener the client reached, who
// the client is (address and, for local clients, the process), what it asked
// for, what came back, and what interception and rewriting did to it. Every
// inbound proxy socket makes one when it is created; the connection record
// refers to it and writes its fields into the same JSON object.
//
// Every property is read and written under the record's lock, so a single
// read or write is indivisible; `snapshot()` copies all of them at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVRecordProperty.h"
#include "QVRewriteHit.h"

// Hands out the inbound records' identifiers: 1, 2, 3, ... for the whole life
// of the process, never reset.
class QVProxySocketRecordHelper {
public:
    static QVProxySocketRecordHelper& sharedInstance();

    // The next identifier; any thread, never blocks on a queue.
    int64_t socketId();
    // Draws the next identifier on "QVPS.Helper" and passes it there.
    void getSocketIdAsync(std::function<void(int64_t)> callback);

private:
    QVProxySocketRecordHelper();
    std::mutex idLock_;
    int64_t id_ = 0;
    qv::dispatch::QueuePtr idQueue_;
};

class QVProxySocketRecord final : public QVRewriteHitSink {
public:
    // Inbound kinds.
    enum : uint64_t { TypeHTTP = 1, TypeHTTPS = 2, TypeSOCKS5 = 3, TypeTCP = 4, TypeUDP = 5 };

    struct Fields {
        uint64_t type = 0;
        int64_t id_ = 0;
        std::string serverHost;
        int64_t serverPort = 0;
        std::string fromHost;
        int64_t fromPort = 0;
        std::string processName;
        int64_t processIdentifier = 0;
        std::string processPath;
        std::string bundleIdentifier;
        std::string path;
        std::string host;
        int64_t port = 0;
        std::string headerString;
        bool headerModified = false;
        std::string modifiedHeaderString;
        std::string responseHeader;
        std::string responseCode;  // decimal status code, empty for none
        bool responseModified = false;
        std::string SSLHost;
        std::string SSLHeaderString;
        bool SSLHeaderModified = false;
        std::string SSLModifiedHeaderString;
        std::string SSLResponseHeader;
        std::string SSLResponseCode;
        bool SSLResponseModified = false;
        std::vector<QVRewriteHit> rewriteHits;  // the first hits, empty until one is stored
        int64_t rewriteHitCount = 0;
        bool hasSend = false;
        bool hasReceive = false;
        bool bodyModified = false;
    };

    // A record with the allocator's next identifier.
    QVProxySocketRecord();
    // A record with the given identifier (copies keep their source's).
    explicit QVProxySocketRecord(int64_t identifier);

    QVProxySocketRecord(const QVProxySocketRecord&) = delete;
    QVProxySocketRecord& operator=(const QVProxySocketRecord&) = delete;

    // Every field at one moment.
    Fields snapshot() const;
    // A new record with every field copied, the identifier included.
    std::shared_ptr<QVProxySocketRecord> copy() const;

    // Counts a hit, and stores it while fewer than `maximumStored` are held.
    void appendRewriteHit(const QVRewriteHit& hit, uint64_t maximumStored) override;
    void markBodyModified() override { setBodyModified(true); }

    // "host:port" with an IPv6 host in brackets; empty when the host is empty.
    std::string serverDescription() const;
    std::string fromDescription() const;

    // The status code of a response head as decimal text ("HTTP/x 200 ..."
    // gives "200"), or empty when the head is empty, not an HTTP status line,
    // or its code lies outside 100...999.
    static std::string responseCodeForHeader(std::string_view header);

    QV_RECORD_PROPERTY(uint64_t, type, setType)
    QV_RECORD_PROPERTY(int64_t, id_, setId_)
    QV_RECORD_PROPERTY(std::string, serverHost, setServerHost)
    QV_RECORD_PROPERTY(int64_t, serverPort, setServerPort)
    QV_RECORD_PROPERTY(std::string, fromHost, setFromHost)
    QV_RECORD_PROPERTY(int64_t, fromPort, setFromPort)
    QV_RECORD_PROPERTY(std::string, processName, setProcessName)
    QV_RECORD_PROPERTY(int64_t, processIdentifier, setProcessIdentifier)
    QV_RECORD_PROPERTY(std::string, processPath, setProcessPath)
    QV_RECORD_PROPERTY(std::string, bundleIdentifier, setBundleIdentifier)
    QV_RECORD_PROPERTY(std::string, path, setPath)
    QV_RECORD_PROPERTY(std::string, host, setHost)
    QV_RECORD_PROPERTY(int64_t, port, setPort)
    QV_RECORD_PROPERTY(std::string, headerString, setHeaderString)
    QV_RECORD_PROPERTY(bool, headerModified, setHeaderModified)
    QV_RECORD_PROPERTY(std::string, modifiedHeaderString, setModifiedHeaderString)
    QV_RECORD_PROPERTY(std::string, responseCode, setResponseCode)
    QV_RECORD_PROPERTY(bool, responseModified, setResponseModified)
    QV_RECORD_PROPERTY(std::string, SSLHost, setSSLHost)
    QV_RECORD_PROPERTY(std::string, SSLHeaderString, setSSLHeaderString)
    QV_RECORD_PROPERTY(bool, SSLHeaderModified, setSSLHeaderModified)
    QV_RECORD_PROPERTY(std::string, SSLModifiedHeaderString, setSSLModifiedHeaderString)
    QV_RECORD_PROPERTY(std::string, SSLResponseCode, setSSLResponseCode)
    QV_RECORD_PROPERTY(bool, SSLResponseModified, setSSLResponseModified)
    QV_RECORD_PROPERTY(std::vector<QVRewriteHit>, rewriteHits, setRewriteHits)
    QV_RECORD_PROPERTY(int64_t, rewriteHitCount, setRewriteHitCount)
    QV_RECORD_PROPERTY(bool, hasSend, setHasSend)
    QV_RECORD_PROPERTY(bool, hasReceive, setHasReceive)
    QV_RECORD_PROPERTY(bool, bodyModified, setBodyModified)

    std::string responseHeader() const;
    std::string SSLResponseHeader() const;
    // Store the head and derive its status code into responseCode /
    // SSLResponseCode (cleared for an empty head).
    void setResponseHeader(std::string header);
    void setSSLResponseHeader(std::string header);

private:
    mutable std::mutex lock_;
    Fields fields_;
};
