#include "QVPlatformGate.h"

#include <limits>

namespace {
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kKiB = 1024;
}  // namespace

bool QVPlatformGate::isConstrainedPlatform() { return false; }

bool QVPlatformGate::isTV() { return false; }

uint64_t QVPlatformGate::maximumStoredMITMCertificates() {
    return maximumStoredMITMCertificatesConstrained(isConstrainedPlatform());
}

uint64_t QVPlatformGate::maximumStoredMITMCertificatesConstrained(bool constrained) {
    return constrained ? 128 : 512;
}

uint64_t QVPlatformGate::maximumCapturePendingWriteBytes() {
    return maximumCapturePendingWriteBytesConstrained(isConstrainedPlatform());
}

uint64_t QVPlatformGate::maximumCapturePendingWriteBytesConstrained(bool constrained) {
    return constrained ? 2 * kMiB : 8 * kMiB;
}

uint64_t QVPlatformGate::consoleResidentRequestBytes() {
    return consoleResidentRequestBytesConstrained(isConstrainedPlatform());
}

uint64_t QVPlatformGate::consoleResidentRequestBytesConstrained(bool constrained) {
    return constrained ? 1 * kMiB : 4 * kMiB;
}

uint64_t QVPlatformGate::maximumScriptSourceBytes() {
    return maximumScriptSourceBytesConstrained(isConstrainedPlatform());
}

uint64_t QVPlatformGate::maximumScriptSourceBytesConstrained(bool constrained) {
    return constrained ? 512 * kKiB : 1 * kMiB;
}

uint64_t QVPlatformGate::maximumOutstandingScriptSourceLoads() {
    return maximumOutstandingScriptSourceLoadsConstrained(isConstrainedPlatform());
}

uint64_t QVPlatformGate::maximumOutstandingScriptSourceLoadsConstrained(bool constrained) {
    return constrained ? 8 : 32;
}

uint64_t QVPlatformGate::maximumTailscalePeers() {
    return maximumTailscalePeersConstrained(isConstrainedPlatform());
}

uint64_t QVPlatformGate::maximumTailscalePeersConstrained(bool constrained) {
    return constrained ? 256 : std::numeric_limits<uint64_t>::max();
}

int64_t QVPlatformGate::DNSRecordCacheSizeForRequested(int64_t requested) {
    return DNSRecordCacheSizeForRequested(requested, isConstrainedPlatform());
}

int64_t QVPlatformGate::DNSRecordCacheSizeForRequested(int64_t requested, bool constrained) {
    if (requested > 0) return requested;
    return constrained ? 200 : 0;
}

bool QVPlatformGate::fakeIPAvailable() { return fakeIPAvailableOnTV(isTV()); }

bool QVPlatformGate::fakeIPAvailableOnTV(bool) { return true; }
