#pragma once
// The SOCKS5 policy factory, so far its TCP side: every connection gets a
// SOCKS5 adapter socket towards the policy's server, named after the policy.
// UDP over SOCKS5 (UDP ASSOCIATE) joins with the SOCKS5 outbound; until then
// the policy carries no UDP, so datagrams are refused instead of leaving
// directly.

#include <memory>
#include <string>

#include "QVAdapterFactory.h"

class QVSocks5AdapterFactory : public QVAdapterFactory {
public:
    static std::shared_ptr<QVSocks5AdapterFactory> initHost(std::string host, int64_t port,
                                                            std::string username = {},
                                                            std::string password = {});

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    bool udpAvailable() override { return false; }
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override { return nullptr; }

    static int64_t logSectionOfClass() { return QVLogSectionSocks5Proxy; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    std::string username_;
    std::string password_;
};
