#pragma once
// What the groups that probe their members (fallback, url-test,
// load-balance) share: the on-demand trigger the control service and the
// scripts call, and the probe itself. A probe is one plain HTTP GET through
// a member's own adapter socket, made the way a connection would use that
// member (with its own upstream attached); its first answer bytes tell the
// group that the member works, and when.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "NotificationCenter.h"

class QVAdapterFactory;
class QVAdapterSocket;
class QVConnectSession;
class QVHTTPHeader;
class QVSocketDelegate;

// Groups whose latency test can be started on demand.
class QVLatencyTestingFactory {
public:
    virtual ~QVLatencyTestingFactory() = default;
    // Starts a probe round now, whatever the interval.
    virtual void triggerLatencyTest() = 0;
    // Ends probing for good: a reload replaced the group. Connections that
    // still hold it keep using its last choice; nothing starts a round again.
    virtual void stopTesting() = 0;
};

// The probe request for `url`: an absolute-form GET (as to a proxy) with the
// fields Host (the URL's host) and Accept "*/*".
std::shared_ptr<QVHTTPHeader> latency_probe_header(const std::string& url);

// A TCP session towards the probe URL's host carrying `header`. A port
// written in the URL is where its server listens; otherwise 80.
std::shared_ptr<QVConnectSession> latency_probe_session(const std::string& url,
                                                        std::shared_ptr<QVHTTPHeader> header);

// Opens one probe of `member` for `session` with `delegate` as its owner;
// null when the member makes no socket. The socket is named after the
// member, so a member that is itself a group is credited with its own
// answers, whatever it chose.
std::shared_ptr<QVAdapterSocket> latency_probe_open(const std::shared_ptr<QVAdapterFactory>& member,
                                                    std::shared_ptr<QVConnectSession> session,
                                                    std::weak_ptr<QVSocketDelegate> delegate);

// Subscribes `tick` to the engine heartbeat: it gets each beat's engine
// time. The caller removes the observer with the token.
qv::NotificationCenter::Token latency_probe_observe_heartbeat(std::function<void(double)> tick);
