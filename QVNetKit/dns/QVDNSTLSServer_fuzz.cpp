// The length framing of DNS over TCP and TLS on replies of any content: the
// stream client sends one query on a connection whose peer answers from the
// input (first byte odd: in pieces of the sizes the input names, else each
// read exactly as asked). Every message handed to the resolver is a whole
// DNS message (12 bytes at least, as long as its prefix said), nothing is
// read out of bounds, and the client never stalls without a read or a close.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "QVDNSObject.h"
#include "QVDNSTLSServer.h"
#include "QVLogManager.h"
#include "ScriptedStreamSocket.h"

namespace {

class Resolver : public QVDNDServerDelegate {
public:
    void service(QVDNDServerProtocol*, std::vector<uint8_t> data, const std::string&,
                 int64_t) override {
        if (data.size() < 12 || data.size() > 65535) std::abort();
        (void)QVDNSObject::initWithData(data);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused frame logs a warning: kept out, the run stays fast.
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 256 * 1024) return 0;
    static const auto resolver = std::make_shared<Resolver>();
    static const std::vector<uint8_t> query = [] {
        auto message = QVDNSObject::initWithDomain("test.veyra.example", false);
        message->setId_num(0x1234);
        return message->toData();
    }();
    auto socket = std::make_shared<ScriptedStreamSocket>(
        std::span(data + 1, size - 1),
        data[0] & 1 ? ScriptedStreamSocket::Pieces : ScriptedStreamSocket::Exact);
    auto client = QVDNSTLSServer::initWithDelegate(resolver);
    client->sendData(
        query, "127.0.0.1", 853, "dns.veyra.test", data[0] & 2,
        [&](bool) -> std::shared_ptr<QVTCPSocketProtocol> { return socket; }, "fuzz", false);
    socket->run();
    // The connection ends with the run; the client lets go of the socket.
    client->networkChanged();
    return 0;
}
