#pragma once
// Test-only: TLS records shaped as a tunnelled connection would send them
// (ClientHello, ServerHello with or without supported_versions, any record
// of a content type), for the tests of the TLS record checker and XTLS.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tlsbytes {

using Bytes = std::vector<uint8_t>;

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One record: type, version, 16-bit length, body.
inline Bytes record(uint8_t type, const Bytes& body, uint16_t version = 0x0303) {
    Bytes out{type, uint8_t(version >> 8), uint8_t(version), uint8_t(body.size() >> 8),
              uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A handshake message: type, 24-bit length, body.
inline Bytes handshake(uint8_t type, const Bytes& body) {
    Bytes out{type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A ClientHello offering TLS 1.2 in its legacy version field, as every
// modern client sends it (record version 0x0301).
inline Bytes clientHello(size_t bodyLength = 200) {
    Bytes body{0x03, 0x03};
    body.resize(bodyLength, 0x42);
    return record(22, handshake(1, body), 0x0301);
}

// A ServerHello with a session id of `sessionID` bytes, one cipher suite,
// no compression and, when asked, the supported_versions extension
// selecting TLS 1.3 after another extension.
inline Bytes serverHello(bool tls13, size_t sessionID = 0) {
    Bytes body{0x03, 0x03};
    body.resize(2 + 32, 0x5A);  // random
    body.push_back(uint8_t(sessionID));
    body.resize(body.size() + sessionID, 0x11);
    body.insert(body.end(), {0x13, 0x01, 0x00});           // suite, compression
    Bytes extensions{0x00, 0x33, 0x00, 0x04, 1, 2, 3, 4};  // key_share (stand-in)
    if (tls13) extensions.insert(extensions.end(), {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
    body.push_back(uint8_t(extensions.size() >> 8));
    body.push_back(uint8_t(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
    return record(22, handshake(2, body));
}

}  // namespace tlsbytes
