// Routing messages decoded straight from arbitrary bytes, and arbitrary
// bytes read as an rtnetlink route message first, must format without
// faults.
#include "QVRouteRecord.h"
#include "qv_route_netlink.h"

namespace {

void exercise(const std::shared_ptr<QVRouteRecord>& r) {
    if (!r) return;
    (void)r->destination();
    (void)r->gateway();
    (void)r->flags();
    (void)r->netif();
    (void)r->expire();
    (void)r->description();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    exercise(QVRouteRecord::createWithRtm(in));
    if (auto msg = qv_route_netlink_convert(in)) exercise(QVRouteRecord::createWithRtm(*msg));
    return 0;
}
