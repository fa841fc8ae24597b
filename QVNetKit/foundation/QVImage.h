#pragma once
// A decoded bitmap: 8-bit RGBA, straight (not premultiplied) alpha, rows top
// to bottom. It is what the engine hands around as an application's icon;
// it reads PNG and writes PNG and TIFF.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QVImage {
public:
    // Larger images are refused rather than allocated: icons stay far below.
    static constexpr uint64_t kMaxPixels = 4096ull * 4096ull;

    // nullptr unless width and height are positive, within kMaxPixels and
    // `rgba` holds exactly width * height * 4 bytes.
    static std::shared_ptr<QVImage> imageWithRGBA(uint32_t width, uint32_t height,
                                                  std::vector<uint8_t> rgba);
    // nullptr when the data is not a readable PNG image.
    static std::shared_ptr<QVImage> imageWithPNGData(std::span<const uint8_t> data);
    // nullptr when the file is missing, unreadable or not a PNG image.
    static std::shared_ptr<QVImage> imageWithContentsOfFile(const std::string& path);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    const std::vector<uint8_t>& rgba() const { return rgba_; }

    // An uncompressed baseline TIFF (RGB with unassociated alpha, one strip).
    std::vector<uint8_t> TIFFRepresentation() const;
    // nullopt only when the PNG encoder fails.
    std::optional<std::vector<uint8_t>> PNGRepresentation() const;

private:
    QVImage(uint32_t width, uint32_t height, std::vector<uint8_t> rgba)
        : width_(width), height_(height), rgba_(std::move(rgba)) {}

    uint32_t width_;
    uint32_t height_;
    std::vector<uint8_t> rgba_;
};
