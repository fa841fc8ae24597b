// The debug download's Range header reader and file-name quoting given any
// text: the input's first eight bytes are the file size (cut to 40 bits) and
// the rest is the header value, also used as a file name. A range lies
// within the file and is never empty; an unsatisfiable answer only comes
// with a form that names a place past the end. The quoted name carries no
// control character and no quote that would end it early.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QVControlHTTPServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t fileSize = 0;
    std::memcpy(&fileSize, data, std::min(size, sizeof fileSize));
    fileSize &= (uint64_t(1) << 40) - 1;
    const size_t skip = std::min(size, sizeof fileSize);
    const std::string text(reinterpret_cast<const char*>(data) + skip, size - skip);

    using R = QVControlHTTPServer::DebugByteRange;
    const R range = QVControlHTTPServer::_debugByteRangeFromHeader(text, fileSize);
    if (range.outcome == R::Range) {
        if (range.length == 0 || range.start >= fileSize || range.length > fileSize - range.start)
            std::abort();
    }
    if (range.outcome == R::Unsatisfiable && text.find('-') == std::string::npos) std::abort();

    const std::string safe = QVControlHTTPServer::_debugSafeFileName(text);
    for (size_t i = 0; i < safe.size(); ++i) {
        const auto c = static_cast<unsigned char>(safe[i]);
        if (c < 32 || c == 127) std::abort();
        if (c == '\\') {
            if (i + 1 >= safe.size()) std::abort();
            ++i;  // the escaped byte
            continue;
        }
        if (c == '"') std::abort();
    }
    return 0;
}
