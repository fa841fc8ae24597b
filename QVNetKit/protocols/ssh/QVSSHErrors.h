#pragma once
// Error domains and codes of the SSH policy.

#include <cstdint>

// Failures of the session itself: connecting, host-key trust, transport.
inline constexpr const char* QVSSHCoreErrorDomain = "QVSSH.Core";
// Failures the SSH library reports (its own negative error numbers) and the
// key errors.
inline constexpr const char* QVSSHLibsshErrorDomain = "QVSSH.libssh";

enum : int64_t {
    QVSSHErrorReverseForwardingUnsupported = 1,
    QVSSHErrorReadSourceFailed = 2,
    QVSSHErrorTimeout = 1005,
    QVSSHErrorHostKeyVerificationFailed = 1006,
    QVSSHErrorPrivateKeyInvalid = 1008,
    QVSSHErrorSessionCreationFailed = 1009,
    QVSSHErrorConnectionFailed = 1010,
};
