// Feeds arbitrary bytes to the gunzip and inflate paths. Whatever decodes
// must survive a compress/decompress round trip unchanged.
#include <cstdlib>

#include "QVGZIPUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);

    if (auto out = QVGZIPUtils::gunzippedData(in)) {
        if (QVGZIPUtils::isGzippedData(in) && !QVGZIPUtils::isGzippedData(*out)) {
            auto again = QVGZIPUtils::gzippedData(*out);
            if (!again) abort();
            auto back = QVGZIPUtils::gunzippedData(*again);
            if (!back || *back != *out) abort();
        }
    }

    bool raw = false;
    if (auto out = QVGZIPUtils::inflatedData(in, &raw)) {
        auto again = QVGZIPUtils::deflatedData(*out, raw);
        if (!again) abort();
        bool rawAgain = !raw;
        auto back = QVGZIPUtils::inflatedData(*again, &rawAgain);
        if (!back || *back != *out) abort();
    }
    return 0;
}
