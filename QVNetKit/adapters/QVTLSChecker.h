#pragma once
// Follows the TLS records of a connection tunnelled inside an XTLS socket,
// in both directions, without decrypting or changing anything: it walks the
// record headers of each chunk (a write on the client side, a read on the
// server side), learns the protocol version from the ClientHello and the
// ServerHello (supported_versions), and tells the XTLS socket when each
// side has begun sending application data, the moment from which the XTLS
// socket stops wrapping that direction in its own TLS.
//
//   clientXTLSState  0; -99 once the first chunk that begins with an
//                    application-data record is exactly that record (-100:
//                    it is not, never direct); 3 at the next chunk that
//                    begins with an application-data record
//   serverXTLSState  0; 3 once a server chunk begins with application data
//
// A client stream whose first record is not a handshake record with a known
// version fails the handshake test and disables the checker for good (every
// append answers -100). Lengths only move the walk; nothing is read outside
// a chunk. A record header split across two chunks of one direction is
// completed from the next chunk as if it had arrived whole.
//
// No lock: the owner calls each side from one queue at a time and keeps
// the two sides from running at once (they share the version and the
// pending hellos).

#include <cstdint>
#include <span>
#include <vector>

#include "QVLogManager.h"

class QVTLSChecker : public QVLogProtocol {
public:
    // Results of an append.
    static constexpr int64_t kNoTransition = -99;
    static constexpr int64_t kDisabled = -100;

    // The offset in the chunk of the first record that turned the
    // direction's state into application data, -99 when none did, -100 once
    // the handshake test has failed.
    int64_t appendClientData(std::span<const uint8_t> data, int64_t jump = 0);
    int64_t appendServerData(std::span<const uint8_t> data, int64_t jump = 0);

    int64_t clientRestDataLength() const { return clientRest_; }
    int64_t serverRestDataLength() const { return serverRest_; }

    // Exactly one complete record: type 20 to 24, version 0x0300 to 0x0304,
    // length + 5 equal to the data's length.
    static bool checkPacketValidAndComplete(std::span<const uint8_t> data);

    int64_t hankShakeTestResult() const { return hankShakeTestResult_; }
    void setHankShakeTestResult(int64_t value) { hankShakeTestResult_ = value; }
    // 0 unknown, 1 SSL 3.0, 2 TLS 1.0, 3 TLS 1.1, 4 TLS 1.2, 5 TLS 1.3.
    uint64_t version() const { return version_; }
    void setVersion(uint64_t value) { version_ = value; }
    // Kind of the last record header: 1 handshake, 2 change_cipher_spec,
    // 3 application data, -1 alert, 0 none yet.
    int64_t clientState() const { return clientState_; }
    void setClientState(int64_t value) { clientState_ = value; }
    int64_t serverState() const { return serverState_; }
    void setServerState(int64_t value) { serverState_ = value; }
    int64_t clientXTLSState() const { return clientXTLSState_; }
    void setClientXTLSState(int64_t value) { clientXTLSState_ = value; }
    int64_t serverXTLSState() const { return serverXTLSState_; }
    void setServerXTLSState(int64_t value) { serverXTLSState_ = value; }

    int64_t logSection() const override { return QVLogSectionTLSChecker; }

private:
    int64_t _appendData(std::span<const uint8_t> data, int64_t jump, bool fromClient);
    // Feeds a chunk to the pending ClientHello prefix and ServerHello record.
    void feedPendingHellos(std::span<const uint8_t> data);
    void _processClientHelloData(std::span<const uint8_t> data, size_t offset);
    void _processServerHelloData(std::span<const uint8_t> data, size_t offset);

    int64_t clientRest_ = 0;
    int64_t serverRest_ = 0;
    int64_t clientHelloRest_ = 0;
    int64_t serverHelloRest_ = 0;
    // Header bytes of a record whose 5-byte header is split across chunks.
    std::vector<uint8_t> clientLastData_;
    std::vector<uint8_t> serverLastData_;
    std::vector<uint8_t> clientHelloData_;
    std::vector<uint8_t> serverHelloData_;
    int64_t hankShakeTestResult_ = 0;
    uint64_t version_ = 0;
    int64_t clientState_ = 0;
    int64_t serverState_ = 0;
    int64_t clientXTLSState_ = 0;
    int64_t serverXTLSState_ = 0;
};
