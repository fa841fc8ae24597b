// Fuzzes the packet decoder: the input is taken as a whole frame, as a frame
// body (the terminator appended), or as the JSON inside a frame (Base64
// encoded, so the parser and the field rules see every input). A decoded
// packet must read through every accessor, and when it encodes again, the
// frame it gives must decode to the same dictionary.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "QVComPacket.h"
#include "QVUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    ++data;
    --size;
    std::vector<uint8_t> frame;
    if (mode == 0) {
        frame.assign(data, data + size);
    } else if (mode == 1) {
        frame.assign(data, data + size);
        frame.push_back(0xDB);
        frame.push_back(0xBC);
    } else {
        std::string body = QVUtils::base64EncodeData({data, size});
        frame.assign(body.begin(), body.end());
        frame.push_back(0xDB);
        frame.push_back(0xBC);
    }
    auto packet = QVComPacket::initWithData(frame);
    if (!packet) return 0;
    (void)packet->version();
    (void)packet->code();
    (void)packet->id_();
    (void)packet->cmd();
    (void)packet->message();
    (void)packet->data();
    (void)packet->TUNData();
    if (packet->oriDataLength() != int64_t(frame.size())) abort();
    auto again = packet->toData();
    if (!again) return 0;
    auto back = QVComPacket::initWithData(*again);
    if (!back || back->dic() != packet->dic()) abort();
    return 0;
}
