#include "QVTLSChecker.h"

namespace {

constexpr int64_t kHeader = 5;
// Record header, handshake header, then the 2-byte version.
constexpr int64_t kClientHelloVersionEnd = 11;

enum : uint8_t {
    kChangeCipherSpec = 20,
    kAlert = 21,
    kHandshake = 22,
    kApplicationData = 23,
};

uint16_t readUInt16(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }

// The state a record's content type leads to; others leave it.
int64_t stateForType(uint8_t type, int64_t current) {
    switch (type) {
        case kChangeCipherSpec:
            return 2;
        case kAlert:
            return -1;
        case kHandshake:
            return 1;
        case kApplicationData:
            return 3;
        default:
            return current;
    }
}

}  // namespace

int64_t QVTLSChecker::appendClientData(std::span<const uint8_t> data, int64_t jump) {
    if (hankShakeTestResult_ == -1) return kDisabled;
    return _appendData(data, jump, true);
}

int64_t QVTLSChecker::appendServerData(std::span<const uint8_t> data, int64_t jump) {
    if (hankShakeTestResult_ == -1) return kDisabled;
    return _appendData(data, jump, false);
}

bool QVTLSChecker::checkPacketValidAndComplete(std::span<const uint8_t> data) {
    if (data.size() < size_t(kHeader)) return false;
    const uint16_t version = readUInt16(&data[1]);
    return data[0] >= 20 && data[0] <= 24 && version >= 0x0300 && version <= 0x0304 &&
           size_t(readUInt16(&data[3])) + kHeader == data.size();
}

void QVTLSChecker::feedPendingHellos(std::span<const uint8_t> data) {
    if (clientHelloRest_ > 0) {
        clientHelloData_.insert(clientHelloData_.end(), data.begin(), data.end());
        if (int64_t(data.size()) < clientHelloRest_) {
            clientHelloRest_ -= int64_t(data.size());
        } else {
            _processClientHelloData(clientHelloData_, 0);
            clientHelloData_ = {};
            clientHelloRest_ = 0;
        }
    }
    if (serverHelloRest_ > 0) {
        serverHelloData_.insert(serverHelloData_.end(), data.begin(), data.end());
        if (int64_t(data.size()) < serverHelloRest_) {
            serverHelloRest_ -= int64_t(data.size());
        } else {
            _processServerHelloData(serverHelloData_, 0);
            serverHelloData_ = {};
            serverHelloRest_ = 0;
        }
    }
}

int64_t QVTLSChecker::_appendData(std::span<const uint8_t> chunk, int64_t jump, bool fromClient) {
    if (chunk.empty()) return kNoTransition;
    feedPendingHellos(chunk);
    int64_t& rest = fromClient ? clientRest_ : serverRest_;
    std::vector<uint8_t>& slot = fromClient ? clientLastData_ : serverLastData_;
    int64_t& state = fromClient ? clientState_ : serverState_;

    // Header bytes left from the last chunk start the walk: it runs over
    // them and this chunk together, offsets shifted back by their length.
    std::vector<uint8_t> joined;
    std::span<const uint8_t> data = chunk;
    int64_t base = 0;
    if (!slot.empty()) {
        joined = std::exchange(slot, {});
        base = int64_t(joined.size());
        joined.insert(joined.end(), chunk.begin(), chunk.end());
        data = joined;
    }
    const int64_t n = int64_t(data.size());
    int64_t result = kNoTransition;
    int64_t f = base ? 0 : jump + rest;
    if (f >= n) {
        rest = f - n;
    } else {
        for (;;) {
            if (f + kHeader > n) {
                slot.assign(data.begin() + f, data.end());
                rest = 0;
                break;
            }
            const uint8_t type = data[size_t(f)];
            const int64_t previous = state;
            state = stateForType(type, state);
            const int64_t length = readUInt16(&data[size_t(f + 3)]);
            if (state == 3 && previous != 3 && result == kNoTransition) result = f - base;
            if (fromClient && version_ == 0) {
                if (n >= f + kClientHelloVersionEnd) {
                    _processClientHelloData(data, size_t(f));
                } else {
                    clientHelloData_.assign(data.begin() + f, data.end());
                    clientHelloRest_ = f + kClientHelloVersionEnd - n;
                }
            } else if (!fromClient && version_ == 4 && type == kHandshake) {
                if (n >= f + kHeader + length) {
                    _processServerHelloData(data, size_t(f));
                } else {
                    serverHelloData_.assign(data.begin() + f, data.end());
                    serverHelloRest_ = f + kHeader + length - n;
                }
            }
            if (fromClient && hankShakeTestResult_ == 0) {
                if (type == kHandshake && version_ != 0) {
                    hankShakeTestResult_ = 1;
                } else {
                    hankShakeTestResult_ = -1;
                    QVLOG_SOURCE(*this, QVLogLevelVerbose,
                                 "Tunnelled stream does not open with a TLS handshake; XTLS "
                                 "stays wrapped");
                    return kDisabled;
                }
            }
            if (type == kApplicationData && f - base == 0) {
                if (fromClient) {
                    if (clientXTLSState_ == -99)
                        clientXTLSState_ = 3;
                    else if (clientXTLSState_ == 0)
                        clientXTLSState_ = length + kHeader == int64_t(chunk.size()) ? -99 : -100;
                } else if (serverXTLSState_ == 0) {
                    serverXTLSState_ = 3;
                }
            }
            rest = 0;
            f += kHeader + length;
            if (f >= n) {
                rest = f - n;
                break;
            }
        }
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "State: %llu, [C]%lld, [S]%lld, %lld",
                 (unsigned long long)version_, (long long)clientState_, (long long)serverState_,
                 (long long)result);
    return result;
}

void QVTLSChecker::_processClientHelloData(std::span<const uint8_t> data, size_t offset) {
    if (data.size() < offset + kClientHelloVersionEnd) return;
    const uint16_t version = readUInt16(&data[offset + 9]);
    if (version >= 0x0300 && version <= 0x0304) version_ = version - 0x02FF;
}

void QVTLSChecker::_processServerHelloData(std::span<const uint8_t> data, size_t offset) {
    // Record header 5, handshake header 4, version 2, random 32.
    const size_t n = data.size();
    const size_t sessionIDAt = offset + 43;
    if (n <= sessionIDAt) return;
    const size_t sessionID = data[sessionIDAt];
    // Then the session id, cipher suite (2) and compression method (1).
    const size_t extensionsLengthAt = offset + 47 + sessionID;
    if (n < extensionsLengthAt + 2) return;
    const size_t start = extensionsLengthAt + 2;
    const size_t end = start + std::min<size_t>(readUInt16(&data[extensionsLengthAt]), n - start);
    for (size_t p = start; p + 4 <= end;) {
        const uint16_t type = readUInt16(&data[p]);
        const size_t length = readUInt16(&data[p + 2]);
        if (p + 4 + length > end) return;
        if (type == 43) {  // supported_versions
            if (length == 2 && data[p + 4] == 0x03 && data[p + 5] == 0x04) version_ = 5;
            return;
        }
        p += 4 + length;
    }
}
