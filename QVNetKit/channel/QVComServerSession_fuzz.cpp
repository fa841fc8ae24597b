// Fuzzes a session's reading side: the input is a byte stream that is split
// into frames at 0xDB 0xBC with the reader's 4 MiB limit, as the socket
// delivers them, and each frame goes through the session in whatever state
// the previous ones left it: greeting, password, then the command queue.
// The session has no socket, so every answer is dropped; it must neither
// crash nor wedge, whatever order of frames arrives.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "QVComPacket.h"
#include "QVComServerManager.h"
#include "QVComServerSession.h"
#include "QVLogManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
        QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelNone);
        return true;
    }();
    (void)quiet;
    // No process queue: commands run inline. No password either, so any
    // password text lets the stream reach the command queue.
    auto session = QVComServerSession::initWithSocket(nullptr, "", nullptr);
    const uint8_t* end = data + size;
    const uint8_t* start = data;
    while (start < end) {
        const uint8_t terminator[2] = {0xDB, 0xBC};
        const uint8_t* limit = end - start > int64_t(QVComPacket::kMaxFrameLength)
                                   ? start + QVComPacket::kMaxFrameLength
                                   : end;
        const uint8_t* at = std::search(start, limit, terminator, terminator + 2);
        // No terminator within the limit: the reader closes the connection.
        if (at == limit) break;
        std::vector<uint8_t> frame(start, at + 2);
        start = at + 2;
        if (session->state() == QVComServerSession::kStateAuthenticated) {
            session->processCommunicationList(std::move(frame));
            session->socketDidWriteDataWithTag(nullptr, QVComServerSession::kTagResponse);
        } else {
            session->processCommunicationData(frame);
        }
    }
    session->stop();
    return 0;
}
