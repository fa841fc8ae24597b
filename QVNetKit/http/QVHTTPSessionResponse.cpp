#include "QVHTTPSessionResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "QVGZIPUtils.h"
#include "QVMimeType.h"
#include "QVNetworkUtils.h"

namespace {

using Ptr = QVHTTPSessionResponse::Ptr;

void makeNotFound(QVHTTPSessionResponse& r) { r.setHeaderCode(404, "Not Found"); }

// Only a regular file is read, and never through a final symbolic link: a
// file swapped for a link after the handler checked it must not lead
// elsewhere, and a FIFO or device must neither block nor stream forever.
// With `confinedTo`, the file the descriptor really names must lie in that
// folder. The descriptor and the file's size, or -1.
int openRegularFile(const std::string& path, struct stat* st,
                    const std::string& confinedTo = std::string()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    bool usable = fstat(fd, st) == 0 && S_ISREG(st->st_mode);
    if (usable && !confinedTo.empty()) {
        char root[PATH_MAX], opened[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), opened, sizeof opened - 1);
        usable = n > 0 && ::realpath(confinedTo.c_str(), root);
        if (usable) {
            const std::string_view file(opened, size_t(n)), folder(root);
            usable = folder == "/" || (file.size() > folder.size() && file.starts_with(folder) &&
                                       file[folder.size()] == '/');
        }
    }
    if (!usable) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to `limit` bytes from `offset` (the whole file for limit nullopt).
std::vector<uint8_t> readFile(const std::string& path, uint64_t offset,
                              std::optional<uint64_t> limit, const std::string& confinedTo) {
    std::vector<uint8_t> out;
    struct stat st {};
    int fd = openRegularFile(path, &st, confinedTo);
    if (fd < 0) return out;
    uint64_t want = limit.value_or(UINT64_MAX);
    if (st.st_size > 0 && uint64_t(st.st_size) > offset)
        out.reserve(std::min<uint64_t>(want, uint64_t(st.st_size) - offset));
    uint8_t buffer[65536];
    uint64_t pos = offset;
    while (out.size() < want) {
        size_t chunk = size_t(std::min<uint64_t>(sizeof buffer, want - out.size()));
        ssize_t n = ::pread(fd, buffer, chunk, off_t(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();  // an unreadable file gives an empty body
            break;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
        pos += uint64_t(n);
    }
    ::close(fd);
    return out;
}

}  // namespace

QVHTTPSessionResponse::QVHTTPSessionResponse() : header(std::make_shared<QVHTTPHeader>()) {
    header->isResponse = true;
    header->HTTPVersion = "HTTP/1.1";
    header->code = 200;
    header->status = "OK";
    header->addHeader("QVNetKit", "Server");
}

Ptr QVHTTPSessionResponse::initWithData(std::optional<std::vector<uint8_t>> data,
                                        std::string_view type) {
    auto r = std::make_shared<QVHTTPSessionResponse>();
    if (!data) {
        r->type_ = QVHTTPSessionResponseTypeNotFoundPage;
        makeNotFound(*r);
        return r;
    }
    r->type_ = QVHTTPSessionResponseTypeData;
    r->rawData_ = std::move(*data);
    r->header->addHeader(type, "Content-Type");
    return r;
}

Ptr QVHTTPSessionResponse::initWithString(std::optional<std::string> string,
                                          std::string_view type) {
    auto r = std::make_shared<QVHTTPSessionResponse>();
    r->type_ = QVHTTPSessionResponseTypeString;
    if (!type.empty()) r->header->addHeader(type, "Content-Type");
    r->string_ = string.value_or("");
    return r;
}

Ptr QVHTTPSessionResponse::initWithString(std::optional<std::string> string, std::string_view type,
                                          int64_t statusCode, std::string_view status) {
    auto r = initWithString(std::move(string), type);
    r->setHeaderCode(statusCode, status);
    return r;
}

Ptr QVHTTPSessionResponse::initWithJSONDictionary(const nlohmann::json* dictionary,
                                                  int64_t statusCode, std::string_view status) {
    std::string text;
    try {
        text = dictionary ? dictionary->dump() : nlohmann::json::object().dump();
    } catch (const std::exception&) {
        text.clear();  // a value that cannot be serialised gives an empty body
    }
    auto r = initWithString(std::move(text), "application/json", statusCode, status);
    if (dictionary) r->jsonObject_ = std::make_shared<const nlohmann::json>(*dictionary);
    return r;
}

Ptr QVHTTPSessionResponse::initWithFilePath(const std::string& filePath, std::string_view type) {
    auto r = std::make_shared<QVHTTPSessionResponse>();
    struct stat st {};
    if (filePath.empty() || ::stat(filePath.c_str(), &st) != 0) {
        r->type_ = QVHTTPSessionResponseTypeNotFoundPage;
        makeNotFound(*r);
        return r;
    }
    r->type_ = QVHTTPSessionResponseTypeFile;
    r->filePath_ = filePath;
    if (!type.empty()) {
        r->header->addHeader(type, "Content-Type");
    } else if (auto model = QVMimeType::sharedInstance().mimeTypeModelWithPath(filePath)) {
        r->header->addHeader(model->mime, "Content-Type");
    }
    return r;
}

Ptr QVHTTPSessionResponse::init404Page() {
    auto r = std::make_shared<QVHTTPSessionResponse>();
    r->type_ = QVHTTPSessionResponseTypeNotFoundPage;
    makeNotFound(*r);
    return r;
}

Ptr QVHTTPSessionResponse::init502Page() {
    auto r = std::make_shared<QVHTTPSessionResponse>();
    r->type_ = QVHTTPSessionResponseTypeBadGatewayPage;
    r->setHeaderCode(502, "Bad Gateway");
    return r;
}

void QVHTTPSessionResponse::setHeaderCode(int64_t code, std::string_view status) {
    header->isResponse = true;
    header->HTTPVersion = "HTTP/1.1";
    header->code = code;
    header->status = std::string(status);
}

void QVHTTPSessionResponse::addHeader(std::string_view value, std::string_view key) {
    header->removeHeaderKey(key);
    header->addHeader(value, key);
}

void QVHTTPSessionResponse::setFileByteRange(QVRange range) {
    fileByteRange_ = range;
    hasFileByteRange_ = true;
}

QVHTTPSessionResponse::FileStream::~FileStream() {
    if (fd >= 0) ::close(fd);
}

std::unique_ptr<QVHTTPSessionResponse::FileStream> QVHTTPSessionResponse::openFileStream() {
    if (type_ != QVHTTPSessionResponseTypeFile || gzip_) return nullptr;
    auto stream = std::make_unique<FileStream>();
    struct stat st {};
    stream->fd = openRegularFile(filePath_, &st, fileConfinedTo_);
    if (stream->fd >= 0) {
        const uint64_t size = uint64_t(st.st_size);
        const uint64_t offset = hasFileByteRange_ ? fileByteRange_.location : 0;
        const uint64_t available = size > offset ? size - offset : 0;
        stream->offset = offset;
        stream->length = hasFileByteRange_ ? std::min(fileByteRange_.length, available) : available;
    }
    header->addHeader(std::to_string(stream->length), "Content-Length");
    stream->head = header->toData();
    return stream;
}

std::vector<uint8_t> QVHTTPSessionResponse::getData() {
    std::vector<uint8_t> body;
    switch (type_) {
        case QVHTTPSessionResponseTypeNotFoundPage:
            body = QVNetworkUtils::HTTPErrorPageTitle("404 Not Found", "");
            break;
        case QVHTTPSessionResponseTypeBadGatewayPage:
            body = QVNetworkUtils::HTTPErrorPageTitle("502 Bad Gateway", "");
            break;
        case QVHTTPSessionResponseTypeFile:
            body = hasFileByteRange_ ? readFile(filePath_, fileByteRange_.location,
                                                fileByteRange_.length, fileConfinedTo_)
                                     : readFile(filePath_, 0, std::nullopt, fileConfinedTo_);
            break;
        case QVHTTPSessionResponseTypeData:
            body = rawData_;
            break;
        default:
            body.assign(string_.begin(), string_.end());
            break;
    }
    if (gzip_) {
        // The body is the gzip stream alone: bytes after it would make the
        // representation undecodable for strict clients. Without a
        // compressor the body goes out as it is, and says so.
        if (auto zipped = QVGZIPUtils::gzippedData(body)) {
            header->addHeader("gzip", "Content-Encoding");
            body = std::move(*zipped);
        }
    }
    header->addHeader(std::to_string(body.size()), "Content-Length");
    std::vector<uint8_t> out = header->toData();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
