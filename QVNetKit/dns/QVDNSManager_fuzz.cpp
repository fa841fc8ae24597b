// What the resolver takes in from outside, of any content: datagrams of
// local DNS server clients (first byte even), answered from the hosts lines
// and the cache or by a failure reply (no upstream is configured and the
// system resolver answers nothing, so nothing leaves the process), and
// datagrams from upstream servers over UDP (first byte odd), matched
// against nothing pending. Nothing crashes and nothing stays pending.
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "DNSRefuseSystemResolver.h"
#include "QVDNSManager.h"
#include "QVDNSUDPServer.h"
#include "QVHost.h"
#include "QVLogManager.h"
#include "QVSystemNetwork.h"

namespace {

QVDNSManager& resolver() {
    static QVDNSManager* m = [] {
        auto& r = QVDNSManager::sharedInstance();
        // Never the machine's own resolver, nor any upstream.
        dnstest::refuseSystemResolver();
        QVSystemNetwork::overrideAddressFamiliesForTesting(true, false);
        r.cleanAll();
        r.setFakeIPForDNSRequest(false);
        r.setIPv6Enabled(false);
        r.setAllowDNSSVCB(false);
        r.addHosts(
            qv_dns_hosts_from_text("127.0.0.77 test.veyra.example\n::77 test.veyra.example\n"
                                   "192.0.2.1 router.lan\n"));
        return &r;
    }();
    return *m;
}

std::vector<uint8_t> loopbackAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(40053);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> bytes(sizeof address);
    std::memcpy(bytes.data(), &address, sizeof address);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    (void)resolver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    auto& m = resolver();
    std::vector<uint8_t> packet(data + 1, data + size);
    if (data[0] & 1) {
        m.service(m.udpServer().get(), std::move(packet), "127.0.0.1", 53);
    } else {
        static const std::vector<uint8_t> from = loopbackAddress();
        m.receiveLocalServerDatagram(std::move(packet), from);
    }
    // Whatever a question started ends at once: there is nowhere to ask.
    for (int i = 0;; ++i) {
        const auto c = m.pendingCounts();
        if (c.localRequests == 0 && c.redirects == 0 && c.upstreamAttempts == 0) break;
        if (i == 5000) std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}
