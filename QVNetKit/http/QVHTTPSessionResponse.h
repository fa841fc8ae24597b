#pragma once
// QVHTTPSessionResponse: the answer to one request of the engine's own HTTP
// server. A handler builds one (status, fields, and a body from bytes, a text,
// a JSON object, a file or a slice of it, or a built-in error page) and the
// session writes `getData()` in one write. Reading the file and compressing
// happen in `getData()`, not in the initialisers.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVHTTPHeader.h"
#include "QVRange.h"

enum QVHTTPSessionResponseType : uint64_t {
    QVHTTPSessionResponseTypeNotFoundPage = 0,
    QVHTTPSessionResponseTypeBadGatewayPage = 1,
    QVHTTPSessionResponseTypeFile = 2,
    QVHTTPSessionResponseTypeData = 3,
    QVHTTPSessionResponseTypeString = 4,
};

class QVHTTPSessionResponse {
public:
    using Ptr = std::shared_ptr<QVHTTPSessionResponse>;

    // 200 "OK", "HTTP/1.1", one field "Server: QVNetKit", body kind 0.
    QVHTTPSessionResponse();

    // Without bytes: the not-found page.
    static Ptr initWithData(std::optional<std::vector<uint8_t>> data, std::string_view type);
    static Ptr initWithString(std::optional<std::string> string, std::string_view type);
    static Ptr initWithString(std::optional<std::string> string, std::string_view type,
                              int64_t statusCode, std::string_view status);
    // Compact JSON of the object (or "{}" without one), "application/json".
    static Ptr initWithJSONDictionary(const nlohmann::json* dictionary, int64_t statusCode,
                                      std::string_view status);
    // Nothing at the path: the not-found page. An empty type is detected from
    // the file's leading bytes.
    static Ptr initWithFilePath(const std::string& filePath, std::string_view type);
    static Ptr init404Page();
    static Ptr init502Page();

    void setHeaderCode(int64_t code, std::string_view status);
    // Replaces every earlier value of the name.
    void addHeader(std::string_view value, std::string_view key);
    void setFileByteRange(QVRange range);
    void setGzip(bool flag) { gzip_ = flag; }
    bool gzip() const { return gzip_; }
    void setForbidContentCoding(bool flag) { forbidContentCoding_ = flag; }
    // The file is served only when the file opened really lies in this
    // folder (checked after the open, so no later swap of a folder on the
    // way for a link can lead elsewhere); else as unreadable.
    void setFileConfinedToFolder(std::string folder) { fileConfinedTo_ = std::move(folder); }
    bool forbidContentCoding() const { return forbidContentCoding_; }

    // The whole message: head and body.
    std::vector<uint8_t> getData();

    // An uncompressed file answer as its head (with Content-Length) and the
    // open file's slice, for a session to send piece by piece instead of
    // holding the body in memory. A file that cannot be read gives the head
    // of an empty body and no descriptor, as getData() would.
    struct FileStream {
        std::vector<uint8_t> head;
        int fd = -1;
        uint64_t offset = 0;
        uint64_t length = 0;
        ~FileStream();
    };
    // None for other bodies and for compressed answers: getData() then.
    std::unique_ptr<FileStream> openFileStream();

    uint64_t type() const { return type_; }
    int64_t statusCode() const { return header->code; }
    const std::shared_ptr<const nlohmann::json>& jsonObject() const { return jsonObject_; }

    std::shared_ptr<QVHTTPHeader> header;

private:
    std::string filePath_;
    std::string fileConfinedTo_;
    std::string string_;
    std::vector<uint8_t> rawData_;
    QVRange fileByteRange_;
    bool hasFileByteRange_ = false;
    std::shared_ptr<const nlohmann::json> jsonObject_;
    bool gzip_ = false;
    bool forbidContentCoding_ = false;
    uint64_t type_ = QVHTTPSessionResponseTypeNotFoundPage;
};
