#pragma once
// The one in-memory picture type of the page chain: 8-bit grey, 8-bit RGB or an 8-bit
// palette image, stored as one contiguous row-major buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace ikm {

// Pixel formats. Images only ever hold Grey, RGB or Palette pixels; Bilevel exists as the
// original mode of a source that was one bit per pixel (decoded to Grey 0/255).
enum class ImageMode : std::uint8_t { Bilevel, Grey, Palette, RGB };

// 1 for Grey, Bilevel and Palette (one index per pixel), 3 for RGB.
constexpr int channelCount(ImageMode mode) { return mode == ImageMode::RGB ? 3 : 1; }

// An RGB colour; grey images use its grey value (BT.601).
struct Colour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Colour&, const Colour&) = default;
};
inline constexpr Colour WHITE{255, 255, 255};
inline constexpr Colour BLACK{0, 0, 0};

// Allocator that leaves new bytes uninitialised unless a value is given: pixel buffers that
// are written in full right away need no zero-fill pass first.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Tag: the caller writes every pixel of the new image itself.
struct Uninitialised {};

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

class Image {
public:
    Image() = default;
    // A zero-filled image (black for Grey and RGB, index 0 for Palette).
    // Throws std::invalid_argument for a negative size, for Bilevel, or when the buffer
    // size would overflow.
    Image(int width, int height, ImageMode mode);
    // An image filled with one colour (Grey: its grey value). Not for Palette.
    Image(int width, int height, ImageMode mode, Colour fill);
    // An image whose pixels hold whatever the memory held: for code that writes them all.
    Image(int width, int height, ImageMode mode, Uninitialised);

    int width() const { return width_; }
    int height() const { return height_; }
    Size size() const { return {width_, height_}; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    ImageMode mode() const { return mode_; }
    int channels() const { return channelCount(mode_); }
    // Bytes per row (no padding between rows).
    std::size_t stride() const {
        return static_cast<std::size_t>(width_) * static_cast<std::size_t>(channels());
    }

    std::uint8_t* row(int y) { return pixels_.data() + static_cast<std::size_t>(y) * stride(); }
    const std::uint8_t* row(int y) const { return pixels_.data() + static_cast<std::size_t>(y) * stride(); }
    std::span<std::uint8_t> pixels() { return pixels_; }
    std::span<const std::uint8_t> pixels() const { return pixels_; }

    // Palette images: flat R,G,B triples, at most 256 entries. Empty for other modes.
    const std::vector<std::uint8_t>& palette() const { return palette_; }
    // Sets the palette of a Palette image; throws std::invalid_argument for other modes or a
    // palette that is not a whole number of triples or longer than 256 entries.
    void setPalette(std::vector<std::uint8_t> palette);
    int paletteSize() const { return static_cast<int>(palette_.size() / 3); }

    // Keeps only the width x height part whose top left corner is (left, top), which must lie
    // inside the image (std::invalid_argument otherwise). The rows move within the buffer, so
    // a crop of a full page needs no second page of memory.
    void keepPart(int left, int top, int width, int height);

    // The pixel format of the source this image was decoded from (Bilevel for a 1-bit
    // PNG, Grey for a grey JPEG, Palette for a GIF...). Defaults to mode().
    ImageMode originalMode() const { return originalMode_; }
    void setOriginalMode(ImageMode mode) { originalMode_ = mode; }

private:
    int width_ = 0;
    int height_ = 0;
    ImageMode mode_ = ImageMode::Grey;
    ImageMode originalMode_ = ImageMode::Grey;
    std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>> pixels_;
    std::vector<std::uint8_t> palette_;
};

}  // namespace ikm
