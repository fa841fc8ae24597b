#pragma once
// The built-in REJECT family: connections of these policies are refused and
// never dialled. One factory per canonical family name, kept for the whole
// process; an unknown policy name resolves to "REJECT" in the registry, so
// every lookup that finds nothing fails closed. Modes:
//   0 REJECT          closed after a short delay; escalates
//   1 REJECT-DROP     held open without an answer
//   2 REJECT-NO-DROP  closed after a short delay; never escalates
//   3 REJECT-TINYGIF, REJECT-IMG  an HTTP request gets a 1x1 GIF; escalates
//   4 REJECT-DICT     an HTTP request gets "{}"
//   5 REJECT-ARRAY    an HTTP request gets "[]"
//   6 REJECT-200      an HTTP request gets an empty 200
//   7 REJECT-VIDEO    an HTTP request gets a one-second MP4 video
//
// The factory also keeps the per-host escalation: a host rejected more than
// 50 times within 30 s is dropped silently (REJECT-DROP) for the next 30 s.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVAdapterFactory.h"

class QVRejectAdapterFactory : public QVAdapterFactory {
public:
    int64_t rejectMode = 0;

    // The factory of a REJECT-family name (letter case and surrounding white
    // space ignored), or nullptr for any other name.
    static std::shared_ptr<QVRejectAdapterFactory> rejectFactoryForPolicyName(
        std::string_view name);
    // The factory of "REJECT".
    static std::shared_ptr<QVRejectAdapterFactory> sharedInstance();
    static bool isRejectPolicyName(std::string_view name);
    // The canonical (upper-case) family name, or nothing.
    static std::optional<std::string> canonicalRejectPolicyName(std::string_view name);

    // The whole HTTP response of modes 3 to 7; nothing for other modes.
    static std::optional<std::vector<uint8_t>> syntheticHTTPResponseForMode(int64_t mode);
    // Counts one rejection of `host` (case-insensitive); true when this
    // connection is to be dropped instead of answered.
    static bool recordRejectionAndCheckEscalationForHost(std::string_view host);
    // The same at engine time `now` (seconds).
    static bool recordRejectionAndCheckEscalationForHost(std::string_view host, double now);
    // Forgets every escalation (tests and engine resets).
    static void resetEscalations();

    // A REJECT socket of the factory's mode, named after the factory.
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    bool isRejectPolicy() const override { return true; }
    bool udpAvailable() override { return false; }
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override { return nullptr; }

    static int64_t logSectionOfClass() { return QVLogSectionReject; }
    int64_t logSection() const override { return logSectionOfClass(); }
};
