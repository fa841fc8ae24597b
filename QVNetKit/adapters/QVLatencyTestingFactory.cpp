#include "QVLatencyTestingFactory.h"

#include <any>
#include <nlohmann/json.hpp>

#include "QVAdapterFactory.h"
#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVTimerManager.h"
#include "QVURL.h"

std::shared_ptr<QVHTTPHeader> latency_probe_header(const std::string& url) {
    auto header = std::make_shared<QVHTTPHeader>();
    header->HTTPVersion = "HTTP/1.1";
    header->method = "GET";
    header->path = url;
    auto parsed = QVURL::URLWithString(url);
    header->addHeaderKey("Host", parsed ? parsed->host() : std::string());
    header->addHeaderKey("Accept", "*/*");
    return header;
}

std::shared_ptr<QVConnectSession> latency_probe_session(const std::string& url,
                                                        std::shared_ptr<QVHTTPHeader> header) {
    auto parsed = QVURL::URLWithString(url);
    auto session = std::make_shared<QVConnectSession>();
    session->transport = 1;
    session->setHost(parsed ? parsed->host() : std::string());
    session->port = parsed && parsed->port() ? *parsed->port() : 80;
    session->HTTPheader = std::move(header);
    return session;
}

std::shared_ptr<QVAdapterSocket> latency_probe_open(const std::shared_ptr<QVAdapterFactory>& member,
                                                    std::shared_ptr<QVConnectSession> session,
                                                    std::weak_ptr<QVSocketDelegate> delegate) {
    if (!member) return nullptr;
    auto socket = member->prepareAdapterSocket(member->getAdapterSocket());
    if (!socket) return nullptr;
    socket->setName(member->name);
    socket->initInternalSocket();
    socket->setDelegate(std::move(delegate));
    socket->openSocketWith(std::move(session));
    return socket;
}

qv::NotificationCenter::Token latency_probe_observe_heartbeat(std::function<void(double)> tick) {
    return qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [tick = std::move(tick)](const qv::Notification& n) {
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!object || !object->contains("time") || !(*object)["time"].is_number()) return;
            tick((*object)["time"].get<double>());
        });
}
