#pragma once
// QVHTTPStreamScanner follows the client side of one HTTP/1 connection piece
// by piece. The owner reads from the client, hands every piece to `input`, and
// asks `nextAction` / `readCount` what to read next: a request head, body
// bytes, one line of chunked framing, or nothing more. The scanner never
// touches a socket; it classifies pieces, counts body bytes, keeps the framing
// state, and refuses a stream whose framing is broken with a short reason.
//
// Piece contract: the head as one piece (up to and including its blank line),
// every chunk-size line, trailer line and data terminator as one piece, and
// body bytes in pieces of at most `readCount`.
//
// Framing follows RFC 9112 strictly, since two readers that frame one message
// differently let a request hide inside another: a head with folded lines,
// control characters, malformed field names or version, no or several Host
// fields, Transfer-Encoding beside Content-Length (or in HTTP/1.0, or not
// ending in chunked), and chunk sizes that are not plain hexadecimal are
// refused. `lastErrorStatusCode` is the status RFC 9112 answers them with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QVHTTPHeader.h"
#include "QVLogManager.h"

enum QVHTTPScanAction : uint64_t {
    QVHTTPScanActionReadHeader = 0,
    QVHTTPScanActionHeaderOnly = 1,
    QVHTTPScanActionReadBody = 2,
    QVHTTPScanActionError = 3,
};

// What `input` answers: "header" with the parsed head, or "content" with the
// piece's bytes (body bytes and chunked framing alike).
struct QVHTTPScanResult {
    std::string type;
    std::shared_ptr<QVHTTPHeader> header;
    std::vector<uint8_t> content;
};

class QVHTTPStreamScanner : public QVLogProtocol {
public:
    QVHTTPStreamScanner() = default;

    // nullopt on failure and when no input is expected.
    std::optional<QVHTTPScanResult> input(std::vector<uint8_t> data);
    void setNextActionWith(bool afterHead);

    // With action 2: positive = at most this many bytes next; -1 = one framing
    // line (chunked) or any amount (CONNECT).
    int64_t readCount = 0;
    uint64_t nextAction = QVHTTPScanActionReadHeader;
    // Body bytes still expected (Content-Length body or current chunk); -1
    // while the length is open.
    int64_t remainContentLength = 0;
    bool readingChunkData = false;
    bool readingChunkDataTerminator = false;
    bool readingChunkTrailer = false;
    bool chunkedMessageComplete = false;
    std::shared_ptr<QVHTTPHeader> currentHeader;
    bool isConnect = false;
    // Why the last `input` failed; cleared by the next one.
    std::string lastErrorReason;
    // The last `input` failed on a chunk size too large to count.
    bool requestBodyLengthOverflow = false;
    // The status code that answers the last failure: 400, 413 for a chunk
    // size too large, 505 for an HTTP major version other than 1; 0 when
    // the last `input` did not fail.
    int64_t lastErrorStatusCode = 0;

private:
    std::optional<QVHTTPScanResult> headStep(std::vector<uint8_t> data);
    std::optional<QVHTTPScanResult> bodyStep(std::vector<uint8_t> data);
    bool readChunkSize(const std::vector<uint8_t>& line, int64_t* size);
    bool chunkedStream() const;
    std::nullopt_t fail(std::string reason, int64_t statusCode = 400);
};
