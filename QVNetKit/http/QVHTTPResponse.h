#pragma once
// QVHTTPResponse follows the server side of one proxied HTTP/1 exchange as the
// origin's bytes come back: it finds and parses the response head once, hands
// every processed piece to a dump delegate (traffic capture), and in
// first-response mode tells its owner how many bytes of each piece still
// belong to the first response (interim 1xx responses included), so exactly
// one response is forwarded. It notices protocol switches, honours responses
// to HEAD, and tells whether the response is finished. Framing is done by
// http-parser. The owner hands it pieces in which a head is whole.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "QVHTTPHeader.h"
#include "QVLogManager.h"

class QVHTTPResponse;

class QVHTTPResponseDelegate {
public:
    virtual ~QVHTTPResponseDelegate() = default;
    // Called synchronously on the caller's queue.
    virtual void dumpData(std::span<const uint8_t> data, QVHTTPResponse* response) = 0;
};

class QVHTTPResponse : public QVLogProtocol {
public:
    QVHTTPResponse();
    ~QVHTTPResponse() override;
    QVHTTPResponse(const QVHTTPResponse&) = delete;
    QVHTTPResponse& operator=(const QVHTTPResponse&) = delete;

    int64_t logSection() const override { return QVLogSectionHTTPServer; }

    void addData(std::span<const uint8_t> data);
    void addData(std::span<const uint8_t> data, bool sslContent);

    // 1 finished; 0 not finished and kept alive; 3 not finished, no keep-alive.
    uint64_t completed() const;

    bool readToLast = false;
    uint64_t firstResponseLength = 0;
    uint64_t interimLength = 0;
    bool switchedProtocols = false;
    std::shared_ptr<QVHTTPHeader> header;
    bool headDataEnd = false;
    bool headShown = false;
    std::weak_ptr<QVHTTPResponseDelegate> delegate;
    bool shouldDump = false;
    bool stopsAtFirstResponse = false;
    bool answersHEAD = false;

    struct Impl;

private:
    void processPiece(std::span<const uint8_t> piece, bool sslContent);
    size_t parseFrom(std::span<const uint8_t> piece, size_t offset);
    size_t firstResponsePart(std::span<const uint8_t> piece);

    std::unique_ptr<Impl> impl_;
    bool firstResponseEnded_ = false;
};
