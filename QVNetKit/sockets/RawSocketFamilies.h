#pragma once
// Test-only: the raw socket families, so one behaviour table runs once per
// family. Each row holds how to make a socket of the family and what that
// family does differently by design.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "GCDStreamSocket.h"
#include "QVGCDTCPSocket.h"
#include "QVNWTCPSocket.h"

namespace sockettest {

struct TCPFamily {
    const char* name;
    std::function<std::shared_ptr<QVTCPSocketProtocol>()> make;
    // A delimiter read past its limit ends the connection with the
    // read-limit error (dispatch-based) or closes it without one.
    bool delimiterLimitIsAnError;
    // The peer's close is reported with this error code ("Socket closed by
    // remote peer"), or without an error.
    std::optional<int64_t> peerCloseCode;
    // An exact-length read cut short by the peer's close still gets the
    // bytes that came, as a shorter block, before the close.
    bool deliversShortBlockAtEnd;
};

inline const TCPFamily kTCPFamilies[] = {
    {"Dispatch", [] { return QVGCDTCPSocket::create(); }, true, GCDStreamSocketClosedError, false},
    {"NetworkFramework", [] { return QVNWTCPSocket::create(); }, false, std::nullopt, true},
};

inline void PrintTo(const TCPFamily& family, std::ostream* os) { *os << family.name; }

inline std::string tcpFamilyName(const ::testing::TestParamInfo<TCPFamily>& info) {
    return info.param.name;
}

}  // namespace sockettest
