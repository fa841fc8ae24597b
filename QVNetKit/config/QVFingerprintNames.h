#pragma once
// Classification of client-fingerprint names written in a profile. This is
// the one place that knows the name table: the TLS client that shapes
// handshakes after these presets resolves names through it too.

#include <cstdint>
#include <string_view>

// Browser families a fingerprint name selects.
enum : uint64_t {
    QVuTLSFingerprintPresetChrome = 0,
    QVuTLSFingerprintPresetFirefox = 1,
    QVuTLSFingerprintPresetSafari = 2,
    QVuTLSFingerprintPresetIOS = 3,
};

// What a fingerprint name means.
enum : uint64_t {
    QVuTLSFingerprintChoiceEmpty = 0,    // no fingerprint
    QVuTLSFingerprintChoiceNone = 1,     // "none" or "unsafe": the platform TLS
    QVuTLSFingerprintChoicePreset = 2,   // a known preset
    QVuTLSFingerprintChoiceUnknown = 3,  // a name nobody can honour
};

// Trims white space and line breaks and lower-cases the name, then classifies
// it. `preset`, when given, is set to 0 first and to the preset for choice 2.
uint64_t qv_fingerprint_choice_for_name(std::string_view name, uint64_t* preset = nullptr);
