#pragma once
// Base of every outbound policy. The policy registry makes one factory per
// proxy line, per policy group and per built-in name; a rule carries the
// factory of its policy, and a connection asks that factory for its outbound
// leg.
//
// So far only what the rule engine needs is here: the name a factory was
// registered under and group resolution (`applyFactory`). Making adapter
// sockets and UDP adapters, chaining and pooling join with the outbound
// protocols.

#include <cstdint>
#include <memory>
#include <string>

#include "QVLogManager.h"

class QVAdapterFactory : public QVLogProtocol,
                         public std::enable_shared_from_this<QVAdapterFactory> {
public:
    QVAdapterFactory() = default;
    QVAdapterFactory(const QVAdapterFactory&) = delete;
    QVAdapterFactory& operator=(const QVAdapterFactory&) = delete;
    ~QVAdapterFactory() override = default;

    // The policy name the factory was registered under; may be empty. Set
    // before the factory is handed out, read-only afterwards.
    std::string name;

    // The factory that actually carries a connection: the factory itself for
    // a protocol; a policy group answers the member it currently selects
    // (one level only).
    virtual std::shared_ptr<QVAdapterFactory> applyFactory();

    static int64_t logSectionOfClass() { return QVLogSectionAdapterFactory; }
    int64_t logSection() const override { return logSectionOfClass(); }
};
