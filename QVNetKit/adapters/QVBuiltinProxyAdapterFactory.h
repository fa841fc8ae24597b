#pragma once
// The built-in policy "PROXY": follows whatever policy is selected globally
// in the registry at the moment of each call. With nothing selectable it
// fails closed to REJECT.

#include <memory>

#include "QVGroupAdapterFactory.h"

class QVBuiltinProxyAdapterFactory : public QVGroupAdapterFactory {
public:
    QVBuiltinProxyAdapterFactory() { name = "PROXY"; }

    // The registry's global selection, or REJECT (with a warning).
    std::shared_ptr<QVAdapterFactory> followedFactory();

    std::shared_ptr<QVAdapterFactory> applyFactory() override;
    std::shared_ptr<QVAdapterFactory> applyFactoryForSessionHost(const std::string& host) override;
    std::vector<std::shared_ptr<QVAdapterFactory>> memberFactoriesForWalk() override;
    bool effectiveUDPAvailable() override;
    void prepareForSessionHost(const std::string& host) override;
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;
    void getUDPAdapterAsync(QVUDPAdapterCompletion completion) override;

protected:
    std::shared_ptr<QVAdapterFactory> memberForRequest() override { return applyFactory(); }
};
