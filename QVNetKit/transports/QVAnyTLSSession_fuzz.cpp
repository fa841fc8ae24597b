// Fuzzes the session's frame reader: the input is what the server sends
// after the handshake (the first byte picks whether reads come back whole or
// in script-chosen pieces and how the session's streams read). Whatever
// arrives, the session must handle or refuse it, never crash, and leave no
// receive counts behind once closed.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QVAnyTLSPaddingScheme.h"
#include "QVAnyTLSSession.h"
#include "QVLogManager.h"
#include "ScriptedStreamSocket.h"

namespace {

class Reader : public QVAnyTLSStreamDelegate {
public:
    explicit Reader(int64_t exact) : exact_(exact) {}
    void didConnectWith(QVAnyTLSStream*) override {}
    void didRead(std::vector<uint8_t>, QVAnyTLSStream* from) override {
        from->readDataToLength(exact_);
    }
    void didWriteBy(QVAnyTLSStream*) override {}
    void didDisconnectWith(QVAnyTLSStream*, const std::optional<QVError>&) override {}

private:
    int64_t exact_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
        QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelNone);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    auto socket = std::make_shared<ScriptedStreamSocket>(
        std::span(data + 1, size - 1),
        mode & 1 ? ScriptedStreamSocket::Pieces : ScriptedStreamSocket::Exact);
    const auto& scheme = QVAnyTLSPaddingScheme::defaultScheme();
    auto session = QVAnyTLSSession::initHost("127.0.0.1", 443, "password", "", true,
                                             scheme.paddingStopCount, scheme.paddingScheme, {}, 1);
    session->setTransportProvider([socket] { return socket; });
    std::vector<std::shared_ptr<QVAnyTLSStream>> streams;
    std::vector<std::shared_ptr<Reader>> readers;
    for (int64_t i = 0; i < 3; ++i) {
        auto stream = session->createNewStream();
        auto reader = std::make_shared<Reader>(mode & 2 ? int64_t(i * 7) : -1);
        stream->setDelegate(reader);
        if (!(mode & 4) || i == 0) stream->readDataToLength(mode & 2 ? i * 7 : -1);
        streams.push_back(stream);
        readers.push_back(reader);
    }
    session->startSession();
    socket->run(std::chrono::milliseconds(20));
    session->disconnect();
    if (session->_pendingReceiveBytes() != 0 || session->_bufferedReceiveBytes() != 0) std::abort();
    return 0;
}
