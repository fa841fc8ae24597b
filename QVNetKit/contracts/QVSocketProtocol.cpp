#include "QVSocketProtocol.h"

#include <limits>

#include "QVTCPSocketProtocol.h"

uint64_t QVSocketProtocol::writeWindowBytes() const {
    auto stream = socket();
    return stream ? stream->writeWindowBytes() : std::numeric_limits<uint64_t>::max();
}
