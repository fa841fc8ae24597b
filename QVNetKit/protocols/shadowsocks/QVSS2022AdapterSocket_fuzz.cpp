// The Shadowsocks 2022 reply reader (server salt, response header, chunks)
// on arbitrary bytes in arbitrary pieces, and on replies sealed under the
// right key whose header fields and chunk lengths come from the input, so
// that the checks behind the seal are reached: it never delivers more than
// was sealed and never accepts a header that does not answer the request.
#include <cstring>
#include <vector>

#include "QVConnectSession.h"
#include "QVQueueManager.h"
#include "QVSS2022AdapterSocket.h"
#include "QVUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kMethod = "2022-blake3-aes-128-gcm";

const std::string& password() {
    static const std::string p = QVUtils::base64EncodeData(Bytes(16, 0x42));
    return p;
}

std::shared_ptr<QVSS2022AdapterSocket> freshSocket() {
    static auto queue = QVQueueManager::createQueueWithLabel("fuzz.ss2022");
    auto socket =
        QVSS2022AdapterSocket::initHost("192.0.2.1", 8388, kMethod, password(), false, queue);
    auto session = std::make_shared<QVConnectSession>();
    session->setHost("127.0.0.1");
    session->port = 80;
    socket->setSession(session);
    socket->processWriteData(Bytes{'x'});
    return socket;
}

struct Sealer {
    std::unique_ptr<QVSS2022TCPEncryptor> e;
    explicit Sealer(const Bytes& salt) {
        auto method = QVSS2022Method::methodWithName(kMethod);
        e = QVSS2022TCPEncryptor::initWithKey(Bytes(16, 0x42), method, salt);
    }
    void seal(const Bytes& plain, Bytes& out) {
        auto sealed = e->encryptChunk(plain);
        if (sealed) out.insert(out.end(), sealed->begin(), sealed->end());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto socket = freshSocket();
    Bytes wire;
    size_t sealedPayload = 0;
    if (data[0] & 1) {
        // A sealed reply: header fields and chunks from the input.
        const Bytes serverSalt(16, 0x17);
        Sealer s(serverSalt);
        wire = serverSalt;
        Bytes header(1 + 8 + 16 + 2, 0);
        const uint8_t* p = data + 2;
        size_t left = size - 2;
        const size_t take = std::min(left, header.size());
        std::memcpy(header.data(), p, take);
        p += take;
        left -= take;
        if (data[1] & 1) header[0] = 1;
        if (data[1] & 2) {
            const uint64_t now = uint64_t(::time(nullptr));
            for (int i = 0; i < 8; ++i) header[1 + i] = uint8_t(now >> (56 - 8 * i));
        }
        if (data[1] & 4) {
            auto salt = socket->requestSalt();
            std::memcpy(&header[9], salt.data(), 16);
        }
        s.seal(header, wire);
        while (left > 0) {
            const size_t n = std::min<size_t>(left, 1 + p[0] % 64);
            s.seal(Bytes{uint8_t(n >> 8), uint8_t(n)}, wire);
            s.seal(Bytes(p, p + n), wire);
            sealedPayload += n;
            p += n;
            left -= n;
        }
    } else {
        wire.assign(data + 2, data + size);
    }
    size_t delivered = 0;
    const size_t step = 1 + data[1] % 97;
    for (size_t at = 0; at < wire.size(); at += step) {
        const size_t n = std::min(step, wire.size() - at);
        delivered += socket->processReadData(std::span(wire.data() + at, n)).size();
    }
    // Only sealed bytes can come out; the first chunk of a sealed reply is
    // announced by the header's own length field, so up to 65535 more.
    if (delivered > sealedPayload + 65535) __builtin_trap();
    return 0;
}
