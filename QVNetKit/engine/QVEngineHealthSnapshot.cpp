// The health view's snapshot of the running engine.
#include <nlohmann/json.hpp>

#include "QVConnectionPoolManager.h"
#include "QVEngineHealth.h"
#include "QVRunManager.h"
#include "QVTunnelManager.h"
#include "QVUDPResourceBudget.h"

nlohmann::json QVEngineHealth::snapshot() const {
    auto& run = QVRunManager::sharedInstance();
    auto& pool = QVConnectionPoolManager::sharedInstance();
    auto counts = QVTunnelManager::sharedInstance().liveTunnelCountsByGeneration();
    uint64_t active = run.activeGeneration();

    uint64_t live = 0, superseded = 0;
    nlohmann::json byGeneration = nlohmann::json::object();
    for (const auto& [generation, count] : counts) {
        live += count;
        if (generation != active) superseded += count;
        byGeneration[std::to_string(generation)] = count;
    }
    nlohmann::json rejections = nlohmann::json::object();
    for (const auto& [key, count] : rejectionCounters()) rejections[key] = count;

    return {
        {"running", run.running() ? 1 : 0},
        {"engineGeneration", active},
        {"configurationSHA1", run.activeConfigurationSHA1()},
        {"networkGeneration", run.networkGeneration()},
        {"tunnels", {{"live", live}, {"superseded", superseded}, {"byGeneration", byGeneration}}},
        {"udpBudget", QVUDPResourceBudget::sharedBudget()->snapshot()},
        {"connectionPool",
         {{"networkGeneration", pool.networkGeneration()},
          {"staleAcquiresPrevented", pool.staleAcquiresPrevented()},
          {"idleConnections", pool.idleConnectionCount()}}},
        {"rejections", rejections}};
}
