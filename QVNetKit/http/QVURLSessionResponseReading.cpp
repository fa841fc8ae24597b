// How a client task turns the bytes its socket delivers into one final
// response: the head (informational heads skipped), the framing, the body
// under the size cap, and a bounded chunk decoder.
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "QVHTTPText.h"
#include "QVURLSession.h"
#include "QVUtils.h"

using namespace qv::detail;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kMaxHead = 65536;
constexpr uint64_t kHeadSlack = 720896;
constexpr uint64_t kChunkSlack = 65536;
constexpr uint64_t kMaxChunkLine = 8192;
constexpr uint64_t kMaxChunks = 8192;
constexpr uint64_t kMaxTrailers = 65536;
constexpr uint64_t kMaxInformational = 8;
constexpr uint64_t kCompactAt = 65536;

// a + b, or "no limit" (max) when it overflows.
uint64_t plusOrUnlimited(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

uint64_t floorSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

QVError tooLarge() {
    return QVURLError(QVURLErrorDataLengthExceedsMaximum, "response exceeds maximum size");
}
QVError bad(const char* message) { return QVURLError(QVURLErrorBadServerResponse, message); }

size_t findCRLFCRLF(const Bytes& b) {
    static const uint8_t kPattern[] = {'\r', '\n', '\r', '\n'};
    auto it = std::search(b.begin(), b.end(), std::begin(kPattern), std::end(kPattern));
    return it == b.end() ? std::string::npos : size_t(it - b.begin());
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

uint64_t QVURLSessionDataTask::_currentBodyLength() const {
    return downloadDestinationURL_ ? receivedBodyLength_ : bodyBuffer_.size();
}

std::optional<Bytes> QVURLSessionDataTask::_completedResponseData() const {
    if (downloadDestinationURL_) return std::nullopt;
    return bodyBuffer_;
}

void QVURLSessionDataTask::receiveBytes(Bytes data) {
    if (capped()) {
        uint64_t cap = maximumResponseSize;
        if (!headerParsed_) {
            if (receiveBuffer_.size() + data.size() > plusOrUnlimited(cap, kHeadSlack)) {
                failAndForceDisconnect(tooLarge());
                return;
            }
        } else if (chunkedTransfer_) {
            uint64_t undecoded = floorSub(chunkBuffer_.size(), chunkBufferOffset_);
            if (data.size() > floorSub(plusOrUnlimited(cap, kChunkSlack), undecoded)) {
                failAndForceDisconnect(tooLarge());
                return;
            }
        } else {
            uint64_t count = data.size();
            uint64_t current = _currentBodyLength();
            if (expectedContentLength_ >= 0)
                count =
                    std::min<uint64_t>(count, floorSub(uint64_t(expectedContentLength_), current));
            if (count > floorSub(cap, current)) {
                failAndForceDisconnect(tooLarge());
                return;
            }
        }
    }
    receiveBuffer_.insert(receiveBuffer_.end(), data.begin(), data.end());
    _processReceiveBuffer();
}

void QVURLSessionDataTask::_processReceiveBuffer() {
    bool parsedNow = false;
    while (!headerParsed_) {
        size_t i = findCRLFCRLF(receiveBuffer_);
        if (i == std::string::npos) {
            if (receiveBuffer_.size() <= kMaxHead) return;
            failAndForceDisconnect(QVURLError(QVURLErrorDataLengthExceedsMaximum,
                                              "response header exceeds maximum size"));
            return;
        }
        if (i + 4 > kMaxHead) {
            failAndForceDisconnect(QVURLError(QVURLErrorDataLengthExceedsMaximum,
                                              "response header exceeds maximum size"));
            return;
        }
        int64_t status = 0;
        QVError error = bad("bad response");
        std::string_view head(reinterpret_cast<const char*>(receiveBuffer_.data()), i);
        if (!_parseHeaderData(head, &status, &error)) {
            failAndForceDisconnect(error);
            return;
        }
        if (status >= 100 && status <= 199) {
            if (informationalResponseCount_ >= kMaxInformational) {
                failAndForceDisconnect(bad("too many informational responses"));
                return;
            }
            ++informationalResponseCount_;
            receiveBuffer_.erase(receiveBuffer_.begin(), receiveBuffer_.begin() + long(i + 4));
            response_.reset();
            continue;
        }
        headerParsed_ = true;
        parsedNow = true;
        Bytes rest(receiveBuffer_.begin() + long(i + 4), receiveBuffer_.end());
        receiveBuffer_.clear();
        bool accepted = chunkedTransfer_ ? _appendChunkWireBytes(rest.data(), rest.size())
                                         : _appendBodyBytes(rest.data(), rest.size());
        if (!accepted) return;
        if (headRequest_ || expectedContentLength_ == 0) {
            auto socket = socket_;
            finishWithData(downloadDestinationURL_ ? std::nullopt : std::optional<Bytes>(Bytes{}),
                           std::nullopt);
            if (socket) socket->disconnect();
            return;
        }
    }
    if (!parsedNow && !receiveBuffer_.empty()) {
        Bytes bytes = std::move(receiveBuffer_);
        receiveBuffer_.clear();
        bool accepted = chunkedTransfer_ ? _appendChunkWireBytes(bytes.data(), bytes.size())
                                         : _appendBodyBytes(bytes.data(), bytes.size());
        if (!accepted) return;
    }
    if (completed_) return;
    if (chunkedTransfer_) {
        std::optional<QVError> error;
        int r = _processChunkedBodyWithError(&error);
        if (r == 1) {
            auto socket = socket_;
            finishWithData(_completedResponseData(), std::nullopt);
            if (socket) socket->disconnect();
        } else if (r == 2) {
            if (!completed_) failAndForceDisconnect(error.value_or(bad("bad response")));
        }
        return;
    }
    if (expectedContentLength_ < 0) return;
    if (_currentBodyLength() < uint64_t(expectedContentLength_)) return;
    std::optional<Bytes> data;
    if (!downloadDestinationURL_) {
        data = bodyBuffer_;
        data->resize(size_t(expectedContentLength_));
    }
    auto socket = socket_;
    finishWithData(std::move(data), std::nullopt);
    if (socket) socket->disconnect();
}

bool QVURLSessionDataTask::_parseHeaderData(std::string_view head, int64_t* statusCode,
                                            QVError* error) {
    auto refuse = [&](QVError e) {
        *error = std::move(e);
        return false;
    };
    if (head.empty() ||
        QVUtils::cleanUTF8(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()))
                .size() != head.size())
        return refuse(bad("invalid response header"));

    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (true) {
        size_t e = head.find("\r\n", pos);
        lines.push_back(head.substr(pos, e == std::string_view::npos ? e : e - pos));
        if (e == std::string_view::npos) break;
        pos = e + 2;
    }
    if (lines.empty()) return refuse(bad("empty response header"));
    std::string_view statusLine = lines[0];
    if (!statusLine.starts_with("HTTP/")) return refuse(bad("invalid response status line"));

    std::vector<std::string_view> pieces;
    for (size_t k = 0; k < statusLine.size();) {
        while (k < statusLine.size() && isSpaceOrTab(statusLine[k])) ++k;
        size_t s = k;
        while (k < statusLine.size() && !isSpaceOrTab(statusLine[k])) ++k;
        if (k > s) pieces.push_back(statusLine.substr(s, k - s));
    }
    if (pieces.size() < 2 || pieces[1].size() != 3 || !httpAllDigits(pieces[1]))
        return refuse(bad("invalid response status code"));
    int64_t status = httpDigitsValueSaturating(pieces[1]);
    if (status < 100 || status > 599) return refuse(bad("invalid response status code"));
    if (status == 101) return refuse(bad("protocol switching is unsupported"));

    std::map<std::string, std::string> fields;
    std::optional<uint64_t> contentLength;
    bool contentLengthInvalid = false;
    bool hasTransferEncoding = false;
    bool codingsMalformed = false;
    std::vector<std::string> codings;
    for (size_t k = 1; k < lines.size(); ++k) {
        std::string_view line = lines[k];
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = httpTrimWhitespaceAndNewlines(line.substr(0, colon));
        std::string_view value = httpTrimWhitespaceAndNewlines(line.substr(colon + 1));
        if (!name.empty() && !value.empty()) fields[std::string(name)] = std::string(value);
        if (httpEqualsIgnoringCase(name, "content-length")) {
            std::string_view rest = value;
            while (true) {
                size_t c = rest.find(',');
                std::string_view piece = httpTrimWhitespaceAndNewlines(rest.substr(0, c));
                if (!httpAllDigits(piece) || piece.size() > 19) {
                    contentLengthInvalid = true;
                } else {
                    uint64_t v = 0;
                    for (char ch : piece) v = v * 10 + uint64_t(ch - '0');
                    if (v > uint64_t(std::numeric_limits<int64_t>::max()) ||
                        (contentLength && *contentLength != v))
                        contentLengthInvalid = true;
                    else
                        contentLength = v;
                }
                if (c == std::string_view::npos) break;
                rest = rest.substr(c + 1);
            }
        } else if (httpEqualsIgnoringCase(name, "transfer-encoding")) {
            hasTransferEncoding = true;
            std::string lower = httpLowercased(value);
            std::string_view rest = lower;
            while (true) {
                size_t c = rest.find(',');
                std::string_view piece = httpTrimWhitespaceAndNewlines(rest.substr(0, c));
                if (piece.empty())
                    codingsMalformed = true;
                else
                    codings.emplace_back(piece);
                if (c == std::string_view::npos) break;
                rest = rest.substr(c + 1);
            }
        }
    }
    if (contentLengthInvalid) return refuse(bad("invalid Content-Length"));
    if (hasTransferEncoding && (codingsMalformed || codings.size() != 1 || codings[0] != "chunked"))
        return refuse(bad("unsupported Transfer-Encoding"));

    bool bodyExpected = !headRequest_ && status >= 200 && status != 204 && status != 304;
    if (status == 304 && downloadDestinationURL_) {
        struct stat st {};
        std::string dest = downloadDestinationURL_->filePath();
        if (::stat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            downloadShouldPreserveDestination_ = true;
        } else {
            return refuse(QVURLError(QVURLErrorResourceUnavailable,
                                     "download received 304 without an existing destination"));
        }
    }
    if (!bodyExpected) {
        chunkedTransfer_ = false;
        expectedContentLength_ = 0;
        readBodyUntilClose_ = false;
    } else if (hasTransferEncoding) {
        chunkedTransfer_ = true;
        expectedContentLength_ = -1;
        readBodyUntilClose_ = false;
    } else if (contentLength) {
        chunkedTransfer_ = false;
        expectedContentLength_ = int64_t(*contentLength);
        readBodyUntilClose_ = false;
    } else {
        chunkedTransfer_ = false;
        expectedContentLength_ = -1;
        readBodyUntilClose_ = true;
    }
    if (capped() && expectedContentLength_ > 0 &&
        uint64_t(expectedContentLength_) > maximumResponseSize)
        return refuse(tooLarge());

    *statusCode = status;
    if (status >= 200) {
        auto response = std::make_shared<QVHTTPURLResponse>();
        response->URL = request.URL;
        response->statusCode = status;
        response->HTTPVersion = std::string(pieces[0]);
        response->allHeaderFields = std::move(fields);
        response_ = std::move(response);
    }
    return true;
}

bool QVURLSessionDataTask::_appendBodyBytes(const uint8_t* bytes, size_t length) {
    uint64_t take = length;
    uint64_t current = _currentBodyLength();
    if (!chunkedTransfer_ && expectedContentLength_ >= 0)
        take = std::min<uint64_t>(take, floorSub(uint64_t(expectedContentLength_), current));
    if (capped() && take > floorSub(maximumResponseSize, current)) {
        failAndForceDisconnect(tooLarge());
        return false;
    }
    if (take == 0) return true;
    if (downloadDestinationURL_) {
        writeDownloadBytes(bytes, size_t(take));
    } else {
        bodyBuffer_.insert(bodyBuffer_.end(), bytes, bytes + take);
    }
    return true;
}

bool QVURLSessionDataTask::_appendChunkWireBytes(const uint8_t* bytes, size_t length) {
    if (length == 0) return true;
    if (capped()) {
        uint64_t undecoded = floorSub(chunkBuffer_.size(), chunkBufferOffset_);
        if (length > floorSub(plusOrUnlimited(maximumResponseSize, kChunkSlack), undecoded)) {
            failAndForceDisconnect(tooLarge());
            return false;
        }
    }
    chunkBuffer_.insert(chunkBuffer_.end(), bytes, bytes + length);
    return true;
}

void QVURLSessionDataTask::_compactChunkBufferIfNeeded() {
    if (chunkBufferOffset_ == 0) return;
    if (chunkBufferOffset_ >= chunkBuffer_.size()) {
        chunkBuffer_.clear();
        chunkBufferOffset_ = 0;
    } else if (chunkBufferOffset_ >= kCompactAt) {
        chunkBuffer_.erase(chunkBuffer_.begin(), chunkBuffer_.begin() + long(chunkBufferOffset_));
        chunkBufferOffset_ = 0;
    }
}

int QVURLSessionDataTask::_processChunkedBodyWithError(std::optional<QVError>* error) {
    auto wait = [&] {
        _compactChunkBufferIfNeeded();
        return 0;
    };
    auto lineEndFrom = [&](uint64_t from) -> uint64_t {
        for (uint64_t k = from; k + 1 < chunkBuffer_.size(); ++k)
            if (chunkBuffer_[k] == '\r' && chunkBuffer_[k + 1] == '\n') return k;
        return UINT64_MAX;
    };
    while (true) {
        uint64_t available = floorSub(chunkBuffer_.size(), chunkBufferOffset_);
        switch (chunkParseState_) {
            case 0: {
                uint64_t end = lineEndFrom(chunkBufferOffset_);
                if (end == UINT64_MAX) {
                    if (available <= kMaxChunkLine) return wait();
                    *error = bad("chunk size line too large");
                    return 2;
                }
                uint64_t lineLength = end - chunkBufferOffset_;
                if (lineLength > kMaxChunkLine) {
                    *error = bad("chunk size line too large");
                    return 2;
                }
                std::string line(chunkBuffer_.begin() + long(chunkBufferOffset_),
                                 chunkBuffer_.begin() + long(end));
                bool ascii = std::all_of(line.begin(), line.end(), [](char c) {
                    return static_cast<unsigned char>(c) < 0x80;
                });
                std::string_view number =
                    httpTrimWhitespaceAndNewlines(std::string_view(line).substr(0, line.find(';')));
                uint64_t size = 0;
                bool ok = ascii && !number.empty();
                for (size_t k = 0; ok && k < number.size(); ++k) {
                    char c = number[k];
                    int d = (c >= '0' && c <= '9')   ? c - '0'
                            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                     : -1;
                    // A size that does not fit 64 bits is no size at all.
                    if (d < 0 || size > (UINT64_MAX >> 4)) {
                        ok = false;
                        break;
                    }
                    size = (size << 4) | uint64_t(d);
                }
                if (!ok) {
                    *error = bad("invalid chunk size");
                    return 2;
                }
                chunkBufferOffset_ = end + 2;
                if (size > 0) {
                    if (chunkCount_ >= kMaxChunks) {
                        *error = bad("too many response chunks");
                        return 2;
                    }
                    if (capped() && size > floorSub(maximumResponseSize, _currentBodyLength())) {
                        *error = tooLarge();
                        return 2;
                    }
                    ++chunkCount_;
                    chunkBytesRemaining_ = size;
                    chunkParseState_ = 1;
                } else {
                    chunkTrailerBytes_ = 0;
                    chunkParseState_ = 3;
                }
                break;
            }
            case 1: {
                if (available == 0) return wait();
                uint64_t take = std::min(available, chunkBytesRemaining_);
                if (!_appendBodyBytes(chunkBuffer_.data() + chunkBufferOffset_, size_t(take)))
                    return 2;
                chunkBufferOffset_ += take;
                chunkBytesRemaining_ -= take;
                if (chunkBytesRemaining_ == 0)
                    chunkParseState_ = 2;
                else
                    return wait();
                break;
            }
            case 2: {
                if (available < 2) return wait();
                if (chunkBuffer_[chunkBufferOffset_] != '\r' ||
                    chunkBuffer_[chunkBufferOffset_ + 1] != '\n') {
                    *error = bad("invalid chunk terminator");
                    return 2;
                }
                chunkBufferOffset_ += 2;
                chunkParseState_ = 0;
                break;
            }
            case 3: {
                uint64_t end = lineEndFrom(chunkBufferOffset_);
                if (end == UINT64_MAX) {
                    if (available + chunkTrailerBytes_ <= kMaxTrailers) return wait();
                    *error = bad("response trailers too large");
                    return 2;
                }
                uint64_t lineWithEnd = end + 2 - chunkBufferOffset_;
                if (lineWithEnd > floorSub(kMaxTrailers, chunkTrailerBytes_)) {
                    *error = bad("response trailers too large");
                    return 2;
                }
                chunkTrailerBytes_ += lineWithEnd;
                bool empty = end == chunkBufferOffset_;
                chunkBufferOffset_ = end + 2;
                if (!empty) break;
                chunkParseState_ = 4;
                chunkBuffer_.clear();
                chunkBufferOffset_ = 0;
                return 1;
            }
            default:
                return 1;
        }
    }
}

void QVURLSessionDataTask::endOfStream() {
    if (chunkedTransfer_) {
        failAndForceDisconnect(bad("truncated chunked response"));
        return;
    }
    if (expectedContentLength_ >= 0) {
        if (_currentBodyLength() == uint64_t(expectedContentLength_)) {
            finishWithData(_completedResponseData(), std::nullopt);
        } else {
            failAndForceDisconnect(bad("truncated Content-Length response"));
        }
        return;
    }
    finishWithData(_completedResponseData(), std::nullopt);
}
