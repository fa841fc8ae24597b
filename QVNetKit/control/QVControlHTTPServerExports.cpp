// The two downloads of the control API that are not envelopes: the HAR
// export of the connection records and the diagnostics archive.

#include <time.h>

#include "QVControlHTTPServer.h"
#include "QVDiagnosticBundle.h"

namespace {

// Browsers only let a page read the download's name when it is exposed.
void addDownloadCORSHeaders(const QVControlHTTPServer& server,
                            const QVHTTPSessionResponse::Ptr& response) {
    if (!server.allowCORS()) return;
    response->addHeader("*", "Access-Control-Allow-Origin");
    response->addHeader("Content-Disposition", "Access-Control-Expose-Headers");
}

QVHTTPSessionResponse::Ptr attachment(std::vector<uint8_t> bytes, std::string_view type,
                                      const std::string& fileName) {
    auto response = QVHTTPSessionResponse::initWithData(std::move(bytes), type);
    response->setHeaderCode(200, "OK");
    response->addHeader("attachment; filename=\"" + fileName + "\"", "Content-Disposition");
    return response;
}

}  // namespace

std::string QVControlHTTPServer::_exportFileName() {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string("connections-") + stamp + ".har";
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_harDownloadResponse(
    const std::optional<nlohmann::json>& har, const std::optional<QVError>& error) const {
    if (error) return _responseWithAsyncData(std::nullopt, error);
    std::string text;
    try {
        // Captured heads and bodies need not be UTF-8.
        text = har && !har->is_null()
                   ? har->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                   : std::string("{}");
    } catch (const nlohmann::json::exception&) {
        return _error("operation_failed", "HAR could not be encoded", 500, "Internal Server Error");
    }
    auto response = attachment(std::vector<uint8_t>(text.begin(), text.end()),
                               "application/json; charset=utf-8", _exportFileName());
    addDownloadCORSHeaders(*this, response);
    return response;
}

QVHTTPSessionResponse::Ptr QVControlHTTPServer::_bundleDownloadResponse(
    const std::optional<std::vector<uint8_t>>& archive, const std::optional<QVError>& error) const {
    if (!archive)
        return _error("operation_failed",
                      error && !error->message.empty() ? error->message
                                                       : "diagnostic bundle could not be built",
                      500, "Internal Server Error");
    auto response =
        attachment(*archive, "application/zip", QVDiagnosticBundle::suggestedFileName());
    addDownloadCORSHeaders(*this, response);
    return response;
}
