#pragma once
// What the policy groups share: a group never makes sockets of its own; it
// asks the member it resolves to for this request and lets that member
// attach its own upstream with `prepareAdapterSocket`.

#include <memory>

#include "QVAdapterFactory.h"

class QVGroupAdapterFactory : public QVAdapterFactory {
public:
    std::string endpointName() override { return memberForRequest()->endpointName(); }
    bool udpAvailable() override { return memberForRequest()->udpAvailable(); }
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override {
        return preparedSocketOf(memberForRequest());
    }
    void getAdapterSocketAsync(QVAdapterSocketCompletion completion) override {
        preparedSocketOfAsync(memberForRequest(), std::move(completion));
    }
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override {
        return memberForRequest()->getUDPAdapter();
    }
    void getUDPAdapterAsync(QVUDPAdapterCompletion completion) override {
        memberForRequest()->getUDPAdapterAsync(std::move(completion));
    }

protected:
    // The member that serves a request made now; never null.
    virtual std::shared_ptr<QVAdapterFactory> memberForRequest() = 0;
};
