#include "QVImage.h"

#include <png.h>

#include <fstream>
#include <iterator>

namespace {

// Icon files are small; anything beyond this is not worth reading.
constexpr std::streamoff kMaxFileBytes = 64 * 1024 * 1024;

class TIFFWriter {
public:
    void u16(uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // One IFD entry; `value` is the value itself (left-justified) or an offset.
    void entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        if (type == kShort && count == 1) {
            u16(static_cast<uint16_t>(value));
            u16(0);
        } else {
            u32(value);
        }
    }

    static constexpr uint16_t kShort = 3;
    static constexpr uint16_t kLong = 4;
    static constexpr uint16_t kRational = 5;
    std::vector<uint8_t> out;
};

}  // namespace

std::shared_ptr<QVImage> QVImage::imageWithRGBA(uint32_t width, uint32_t height,
                                                std::vector<uint8_t> rgba) {
    if (width == 0 || height == 0) return nullptr;
    uint64_t pixels = uint64_t{width} * height;
    if (pixels > kMaxPixels || rgba.size() != pixels * 4) return nullptr;
    return std::shared_ptr<QVImage>(new QVImage(width, height, std::move(rgba)));
}

std::shared_ptr<QVImage> QVImage::imageWithPNGData(std::span<const uint8_t> data) {
    if (data.empty()) return nullptr;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return nullptr;
    uint64_t pixels = uint64_t{image.width} * image.height;
    if (image.width == 0 || image.height == 0 || pixels > kMaxPixels) {
        png_image_free(&image);
        return nullptr;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(pixels * 4);
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return nullptr;
    }
    return std::shared_ptr<QVImage>(new QVImage(image.width, image.height, std::move(rgba)));
}

std::shared_ptr<QVImage> QVImage::imageWithContentsOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return nullptr;
    std::streamoff size = in.tellg();
    if (size <= 0 || size > kMaxFileBytes) return nullptr;
    in.seekg(0);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return nullptr;
    return imageWithPNGData(bytes);
}

std::vector<uint8_t> QVImage::TIFFRepresentation() const {
    constexpr uint16_t kEntries = 14;
    const uint32_t ifdOffset = 8;
    const uint32_t ifdSize = 2 + kEntries * 12 + 4;
    const uint32_t bitsOffset = ifdOffset + ifdSize;
    const uint32_t xResOffset = bitsOffset + 8;
    const uint32_t yResOffset = xResOffset + 8;
    const uint32_t pixelOffset = yResOffset + 8;
    const uint32_t pixelBytes = static_cast<uint32_t>(rgba_.size());

    TIFFWriter w;
    w.out.reserve(pixelOffset + pixelBytes);
    w.out.push_back('I');
    w.out.push_back('I');
    w.u16(42);
    w.u32(ifdOffset);

    using T = TIFFWriter;
    w.u16(kEntries);
    w.entry(256, T::kLong, 1, width_);          // ImageWidth
    w.entry(257, T::kLong, 1, height_);         // ImageLength
    w.entry(258, T::kShort, 4, bitsOffset);     // BitsPerSample 8,8,8,8
    w.entry(259, T::kShort, 1, 1);              // Compression: none
    w.entry(262, T::kShort, 1, 2);              // PhotometricInterpretation: RGB
    w.entry(273, T::kLong, 1, pixelOffset);     // StripOffsets
    w.entry(277, T::kShort, 1, 4);              // SamplesPerPixel
    w.entry(278, T::kLong, 1, height_);         // RowsPerStrip: one strip
    w.entry(279, T::kLong, 1, pixelBytes);      // StripByteCounts
    w.entry(282, T::kRational, 1, xResOffset);  // XResolution 72/1
    w.entry(283, T::kRational, 1, yResOffset);  // YResolution 72/1
    w.entry(284, T::kShort, 1, 1);              // PlanarConfiguration: chunky
    w.entry(296, T::kShort, 1, 2);              // ResolutionUnit: inch
    w.entry(338, T::kShort, 1, 2);              // ExtraSamples: unassociated alpha
    w.u32(0);                                   // no further IFD

    for (int i = 0; i < 4; ++i) w.u16(8);
    w.u32(72);
    w.u32(1);
    w.u32(72);
    w.u32(1);
    w.out.insert(w.out.end(), rgba_.begin(), rgba_.end());
    return w.out;
}

std::optional<std::vector<uint8_t>> QVImage::PNGRepresentation() const {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width_;
    image.height = height_;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba_.data(), 0, nullptr) ||
        size == 0)
        return std::nullopt;
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba_.data(), 0, nullptr))
        return std::nullopt;
    out.resize(size);
    return out;
}
