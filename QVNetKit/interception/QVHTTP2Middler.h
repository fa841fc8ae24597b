#pragma once
// HTTP/2 on both sides of an intercepted TLS connection: a server session
// that plays the origin toward the client and a client session that plays
// the client toward the origin, both over the decrypted bytes. Each request
// stream of the client is collected into an HTTP/1-style head and its body,
// decided by the delegate, and submitted toward the origin; the origin's
// response comes back the same way. Interim responses pass at once, trailers
// and resets pass through.
//
// A body is held whole while it stays under a hold limit, so that rewrites
// and scripts see it complete. A longer one is decided on its head and the
// part held so far (bodyComplete false) and then streams through unchanged,
// at the pace the receiving side's flow control allows: the sending peer's
// window opens only as bytes move on, so memory stays bounded however long
// the body is.
//
// The middler has no queue of its own: its owner calls it on one serial
// queue (the TLS middler's), and every delegate call happens inside those
// calls. A delegate must not call back into the middler from a callback.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class QVHTTPHeader;
class QVHTTP2Middler;

// What happens to a request stream.
struct QVHTTP2RequestProcessingResult {
    // The body to forward; none: the stream's own body, unchanged (and, for
    // a body still arriving, the rest of it as it comes).
    std::optional<std::vector<uint8_t>> requestBody;
    bool shouldSendSyntheticResponse = false;
    std::shared_ptr<QVHTTPHeader> syntheticResponseHeader;
    std::vector<uint8_t> syntheticResponseBody;
    bool shouldResetStream = false;

    static QVHTTP2RequestProcessingResult forwardWithBody(std::optional<std::vector<uint8_t>> body);
    static QVHTTP2RequestProcessingResult syntheticResponseWithHeader(
        std::shared_ptr<QVHTTPHeader> header, std::optional<std::vector<uint8_t>> body);
    static QVHTTP2RequestProcessingResult resetStream();
};

// What happens to a response stream.
struct QVHTTP2ResponseProcessingResult {
    // As for requests: none forwards the stream's own body.
    std::optional<std::vector<uint8_t>> responseBody;
    bool shouldResetStream = false;
    bool discardsTrailers = false;

    static QVHTTP2ResponseProcessingResult forwardWithBody(
        std::optional<std::vector<uint8_t>> body);
    static QVHTTP2ResponseProcessingResult resetStream();
};

class QVHTTP2MiddlerDelegate {
public:
    virtual ~QVHTTP2MiddlerDelegate() = default;
    // Output of the server session, for the client.
    virtual void h2MiddlerWantsSendToLocal(QVHTTP2Middler& middler, std::vector<uint8_t> data) = 0;
    // Output of the client session, for the origin.
    virtual void h2MiddlerWantsSendToRemote(QVHTTP2Middler& middler, std::vector<uint8_t> data) = 0;
    // A request: `head` is what will be submitted, edited in place; `body`
    // is all of it when `bodyComplete`, else the part held so far.
    // `streamID` is the client's stream.
    virtual QVHTTP2RequestProcessingResult h2MiddlerProcessRequest(QVHTTP2Middler& middler,
                                                                   std::vector<uint8_t> body,
                                                                   QVHTTPHeader& head,
                                                                   int32_t streamID,
                                                                   bool bodyComplete) = 0;
    // A final response, on the client's stream id of its request.
    virtual QVHTTP2ResponseProcessingResult h2MiddlerProcessResponse(QVHTTP2Middler& middler,
                                                                     std::vector<uint8_t> body,
                                                                     QVHTTPHeader& head,
                                                                     int32_t streamID,
                                                                     bool bodyComplete) = 0;
};

class QVHTTP2Middler {
public:
    // A body longer than this is not held whole for its stream.
    static constexpr size_t kBodyHoldLimit = 4 * 1024 * 1024;
    // Nor when all streams of the connection together hold more than this.
    static constexpr size_t kConnectionHoldLimit = 16 * 1024 * 1024;
    // A header block (HTTP/2 list size: name, value and 32 per field)
    // larger than this resets its stream.
    static constexpr size_t kMaxHeaderListBytes = 65536;

    // Both sessions made, their SETTINGS (and the origin-side preface)
    // waiting for a delegate.
    static std::shared_ptr<QVHTTP2Middler> create();
    virtual ~QVHTTP2Middler() = default;

    // Hands over the output produced so far (client side first).
    virtual void setDelegate(std::weak_ptr<QVHTTP2MiddlerDelegate> delegate) = 0;

    // Decrypted bytes from the client, and from the origin. False when the
    // session refused them, with `error` 1 for a protocol error and 2 for any
    // other failure; also false, `error` untouched, once closed.
    virtual bool feedClientData(std::span<const uint8_t> data, int* error = nullptr) = 0;
    virtual bool feedServerData(std::span<const uint8_t> data, int* error = nullptr) = 0;

    // False once closed; otherwise whether either session wants to.
    virtual bool wantRead() const = 0;
    virtual bool wantWrite() const = 0;

    // Once: both sessions and every stream are dropped.
    virtual void close() = 0;

    // Body bytes held or waiting to be sent on, over all streams (tests hold
    // the bounds against it).
    virtual size_t bufferedBytes() const = 0;
};
