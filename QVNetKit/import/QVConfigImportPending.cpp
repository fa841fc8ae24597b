// Placeholders for the sing-box steps that are being written; each goes as its step lands.
#include <nlohmann/json.hpp>

#include "QVConfigImporter.h"

void QVConfigImporter::convertSingBoxDNS(const nlohmann::json&, QVSingBoxImportState&) {}
void QVConfigImporter::appendSingBoxPendingRuleSetHosts(QVSingBoxImportState&) {}
void QVConfigImporter::convertSingBoxOutbound(const nlohmann::json&, size_t,
                                              QVSingBoxImportState&) {}
void QVConfigImporter::convertSingBoxEndpoint(const nlohmann::json&, size_t,
                                              QVSingBoxImportState&) {}
void QVConfigImporter::convertSingBoxRoute(const nlohmann::json&, QVSingBoxImportState&) {}
