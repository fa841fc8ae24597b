// The Shadowsocks 2022 datagram opener on arbitrary datagrams and on
// datagrams sealed under the right keys whose body (type, time, session id,
// padding, address, payload) comes from the input: nothing out of bounds,
// and a payload is only delivered for a reply that names a held session.
#include <cstring>
#include <vector>

#include "QVSS2022Crypto.h"
#include "QVSS2022UDPAdapter.h"
#include "QVUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Counter : public QVUDPAdapterDelegate {
public:
    void didSendUDPTag(int64_t) override {}
    void didNotSendUDPTag(int64_t) override {}
    void didReceiveData(std::vector<uint8_t>, const std::string&, int64_t, const std::string&,
                        int64_t, QVBaseUDPAdapter*) override {
        ++delivered;
    }
    int delivered = 0;
};

struct Setup {
    std::shared_ptr<QVSS2022UDPAdapter> adapter[2];
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    std::shared_ptr<QVSS2022UDPSession> session[2];
    Setup() {
        const char* methods[] = {"2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"};
        for (int i = 0; i < 2; ++i) {
            adapter[i] = QVSS2022UDPAdapter::initHost("127.0.0.1", 9, methods[i],
                                                      QVUtils::base64EncodeData(Bytes(32, 0x33)),
                                                      nullptr, {}, nullptr);
            adapter[i]->setDelegate(counter);
            session[i] = adapter[i]->sessionForSource("127.0.0.1", 1000);
        }
    }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

void putU64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto& s = setup();
    const int which = data[0] & 1;
    auto& adapter = *s.adapter[which];
    const auto& keys = *adapter.keySet();
    Bytes packet;
    if (data[0] & 2) {
        Bytes body(data + 2, data + size);
        if (body.size() >= 17) {
            if (data[1] & 1) body[0] = 1;
            if (data[1] & 2) putU64(&body[1], uint64_t(::time(nullptr)));
            if (data[1] & 4) std::memcpy(&body[9], s.session[which]->clientSessionID.data(), 8);
        }
        Bytes header(16, 0);
        header[0] = data[1];
        putU64(&header[8], size);  // a fresh packet id most of the time
        if (which == 1) {
            Bytes plain = header;
            plain.insert(plain.end(), body.begin(), body.end());
            Bytes nonce(24, data[1]);
            auto sealed = QVSS2022Crypto::xchachaEncryptPlaintext(plain, keys.userKey(), nonce);
            packet = nonce;
            if (sealed) packet.insert(packet.end(), sealed->begin(), sealed->end());
        } else {
            auto subkey = QVSS2022Crypto::sessionSubkeyWithKey(keys.userKey(),
                                                               std::span(header).subspan(0, 8));
            auto sealed = QVSS2022Crypto::aeadEncryptPlaintext(
                body, *subkey, std::span(header).subspan(4, 12), keys.method());
            auto separate = QVSS2022Crypto::encryptSeparateHeader(header, keys);
            if (!sealed || !separate) return 0;
            packet = *separate;
            packet.insert(packet.end(), sealed->begin(), sealed->end());
        }
    } else {
        packet.assign(data + 2, data + size);
    }
    const int before = s.counter->delivered;
    const bool accepted = adapter.processReadPacket(packet);
    if (accepted != (s.counter->delivered == before + 1)) __builtin_trap();
    return 0;
}
