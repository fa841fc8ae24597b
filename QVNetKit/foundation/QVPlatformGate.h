#pragma once
// The one table of resource caps. Components ask here instead of writing
// limits into their own code. Every cap has a plain form, which asks
// isConstrainedPlatform(), and a flagged form taking that answer; this system
// is never constrained, so the plain forms give the normal values.

#include <cstdint>

class QVPlatformGate {
public:
    static bool isConstrainedPlatform();
    static bool isTV();

    static uint64_t maximumStoredMITMCertificates();
    static uint64_t maximumStoredMITMCertificatesConstrained(bool constrained);

    static uint64_t maximumCapturePendingWriteBytes();
    static uint64_t maximumCapturePendingWriteBytesConstrained(bool constrained);

    static uint64_t consoleResidentRequestBytes();
    static uint64_t consoleResidentRequestBytesConstrained(bool constrained);

    static uint64_t maximumScriptSourceBytes();
    static uint64_t maximumScriptSourceBytesConstrained(bool constrained);

    static uint64_t maximumOutstandingScriptSourceLoads();
    static uint64_t maximumOutstandingScriptSourceLoadsConstrained(bool constrained);

    // Unbounded (the largest 64-bit value) unless constrained.
    static uint64_t maximumTailscalePeers();
    static uint64_t maximumTailscalePeersConstrained(bool constrained);

    // A positive request is kept; otherwise 0 records, or 200 when constrained.
    static int64_t DNSRecordCacheSizeForRequested(int64_t requested);
    static int64_t DNSRecordCacheSizeForRequested(int64_t requested, bool constrained);

    // Fake-address DNS is never switched off by this table.
    static bool fakeIPAvailable();
    static bool fakeIPAvailableOnTV(bool isTV);
};
