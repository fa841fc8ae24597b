#include "QVEngineState.h"

QVEngineState& QVEngineState::shared() {
    // Never destroyed: connections may still read the switches while the process exits.
    static auto* const instance = new QVEngineState();
    return *instance;
}

QVPolicyDirectory* QVEngineState::policyDirectory() const {
    if (auto* policies = policies_.load()) return policies;
    auto source = policySource_.load();
    return source ? source() : nullptr;
}

const QVSessionStamper* QVEngineState::sessionStamper() const {
    if (auto* stamper = stamper_.load()) return stamper;
    auto source = stamperSource_.load();
    return source ? source() : nullptr;
}

std::shared_ptr<QVAdapterFactoryProtocol> QVEngineState::getFactoryOfPolicy(
    std::string_view name, std::optional<std::string_view> referrer) const {
    auto* policies = policyDirectory();
    return policies ? policies->policyFactoryNamed(name, referrer) : nullptr;
}

std::shared_ptr<QVAdapterFactoryProtocol> QVEngineState::selectPolicyFactory() const {
    auto* policies = policyDirectory();
    return policies ? policies->selectedPolicyFactory() : nullptr;
}

bool QVEngineState::isPolicyServerHost(std::string_view host) const {
    auto* policies = policyDirectory();
    return policies && policies->isPolicyServerHost(host);
}

void QVEngineState::populateSession(QVConnectSession* session) const {
    if (auto* stamper = sessionStamper()) stamper->populateSession(session);
}
