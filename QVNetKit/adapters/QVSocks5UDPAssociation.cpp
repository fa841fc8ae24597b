#include "QVSocks5UDPAssociation.h"

#include "QVNetworkUtils.h"
#include "QVSocks5ClientMessages.h"
#include "QVSocks5UDPAdapter.h"

namespace {

// A wildcard relay is the server itself; a loopback server's relay is
// reached on the server's own address.
std::string relayHostFor(const std::string& server, const std::string& announced) {
    if (announced.empty() || announced == "0.0.0.0" || announced == "::" ||
        (QVSocks5UDPAdapter::_isLoopbackHost(server) &&
         !QVSocks5UDPAdapter::_isLoopbackHost(announced)))
        return server;
    return announced;
}

std::string announcedHost(uint8_t addressType, std::span<const uint8_t> address) {
    switch (addressType) {
        case 0x04:
            return QVNetworkUtils::formatIPv6Data(address).value_or(std::string());
        case 0x01:
            return QVNetworkUtils::formatIPv4Data(address).value_or(std::string());
        default:
            return std::string(address.begin(), address.end());
    }
}

}  // namespace

QVSocks5UDPAssociation::QVSocks5UDPAssociation(std::string server, QVProxyLegSettings leg)
    : server_(std::move(server)), leg_(std::move(leg)) {}

std::vector<uint8_t> QVSocks5UDPAssociation::helloData(const QVProxyLegSettings& leg) {
    return QVSocks5Greeting(!leg.username.empty());
}

QVSocks5UDPAssociation::Next QVSocks5UDPAssociation::start() {
    step_ = Step::Hello;
    return write(helloData(leg_), kTagHello);
}

QVSocks5UDPAssociation::Next QVSocks5UDPAssociation::didWriteTag(int64_t tag) {
    if (step_ == Step::Failed || step_ == Step::Granted) return {};
    switch (tag) {
        case kTagHello:
            return read(Step::Method, 2);
        case kTagAuth:
            return read(Step::Auth, 2);
        case kTagAssociate:
            return read(Step::ReplyHead, 4);
        default:
            return {};
    }
}

QVSocks5UDPAssociation::Next QVSocks5UDPAssociation::didRead(std::span<const uint8_t> data) {
    switch (step_) {
        case Step::Method:
            // A server that is no SOCKS5 server gets no second chance.
            if (data.size() < 2 || data[0] != 0x05) return fail("not a SOCKS5 server");
            if (data[1] == 0x00)
                return write({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, kTagAssociate);
            // RFC 1929 needs both credentials, each at most 255 octets.
            if (data[1] != 0x02 || leg_.username.empty() || leg_.password.empty() ||
                leg_.username.size() > 255 || leg_.password.size() > 255)
                return fail("SOCKS5 server wants a method the policy cannot offer");
            step_ = Step::Auth;
            return write(leg_.socks5AuthRequest(), kTagAuth);
        case Step::Auth:
            if (data.size() < 2 || data[1] != 0x00) return fail("SOCKS5 authentication refused");
            return write({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, kTagAssociate);
        case Step::ReplyHead:
            // A refused association (any reply code but success) is a failed
            // handshake, not a relay at port 0.
            if (data.size() < 4 || data[0] != 0x05 || data[1] != 0x00)
                return fail("SOCKS5 UDP association refused");
            addressType_ = data[3];
            switch (data[3]) {
                case 0x01:
                    return read(Step::Bound, 6);
                case 0x04:
                    return read(Step::Bound, 18);
                case 0x03:
                    return read(Step::DomainLength, 1);
                default:
                    return fail("SOCKS5 UDP association with an unknown address type");
            }
        case Step::DomainLength:
            if (data.empty()) return fail("SOCKS5 UDP association reply cut short");
            return read(Step::Bound, int64_t(data[0]) + 2);
        case Step::Bound: {
            if (data.size() < 2) return fail("SOCKS5 UDP association reply cut short");
            const size_t addressLength = data.size() - 2;
            Next next;
            next.kind = Next::Grant;
            next.relayPort = (int64_t(data[addressLength]) << 8) | data[addressLength + 1];
            next.relayHost =
                relayHostFor(server_, announcedHost(addressType_, data.first(addressLength)));
            step_ = Step::Granted;
            return next;
        }
        default:
            return {};
    }
}

QVSocks5UDPAssociation::Next QVSocks5UDPAssociation::fail(const char* reason) {
    step_ = Step::Failed;
    Next next;
    next.kind = Next::Fail;
    next.failure = reason;
    return next;
}

QVSocks5UDPAssociation::Next QVSocks5UDPAssociation::write(std::vector<uint8_t> bytes,
                                                           int64_t tag) {
    Next next;
    next.kind = Next::Write;
    next.bytes = std::move(bytes);
    next.tag = tag;
    return next;
}

QVSocks5UDPAssociation::Next QVSocks5UDPAssociation::read(Step step, int64_t length) {
    step_ = step;
    Next next;
    next.kind = Next::Read;
    next.length = length;
    return next;
}
