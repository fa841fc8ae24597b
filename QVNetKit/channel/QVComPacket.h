#pragma once
// One message of the remote control channel, in both directions: a small
// JSON object with single-letter keys, carried as Base64 text ended by the
// two bytes 0xDB 0xBC. The same field checks and size limits apply when a
// frame is read and when a packet is written, so neither side can produce
// a frame the other refuses. A plain value: one thread at a time.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVLogManager.h"

class QVComPacket : public QVLogProtocol {
public:
    using Bytes = std::vector<uint8_t>;

    // A frame, terminator included, is at most this long; readers use it as
    // their maximum read length.
    static constexpr uint64_t kMaxFrameLength = 4194304;
    // ((kMaxFrameLength - 2) / 4) * 3: the largest JSON whose Base64 text
    // still fits a frame beside the terminator.
    static constexpr uint64_t kMaxJSONLength = 3145725;
    static constexpr uint64_t kMaxBase64Length = 4194302;
    static constexpr uint8_t kTerminator[2] = {0xDB, 0xBC};

    enum : int64_t {
        kCodeSuccess = 1,
        kCodePasswordRequest = 2,
        kCodePing = 777,
        kCodePong = 888,
        kCodeVersionMismatch = -2,
        kCodePasswordMismatch = -3,
        kCodeUnknownCommand = -4,
        kCodeInvalidArgument = -5,
    };

    // {"v": 1.0, "c": 1}; oriDataLength 0.
    QVComPacket();
    // {"v": 1.0, "c": 1, "i": id}; oriDataLength -1.
    explicit QVComPacket(int64_t id);
    // The packet of one frame, or none (with a warning) when it is refused.
    static std::optional<QVComPacket> initWithData(std::span<const uint8_t> frame);
    // The frame of this packet, or none (with a warning) when it does not
    // encode within the limits.
    std::optional<Bytes> toData() const;

    float version() const;
    int64_t code() const;
    int64_t id_() const;
    uint64_t cmd() const;
    std::optional<std::string> message() const;
    std::optional<nlohmann::json> data() const;
    std::optional<Bytes> TUNData() const;

    void setVersion(float version);
    void setCode(int64_t code);
    void setId_(int64_t id);
    void setCmd(uint64_t cmd);
    void setMessage(const std::optional<std::string>& message);
    void setData(const std::optional<nlohmann::json>& data);
    void setTUNData(std::span<const uint8_t> data);

    const nlohmann::json& dic() const { return dic_; }
    nlohmann::json& dic() { return dic_; }
    int64_t oriDataLength() const { return oriDataLength_; }

    static int64_t classLogSection() { return QVLogSectionCOM; }
    int64_t logSection() const override { return QVLogSectionCOM; }

private:
    nlohmann::json dic_ = nlohmann::json::object();
    int64_t oriDataLength_ = 0;
};
