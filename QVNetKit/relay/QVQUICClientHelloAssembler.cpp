#include "QVQUICClientHelloAssembler.h"

std::optional<std::string> QVQUICClientHelloAssembler::serverNameByAddingInitial(
    std::span<const uint8_t> datagram) {
    auto initial = qv::quic::unprotectInitial(datagram);
    if (!initial) {
        if (serverName_.empty()) return std::nullopt;
        return serverName_;
    }
    awaitingMoreInitials_ = false;
    // A packet number 0 while the first hello is still gathered is a
    // retransmission, not a new connection.
    const bool otherSource =
        sourceConnectionID_ && *sourceConnectionID_ != initial->sourceConnectionID;
    const bool restarted = initial->packetNumber == 0 && (!serverName_.empty() || abandoned_);
    if (otherSource || restarted) {
        ++connectionGeneration_;
        serverName_.clear();
        abandoned_ = false;
        initials_ = 0;
        crypto_.clear();
    }
    sourceConnectionID_ = std::move(initial->sourceConnectionID);
    if (!serverName_.empty()) return serverName_;
    if (abandoned_) return std::nullopt;

    ++initials_;
    qv::quic::walkFrames(initial->payload, crypto_);
    const auto hello = qv::quic::extractServerName(crypto_);
    if (hello.serverName) {
        serverName_ = *hello.serverName;
        crypto_.clear();
        return serverName_;
    }
    if (hello.needMore && initials_ < kMaxInitials) {
        awaitingMoreInitials_ = true;
        return std::nullopt;
    }
    abandoned_ = true;
    crypto_.clear();
    return std::nullopt;
}

void QVQUICClientHelloAssembler::abandon() {
    abandoned_ = true;
    awaitingMoreInitials_ = false;
    crypto_.clear();
}
