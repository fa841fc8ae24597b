#pragma once
// The scripts in force: the run manager and modules add and remove the
// profile's script lines here; the script engine runs them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "QVSJSScript.h"

class QVConnectSession;
class QVHTTPHeader;

// The process-wide list of scripts (add and remove only, so far).
class QVSJSScriptManager {
public:
    static QVSJSScriptManager& sharedInstance();
    void addScript(const std::shared_ptr<QVSJSScript>& script);
    void removeScript(const std::shared_ptr<QVSJSScript>& script);
    std::vector<std::shared_ptr<QVSJSScript>> scripts() const;
    void cleanAll();

    // DNS scripts (type 3), run synchronously for a name; the outputs get
    // the script's finishing action (0 no usable result, 1 a result,
    // 2 aborted) and its result. False, running nothing, for an empty text
    // or when no enabled DNS script of that name exists. QVSJSDNSScripts.cpp.
    bool executeDNSScriptNamed(const std::string& name, const std::string& domain,
                               uint64_t* outAction, nlohmann::json* outResult);
    // The same with the first enabled DNS script; false without one.
    bool executeDNSScriptSyncForDomain(const std::string& domain, uint64_t* outAction,
                                       nlohmann::json* outResult);

    // ---- HTTP scripts, run synchronously on a message -------------------
    // Each answers whether a matching script ran; `outAction` gets 2 when a
    // script aborted the message, 1 when one gave a result, and `outResult`
    // the merged result. Header edits of the results are applied to the
    // head passed in. Without a script runtime nothing runs: every call
    // answers false and the message goes on unchanged. QVSJSHTTPScripts.cpp.
    bool executeHTTPRequestScriptSyncForHeader(QVHTTPHeader& head, QVConnectSession* session,
                                               const std::vector<uint8_t>* body, bool isSSL,
                                               uint64_t* outAction, nlohmann::json* outResult);
    bool executeHTTPRequestBodyScriptSyncForHeader(QVHTTPHeader& head,
                                                   QVConnectSession* session,
                                                   const std::vector<uint8_t>* body, bool isSSL,
                                                   uint64_t* outAction,
                                                   nlohmann::json* outResult);
    bool executeHTTPRequestBeforeSendScriptSyncForHeader(QVHTTPHeader& head,
                                                         const std::vector<uint8_t>* body,
                                                         QVConnectSession* session, bool isSSL,
                                                         uint64_t* outAction,
                                                         nlohmann::json* outResult);
    bool executeHTTPResponseScriptSyncForRequestHeader(const QVHTTPHeader& request,
                                                       QVHTTPHeader& response,
                                                       QVConnectSession* session,
                                                       const std::vector<uint8_t>* body,
                                                       bool isSSL, uint64_t* outAction,
                                                       nlohmann::json* outResult);
    bool executeHTTPResponseBodyScriptSyncForRequestHeader(const QVHTTPHeader& request,
                                                           QVHTTPHeader& response,
                                                           QVConnectSession* session,
                                                           const std::vector<uint8_t>* body,
                                                           bool isSSL, uint64_t* outAction,
                                                           nlohmann::json* outResult);
    // Whether a request script (type 0) or a script of `type` that needs the
    // whole body matches `url`.
    bool hasBodyRequiredRequestScriptForURL(std::string_view url) const;
    bool hasBodyRequiredScriptForType(uint64_t type, std::string_view url) const;

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<QVSJSScript>> scripts_;
};
