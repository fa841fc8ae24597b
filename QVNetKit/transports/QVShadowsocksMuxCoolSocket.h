#pragma once
// One Mux.Cool session inside a stream (the WebSocket of a Shadowsocks
// policy): every write travels as Keep frames of one session, the first
// after a New frame that names a TCP stream; frames read are unframed on
// arrival and their data handed up. An End frame from the server ends the
// session; an orderly close sends one. Frames the server sends that break
// the framing (metadata length outside 4..512, status outside 1..4) close
// the stream below without delivering anything.
//
// Frame: metadata length (u16 BE), session id (u16), status (1 New, 2 Keep,
// 3 End, 4 KeepAlive), option (bit 0: data follows), extra metadata, then
// with option bit 0 the data length (u16 BE) and the data.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "QVLayeredSocket.h"

class QVShadowsocksMuxCoolSocket : public QVLayeredSocket,
                                   public std::enable_shared_from_this<QVShadowsocksMuxCoolSocket> {
public:
    enum : uint8_t { StatusNew = 1, StatusKeep = 2, StatusEnd = 3, StatusKeepAlive = 4 };
    static constexpr size_t kMaximumDataPart = 65535;

    // Becomes the delegate of `socket`.
    static std::shared_ptr<QVShadowsocksMuxCoolSocket> initWithSocket(
        std::shared_ptr<QVTCPSocketProtocol> socket);

    // The 6-byte header (metadata length 4 + extra, session 0) and the extra
    // metadata, appended to `out`.
    static void appendHeaderForSession(std::vector<uint8_t>& out, uint8_t status, uint8_t option,
                                       std::span<const uint8_t> extra);
    // The frames of one write: New first when it has not gone out yet, then
    // one Keep frame per 65535 data bytes.
    std::vector<uint8_t> _framesForData(std::span<const uint8_t> data);
    // What goes to the stream below for one write.
    std::vector<uint8_t> _wireDataForWrite(std::span<const uint8_t> data);

    // Unframing of received bytes, for the socket and for fuzzing: consumes
    // whole frames from the front of `buffer`, appending their data to
    // `output` (KeepAlive data is dropped). Returns Incomplete when it
    // stopped at a partial frame, Ended after an End frame (the rest is not
    // looked at) and Failed on a framing violation.
    enum class Unframe { Incomplete, Ended, Failed };
    static Unframe unframe(std::span<const uint8_t> buffer, size_t& consumed,
                           std::vector<uint8_t>& output);

    // ---- QVTCPSocketProtocol (connect, addresses, the owner and
    // `readData` are the layer base's) ---------------------------------------
    void disconnect() override;
    void forceDisconnect() override;
    void write(std::span<const uint8_t> data) override;
    void write(std::span<const uint8_t> data, int64_t tag) override;
    void write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) override;
    // Every read asks the stream below for whatever it has: frames are cut
    // on arrival, so lengths and delimiters cannot be honoured.
    void readDataToLength(int64_t length) override;
    void readDataToData(std::span<const uint8_t> delimiter) override;
    using QVLayeredSocket::readDataToData;
    void readDataToMaxLength(int64_t maximum) override;
    // The owner's queue when one was set, else the stream below's.
    qv::dispatch::QueuePtr _queue() const override;

    // ---- Callbacks of the stream below (connect and disconnect pass up
    // as they come) -------------------------------------------------------
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;

private:
    QVShadowsocksMuxCoolSocket() = default;
    bool isClosing() const;

    mutable std::mutex lock_;  // the flags and the read buffer
    bool sentNew_ = false;
    bool closing_ = false;
    std::vector<uint8_t> readBuffer_;
};
