#pragma once
// The client's side of one SOCKS5 UDP ASSOCIATE handshake (RFC 1928, with the
// username/password of RFC 1929) as steps, without the socket: the owner of
// a control connection hands over each write it completed and each read it
// got, and is told what to write or read next, that the handshake failed, or
// which relay the server granted. The adapter's own association and each
// flow's association of its own speak through it, so both read the server
// the same way.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "QVProxyLegSettings.h"

class QVSocks5UDPAssociation {
public:
    enum class Step {
        Hello,         // the greeting is being written
        Method,        // waiting for the method the server chose
        Auth,          // waiting for the verdict on the credentials
        ReplyHead,     // waiting for the ASSOCIATE reply's first four octets
        DomainLength,  // the relay is a name: waiting for its length
        Bound,         // waiting for the relay's address and port
        Granted,
        Failed,
    };
    // Write tags on the control connection.
    enum : int64_t { kTagHello = 101, kTagAssociate = 102, kTagAuth = 103 };

    struct Next {
        enum Kind { Nothing, Write, Read, Fail, Grant };
        Kind kind = Nothing;
        std::vector<uint8_t> bytes;  // Write
        int64_t tag = 0;             // Write
        int64_t length = 0;          // Read
        const char* failure = "";    // Fail
        std::string relayHost;       // Grant
        int64_t relayPort = 0;       // Grant
    };

    // `server` is the SOCKS5 server as dialled: a wildcard or unreachable
    // relay address is replaced by it.
    QVSocks5UDPAssociation() = default;
    QVSocks5UDPAssociation(std::string server, QVProxyLegSettings leg);

    // 05 01 00, or 05 02 00 02 when a user name is set.
    static std::vector<uint8_t> helloData(const QVProxyLegSettings& leg);

    // The greeting to write once the control connection is up.
    Next start();
    Next didWriteTag(int64_t tag);
    Next didRead(std::span<const uint8_t> data);

    Step step() const { return step_; }

private:
    Next fail(const char* reason);
    Next write(std::vector<uint8_t> bytes, int64_t tag);
    Next read(Step step, int64_t length);

    std::string server_;
    QVProxyLegSettings leg_;
    Step step_ = Step::Hello;
    uint8_t addressType_ = 0;
};
