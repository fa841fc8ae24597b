#pragma once
// The process-wide list of the [Body Rewrite] lines in force, filled like the
// other rewrite lists. It picks the one line for a message by its URLs and
// applies it to the complete body: chunked framing and gzip or deflate coding
// are undone, the line rewrites the text, the coding is applied again and the
// framing fields of the head follow. Any thread may call; selection and
// application work on a snapshot, without the list's lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVBodyRewrite.h"
#include "QVHTTPHeader.h"
#include "QVRewriteHit.h"
#include "QVRewriteLineManager.h"

class QVBodyRewriteManager {
public:
    static constexpr size_t kDefaultMaxSize = 131072;
    // A coded body may expand to this many times maxSize while it is
    // decoded; past it decoding stops and the message passes on unchanged,
    // so a small gzip bomb costs no more memory than that.
    static constexpr size_t kDecodedSizeFactor = 4;

    static QVBodyRewriteManager& sharedInstance();
    void addBodyRewrite(const std::shared_ptr<QVBodyRewrite>& line) { list_.add(line); }
    void removeBodyRewriteByID(int64_t id) { list_.removeByID(id); }
    std::vector<std::shared_ptr<QVBodyRewrite>> currentBodyRewrites() const {
        return list_.current();
    }
    void cleanAll() { list_.cleanAll(); }

    // The first line of the message's direction, in list order, whose URL
    // pattern matches any of `matchURLs`; nullptr while rewrites are off.
    // The head takes no part in the choice.
    std::shared_ptr<QVBodyRewrite> getRequestBodyRewriteFor(
        const QVHTTPHeader& header, const std::vector<std::string>& matchURLs);
    std::shared_ptr<QVBodyRewrite> getResponseBodyRewriteFor(
        const QVHTTPHeader& header, const std::vector<std::string>& matchURLs);

    // The new body with `messageHeader` changed to frame it, and a hit
    // counted; nullopt (and the head untouched) when the body was skipped or
    // could not be decoded or encoded. The body goes out with the content
    // coding it came with, and with a Content-Length instead of chunks.
    std::optional<std::vector<uint8_t>> applyBodyRewrite(const QVBodyRewrite& rewrite,
                                                         std::span<const uint8_t> body,
                                                         QVHTTPHeader& messageHeader,
                                                         QVRewriteHitSink* record);

    // The largest declared body length callers buffer for rewriting.
    size_t maxSize() const { return maxSize_.load(); }
    void setMaxSize(size_t size) { maxSize_ = size; }

    // The data of a complete chunked body; nullopt for a malformed one, or
    // one with trailer fields.
    static std::optional<std::vector<uint8_t>> decodedChunkedBody(std::span<const uint8_t> data);

private:
    std::shared_ptr<QVBodyRewrite> select(bool request, const std::vector<std::string>& urls);

    QVRewriteLineManager<QVBodyRewrite> list_;
    std::atomic<size_t> maxSize_{kDefaultMaxSize};
};
