#include "QVEngineFacts.h"
#include "QVEngineHealth.h"
#include "QVPathBlackholeDetector.h"
#include "QVPhysicalEgress.h"
#include "QVRunManager.h"
#include "QVUDPResourceBudget.h"

namespace {

// The engine's answers for the layers below it, each read from the object
// that owns the fact at the moment it is asked.
class RunManagerFacts final : public QVEngineFacts {
public:
    bool tunActive() override { return QVRunManager::tunActived(); }

    void physicalEgressIndexes(uint32_t* ipv4, uint32_t* ipv6) override {
        QVPhysicalEgress::physicalEgressIndexes(ipv4, ipv6);
    }
    void refreshPhysicalEgress() override { QVPhysicalEgress::refreshPhysicalEgress(); }

    void noteOutboundConnectFailure(const std::optional<QVError>& error,
                                    const std::optional<std::string>& host) override {
        QVPathBlackholeDetector::sharedInstance().noteOutboundConnectFailure(error, host);
    }
    void noteOutboundConnectSuccess() override {
        QVPathBlackholeDetector::sharedInstance().noteOutboundConnectSuccess();
    }

    void noteUDPBudgetRefusal(uint64_t refusal) override {
        QVEngineHealth::sharedInstance().recordRejectionOfKind(
            refusal == QVUDPBudgetRefusalSessionLimit ? QVRejectionKindUDPFlow
                                                      : QVRejectionKindUDPPending,
            refusal == QVUDPBudgetRefusalPendingByteLimit ? QVRejectionReasonByteLimit
                                                          : QVRejectionReasonCountLimit);
    }
};

}  // namespace

QVEngineFacts& QVRunManager::engineFacts() {
    static RunManagerFacts* facts = new RunManagerFacts();
    return *facts;
}
