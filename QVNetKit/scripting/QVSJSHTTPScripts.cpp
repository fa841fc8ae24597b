// The HTTP hooks of the script manager. The proxy legs call them at every
// point a script may act on a message; until a script runtime is built in,
// no script runs there and each message goes on as it came.

#include "QVSJSScriptManager.h"

namespace {

bool ranNothing(uint64_t* outAction) {
    if (outAction) *outAction = 0;
    return false;
}

}  // namespace

bool QVSJSScriptManager::executeHTTPRequestScriptSyncForHeader(QVHTTPHeader&, QVConnectSession*,
                                                               const std::vector<uint8_t>*, bool,
                                                               uint64_t* outAction,
                                                               nlohmann::json*) {
    return ranNothing(outAction);
}

bool QVSJSScriptManager::executeHTTPRequestBodyScriptSyncForHeader(QVHTTPHeader&,
                                                                   QVConnectSession*,
                                                                   const std::vector<uint8_t>*,
                                                                   bool, uint64_t* outAction,
                                                                   nlohmann::json*) {
    return ranNothing(outAction);
}

bool QVSJSScriptManager::executeHTTPRequestBeforeSendScriptSyncForHeader(
    QVHTTPHeader&, const std::vector<uint8_t>*, QVConnectSession*, bool, uint64_t* outAction,
    nlohmann::json*) {
    return ranNothing(outAction);
}

bool QVSJSScriptManager::executeHTTPResponseScriptSyncForRequestHeader(
    const QVHTTPHeader&, QVHTTPHeader&, QVConnectSession*, const std::vector<uint8_t>*, bool,
    uint64_t* outAction, nlohmann::json*) {
    return ranNothing(outAction);
}

bool QVSJSScriptManager::executeHTTPResponseBodyScriptSyncForRequestHeader(
    const QVHTTPHeader&, QVHTTPHeader&, QVConnectSession*, const std::vector<uint8_t>*, bool,
    uint64_t* outAction, nlohmann::json*) {
    return ranNothing(outAction);
}

bool QVSJSScriptManager::hasBodyRequiredRequestScriptForURL(std::string_view) const {
    return false;
}

bool QVSJSScriptManager::hasBodyRequiredScriptForType(uint64_t, std::string_view) const {
    return false;
}
