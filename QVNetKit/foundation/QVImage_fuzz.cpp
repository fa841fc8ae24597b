// Icon files come from anywhere on the system: decoding arbitrary bytes must
// fail cleanly, and whatever decodes must encode and decode again unchanged.
#include <cstdlib>

#include "QVImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto image = QVImage::imageWithPNGData(std::span<const uint8_t>(data, size));
    if (!image) return 0;
    (void)image->TIFFRepresentation();
    auto png = image->PNGRepresentation();
    if (!png) abort();
    auto back = QVImage::imageWithPNGData(*png);
    if (!back || back->rgba() != image->rgba()) abort();
    return 0;
}
