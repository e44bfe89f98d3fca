#pragma once
// Outline fonts for text drawn on images: the system's sans-serif face found through
// fontconfig, rendered with FreeType. No FreeType or fontconfig type leaves this module.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "image/image.h"

namespace ikm {

// The font file that fontconfig picks for "sans-serif" among the scalable faces installed;
// none when fontconfig knows no such file (a system without fonts).
std::optional<std::filesystem::path> findSansSerifFont();

// Coverage masks (Grey: 0 nothing .. 255 covered) of one line of text.
struct TextMasks {
    Image fill;     // the glyphs
    Image outline;  // the glyphs widened by the outline width; same size and place as fill
    int left = 0;   // column of the masks' first column
    int top = 0;    // row of the masks' first row, relative to the baseline (negative: above)
};

// One scalable face at a size in pixels (the em height).
class Font {
public:
    // Throws std::runtime_error naming the file when FreeType cannot open it or the face is
    // not scalable, and std::invalid_argument for a size below 1.
    Font(const std::filesystem::path& file, int pixelSize);
    ~Font();
    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    int pixelSize() const { return pixelSize_; }
    // The advance width of `text` in pixels (1/64 precision), kerning included. Text is one
    // byte per character (ASCII or Latin-1).
    double textWidth(std::string_view text) const;
    // Renders `text` with the pen starting at column startX (fractions allowed); the stroke
    // that widens the glyphs is round, outlineWidth pixels (0: the outline mask equals the
    // fill mask). Empty masks for text without ink.
    TextMasks render(std::string_view text, double startX, int outlineWidth) const;

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    int pixelSize_ = 0;
};

// Draws `text` with the middle of its advance width at x = centreX and its baseline at row
// baselineY: first the glyphs widened by `outlineWidth` pixels on every side (a round
// stroke) in `outline`, then the glyphs themselves in `ink` on top, both antialiased and
// clipped to the image. Grey images take the grey value of each colour. Grey and RGB only
// (std::invalid_argument otherwise); outlineWidth 0 draws no outline.
void drawOutlinedText(Image& image, const Font& font, std::string_view text, double centreX, int baselineY,
                      Colour ink, Colour outline, int outlineWidth);

}  // namespace ikm
