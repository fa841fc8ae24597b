// The diagnostics archive shows the engine through the facade's own views, so
// that the archive and the API describe a run in the same words.

#include "QVControlServiceConfig.h"
#include "QVControlServicePolicies.h"
#include "QVControlServiceRecords.h"
#include "QVControlServiceStatus.h"

namespace {

class FacadeRuntime final : public QVDiagnosticRuntimeSource {
public:
    FacadeRuntime(std::function<std::shared_ptr<QVConfiguration>()> configuration,
                  std::function<std::string()> runId)
        : configuration_(std::move(configuration)), runId_(std::move(runId)) {}

    std::optional<nlohmann::json> healthInfo() override {
        return QVControlServiceConfig::healthInfo();
    }
    std::optional<nlohmann::json> statusInfo() override {
        return QVControlServiceStatus::statusInfo();
    }
    std::optional<nlohmann::json> eventsSince(double since) override {
        return QVControlServiceConfig::eventsSince(since);
    }
    std::optional<nlohmann::json> rulesInfo() override {
        return QVControlServicePolicies::rulesInfo();
    }
    std::optional<nlohmann::json> policiesInfo() override {
        return QVControlServicePolicies::policiesInfo();
    }
    std::optional<nlohmann::json> dnsInfo() override { return QVControlServiceStatus::dnsInfo(); }
    std::optional<nlohmann::json> trafficInfo() override {
        return QVControlServiceStatus::trafficInfo();
    }
    std::optional<nlohmann::json> tailscaleInfo() override {
        return QVControlServiceConfig::tailscaleInfo();
    }
    std::shared_ptr<QVConfiguration> currentConfiguration() override {
        return configuration_ ? configuration_() : nullptr;
    }
    std::string runId() override { return runId_ ? runId_() : std::string(); }

private:
    std::function<std::shared_ptr<QVConfiguration>()> configuration_;
    std::function<std::string()> runId_;
};

}  // namespace

void QVControlServiceRecords::installDiagnosticRuntime(
    std::function<std::shared_ptr<QVConfiguration>()> configuration,
    std::function<std::string()> runId) {
    QVDiagnosticBundle::setRuntimeSource(
        std::make_shared<FacadeRuntime>(std::move(configuration), std::move(runId)));
}
