// STUN Binding responses from the network: any bytes parse without faults.
// The first input byte chooses whether the response's own transaction ID is
// the expected one, so the attribute walk is reached.
#include <cstring>

#include "QVEgressIPDetector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool matching = data[0] & 1;
    std::span<const uint8_t> response(data + 1, size - 1);
    QVEgressIPDetector::TransactionID id{};
    if (matching && response.size() >= 20) std::memcpy(id.data(), response.data() + 8, id.size());
    (void)QVEgressIPDetector::parseBindingResponse(response, id);
    return 0;
}
