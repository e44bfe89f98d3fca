/*
 * Finds a sans-serif font file through fontconfig and uses FreeType to measure a line of text and
 * paint it on an image. drawOutlinedText takes the width from textWidth, has render turn the
 * glyphs into two masks, and blends them with composite. textWidth and render both step through
 * loadNextGlyph, so measured and drawn positions agree. That call overwrites the face's single
 * glyph slot, so one Font must not be used from two threads at once, even through its const
 * methods.
 */
#include "image/font.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H

#include "image/colour.h"

namespace ikm {

namespace {

struct FcConfigDeleter {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct FcPatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FtLibraryDeleter {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FtFaceDeleter {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
struct FtGlyphDeleter {
    void operator()(FT_Glyph glyph) const { FT_Done_Glyph(glyph); }
};
struct FtStrokerDeleter {
    void operator()(FT_Stroker stroker) const { FT_Stroker_Done(stroker); }
};

using FcConfigPtr = std::unique_ptr<FcConfig, FcConfigDeleter>;
using FcPatternPtr = std::unique_ptr<FcPattern, FcPatternDeleter>;
using FtLibraryPtr = std::unique_ptr<FT_LibraryRec_, FtLibraryDeleter>;
using FtFacePtr = std::unique_ptr<FT_FaceRec_, FtFaceDeleter>;
using FtGlyphPtr = std::unique_ptr<FT_GlyphRec_, FtGlyphDeleter>;
using FtStrokerPtr = std::unique_ptr<FT_StrokerRec_, FtStrokerDeleter>;

// FreeType's 26.6 fixed point.
constexpr double ONE_26_6 = 64.0;

// A rendered glyph bitmap placed in image columns and rows relative to the baseline.
struct PlacedBitmap {
    FtGlyphPtr glyph;  // an FT_BitmapGlyph
    int left = 0;
    int top = 0;  // row of the first bitmap row relative to the baseline
};

// Renders an outline glyph (consumed) to an 8-bit coverage bitmap.
PlacedBitmap toBitmap(FtGlyphPtr glyph) {
    // FT_Glyph_To_Bitmap replaces the pointer it is given and, with the last argument 1, frees the
    // outline on success. On failure raw is still the outline, which has to be freed here.
    FT_Glyph raw = glyph.release();
    if (FT_Glyph_To_Bitmap(&raw, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
        FT_Done_Glyph(raw);
        throw std::runtime_error("FreeType could not render a glyph");
    }
    FtGlyphPtr bitmap(raw);
    const auto* bg = reinterpret_cast<FT_BitmapGlyph>(bitmap.get());
    // FreeType counts top upwards from the baseline while image rows run down, hence the sign: 12
    // above becomes row -12. bg stays valid, as the move passes on ownership of the glyph without
    // relocating it.
    return {std::move(bitmap), bg->left, -bg->top};
}

// Loads the outline of ch (a byte of Latin-1 text) into the face's glyph slot and returns the
// kerning, in 26.6 units, between the glyph before it (previous, 0 at the start) and it;
// previous becomes this glyph.
FT_Pos loadNextGlyph(FT_Face face, char ch, FT_UInt& previous) {
    // Without the cast a byte above 127 would turn negative where char is signed and ask for a
    // wrong character.
    const FT_UInt index = FT_Get_Char_Index(face, static_cast<unsigned char>(ch));
    FT_Pos kerning = 0;
    // Index 0 is also FreeType's missing glyph, so no kerning is applied after a character the
    // face lacks.
    if (previous != 0 && FT_HAS_KERNING(face)) {
        FT_Vector kern{};
        FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &kern);
        kerning = kern.x;
    }
    previous = index;
    // Embedded bitmaps are refused because stroking works on outlines.
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP) != 0) {
        throw std::runtime_error("FreeType could not load a glyph");
    }
    return kerning;
}

FtGlyphPtr copyGlyph(FT_Glyph glyph) {
    FT_Glyph copy = nullptr;
    if (FT_Glyph_Copy(glyph, &copy) != 0) {
        throw std::runtime_error("FreeType could not copy a glyph");
    }
    return FtGlyphPtr(copy);
}

// Lays the coverage of `placed` into `mask` (whose first column and row are maskLeft and
// maskTop), keeping the larger value where glyphs overlap.
void blitMax(Image& mask, int maskLeft, int maskTop, const PlacedBitmap& placed) {
    // No clipping happens here: the mask must cover the bitmap, which render ensures by sizing it
    // from the Bounds of the same bitmaps.
    const auto* bg = reinterpret_cast<const FT_BitmapGlyphRec*>(placed.glyph.get());
    const FT_Bitmap& bm = bg->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) {
        throw std::runtime_error("FreeType rendered a glyph in an unexpected pixel mode");
    }
    // Scales the bitmap's own levels to 0..255; with 256 levels the divisor is 255 and values pass
    // unchanged. The max keeps the divisor from being 0.
    const int maxLevel = std::max(1, static_cast<int>(bm.num_grays) - 1);
    for (unsigned r = 0; r < bm.rows; ++r) {
        const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
        std::uint8_t* dst = mask.row(placed.top + static_cast<int>(r) - maskTop) + (placed.left - maskLeft);
        for (unsigned c = 0; c < bm.width; ++c) {
            const auto value = static_cast<std::uint8_t>(src[c] * 255 / maxLevel);
            dst[c] = std::max(dst[c], value);
        }
    }
}

// Union of the bitmap rectangles, right and bottom exclusive. The extreme start values let the
// first bitmap set all four sides and make an untouched Bounds count as empty.
struct Bounds {
    int left = INT_MAX;
    int top = INT_MAX;
    int right = INT_MIN;
    int bottom = INT_MIN;
    void add(const PlacedBitmap& placed) {
        const auto* bg = reinterpret_cast<const FT_BitmapGlyphRec*>(placed.glyph.get());
        // A blank bitmap, such as a space, must not stretch the union.
        if (bg->bitmap.width == 0 || bg->bitmap.rows == 0) {
            return;
        }
        left = std::min(left, placed.left);
        top = std::min(top, placed.top);
        right = std::max(right, placed.left + static_cast<int>(bg->bitmap.width));
        bottom = std::max(bottom, placed.top + static_cast<int>(bg->bitmap.rows));
    }
    bool empty() const { return right <= left || bottom <= top; }
};

// Lays `colour` over the pixels through a coverage mask.
void composite(Image& image, const Image& mask, int left, int top, Colour colour) {
    const bool grey = image.mode() == ImageMode::Grey;
    const std::uint8_t greyLevel = greyValue(colour);
    const std::uint8_t channels[3] = {colour.r, colour.g, colour.b};
    // The loops run over the overlap of mask and image; without overlap they do not run at all.
    const int x0 = std::max(0, left);
    const int x1 = std::min(image.width(), left + mask.width());
    const int y0 = std::max(0, top);
    const int y1 = std::min(image.height(), top + mask.height());
    const auto blend = [](std::uint8_t over, std::uint8_t under, unsigned alpha) {
        // Weighted mean rounded to nearest: 200 over 100 at alpha 128 gives (25600 + 12700 + 127)
        // / 255 = 150. Alpha 255 yields the new value exactly.
        return static_cast<std::uint8_t>((over * alpha + under * (255u - alpha) + 127u) / 255u);
    };
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* m = mask.row(y - top);
        std::uint8_t* px = image.row(y);
        for (int x = x0; x < x1; ++x) {
            const unsigned alpha = m[x - left];
            if (alpha == 0) {
                continue;
            }
            if (grey) {
                px[x] = blend(greyLevel, px[x], alpha);
            } else {
                for (int c = 0; c < 3; ++c) {
                    px[3 * x + c] = blend(channels[c], px[3 * x + c], alpha);
                }
            }
        }
    }
}

}  // namespace

// Members are destroyed in reverse order, so the face goes before the library. Swapping them would
// free the face twice, as FT_Done_FreeType also releases the library's faces.
struct Font::Handles {
    FtLibraryPtr library;
    FtFacePtr face;
};

std::optional<std::filesystem::path> findSansSerifFont() {
    const FcConfigPtr config(FcInitLoadConfigAndFonts());
    if (!config) {
        return std::nullopt;
    }
    const FcPatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    if (!pattern) {
        return std::nullopt;
    }
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    // FcFontMatch expects both substitutions to have been run on the pattern: first the
    // configuration's rules, such as aliases for sans-serif, then defaults for what is left unset.
    FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    const FcPatternPtr match(FcFontMatch(config.get(), pattern.get(), &result));
    if (!match) {
        return std::nullopt;
    }
    FcChar8* file = nullptr;
    if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || file == nullptr) {
        return std::nullopt;
    }
    // file points into match, so the path is copied before match is released.
    std::filesystem::path found(reinterpret_cast<const char*>(file));
    std::error_code ec;
    // The error_code overload turns a failed lookup into no result instead of an exception.
    if (!std::filesystem::is_regular_file(found, ec)) {
        return std::nullopt;
    }
    return found;
}

Font::Font(const std::filesystem::path& file, int pixelSize) : pixelSize_(pixelSize) {
    if (pixelSize < 1) {
        throw std::invalid_argument("font size below one pixel");
    }
    auto handles = std::make_unique<Handles>();
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        throw std::runtime_error("FreeType could not be initialised");
    }
    // Owned from here on, so a throw further down still frees the library.
    handles->library.reset(library);
    FT_Face face = nullptr;
    if (FT_New_Face(library, file.c_str(), 0, &face) != 0) {
        throw std::runtime_error("Cannot open font " + file.string());
    }
    handles->face.reset(face);
    if (!FT_IS_SCALABLE(face) || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)) != 0) {
        throw std::runtime_error("Font is not scalable: " + file.string());
    }
    handles_ = std::move(handles);
}

// Defined here because destroying handles_ needs the complete Handles, which the header only
// declares.
Font::~Font() = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;

double Font::textWidth(std::string_view text) const {
    FT_Face face = handles_->face.get();
    FT_Pos advance = 0;
    FT_UInt previous = 0;
    for (const char ch : text) {
        // Sums stay in whole 1/64 pixels until the end, so no rounding builds up: 650 becomes
        // 10.15625.
        advance += loadNextGlyph(face, ch, previous);
        advance += face->glyph->advance.x;
    }
    return static_cast<double>(advance) / ONE_26_6;
}

TextMasks Font::render(std::string_view text, double startX, int outlineWidth) const {
    FT_Face face = handles_->face.get();
    FtStrokerPtr stroker;
    if (outlineWidth > 0) {
        FT_Stroker raw = nullptr;
        if (FT_Stroker_New(handles_->library.get(), &raw) != 0) {
            throw std::runtime_error("FreeType could not create a stroker");
        }
        stroker.reset(raw);
        // The radius is in 26.6 units, so an outline of 2 pixels is 128; the band reaches that far
        // to either side of the contour.
        FT_Stroker_Set(raw, static_cast<FT_Fixed>(outlineWidth) * 64, FT_STROKER_LINECAP_ROUND,
                       FT_STROKER_LINEJOIN_ROUND, 0);
    }

    // Whole-pixel origin, the fraction goes into the glyph positions.
    const int originX = static_cast<int>(std::floor(startX));
    // floor keeps the fraction non-negative for negative starts too: -2.25 gives origin -3 and a
    // pen of 0.75 x 64 = 48.
    FT_Pos pen = std::lround((startX - originX) * ONE_26_6);
    std::vector<PlacedBitmap> fills;
    std::vector<PlacedBitmap> strokes;
    Bounds bounds;
    FT_UInt previous = 0;
    for (const char ch : text) {
        pen += loadNextGlyph(face, ch, previous);
        const FT_Pos advance = face->glyph->advance.x;
        FT_Glyph raw = nullptr;
        // Takes a copy of the slot's glyph, since the next load overwrites the slot.
        if (FT_Get_Glyph(face->glyph, &raw) != 0) {
            throw std::runtime_error("FreeType could not take a glyph");
        }
        FtGlyphPtr glyph(raw);
        FT_Vector offset{pen, 0};
        FT_Glyph_Transform(glyph.get(), nullptr, &offset);
        pen += advance;
        // Skipped after the pen has moved, so the text that follows keeps its place.
        if (glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
            continue;
        }
        if (stroker) {
            // Strokes a copy because the fill below still needs the plain outline. As in toBitmap,
            // the call replaces the pointer on success and leaves the glyph to free on failure.
            FT_Glyph strokedRaw = copyGlyph(glyph.get()).release();
            if (FT_Glyph_Stroke(&strokedRaw, stroker.get(), 1) != 0) {
                FT_Done_Glyph(strokedRaw);
                throw std::runtime_error("FreeType could not stroke a glyph");
            }
            strokes.push_back(toBitmap(FtGlyphPtr(strokedRaw)));
            bounds.add(strokes.back());
        }
        fills.push_back(toBitmap(std::move(glyph)));
        bounds.add(fills.back());
    }

    TextMasks masks;
    if (bounds.empty()) {
        return masks;
    }
    // Both masks use the joint bounds of fills and strokes, so one position serves both.
    masks.fill = Image(bounds.right - bounds.left, bounds.bottom - bounds.top, ImageMode::Grey);
    for (const auto& placed : fills) {
        blitMax(masks.fill, bounds.left, bounds.top, placed);
    }
    // The stroke is a band on both sides of every contour; with the glyph itself it is the
    // glyph widened by the outline width.
    masks.outline = masks.fill;
    for (const auto& placed : strokes) {
        blitMax(masks.outline, bounds.left, bounds.top, placed);
    }
    // The bounds were measured from originX, so it is added back for columns; rows stay relative
    // to the baseline.
    masks.left = originX + bounds.left;
    masks.top = bounds.top;
    return masks;
}

void drawOutlinedText(Image& image, const Font& font, std::string_view text, double centreX, int baselineY,
                      Colour ink, Colour outline, int outlineWidth) {
    if (image.mode() != ImageMode::Grey && image.mode() != ImageMode::RGB) {
        throw std::invalid_argument("text can be drawn on Grey and RGB images only");
    }
    // Starts half the advance width left of the centre: a width of 40 at centreX 100 starts at 80.
    const TextMasks masks = font.render(text, centreX - font.textWidth(text) / 2.0, outlineWidth);
    if (masks.fill.empty()) {
        return;
    }
    const int top = baselineY + masks.top;
    // The outline mask also covers the glyphs themselves, so ink has to come second to stay
    // visible.
    if (outlineWidth > 0) {
        composite(image, masks.outline, masks.left, top, outline);
    }
    composite(image, masks.fill, masks.left, top, ink);
}

}  // namespace ikm
