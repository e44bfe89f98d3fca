#pragma once
// The cover picture of one book. It is made once from the unprocessed first page, written as
// the cover.jpg of every volume's EPUB (labelled "n/N" when the book is split into volumes)
// and finally, reduced to a thumbnail, copied to a connected Kindle. All volumes of a book
// share one object.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "image/geometry.h"
#include "image/image.h"
#include "options/options.h"

namespace ikm {

// The box a Kindle home-screen thumbnail is fitted into (enlarging a smaller cover).
inline constexpr Size KINDLE_THUMBNAIL_BOX{300, 470};

// Each side of a Kindle Scribe cover is limited to this many pixels.
inline constexpr int SCRIBE_COVER_LIMIT = 1920;

class Cover {
public:
    // Decodes `source` (a file whose data ends early as far as it goes) and runs process().
    // A file that cannot be decoded throws std::runtime_error with the decoder's message.
    Cover(std::filesystem::path source, const Options& opt);
    // The same from the bytes of `source`, read beforehand.
    Cover(std::filesystem::path source, std::span<const std::uint8_t> data, const Options& opt);

    // Contrast stretch (always, with preserved tone and no cut-off), grey unless forcecolor,
    // crop_main_cover, then shrink (never enlarge) to fit the screen of profileData (Scribe
    // jobs: each side at most SCRIBE_COVER_LIMIT). Works on the image as it is: the
    // constructor calls it once.
    void process();
    // Keeps the front of a wrap-around cover (see mainCoverColumns); other pages stay whole.
    void crop_main_cover();

    // Writes the cover as a JPEG (quality jpegquality) to `target`. tomeid 0: the cover as it
    // is; otherwise the volume number (from 1) of volumeCount volumes, drawn on a copy as the
    // label "tomeid/volumeCount". Throws UserWarning "Failed to save cover." when the file
    // cannot be written. Returns a warning when the label could not be drawn (no font).
    std::optional<std::string> save_to_epub(const std::filesystem::path& target, int tomeid,
                                            int volumeCount = 0) const;

    // Replaces the image by the thumbnail (contain KINDLE_THUMBNAIL_BOX, Lanczos) and writes it
    // to kindleThumbnailPath(kindle, asin). `kindle` is the device's mount point; the folder
    // system/thumbnails must exist there. Call it only after every volume's EPUB was written.
    // Throws UserWarning "Failed to upload cover." when the file cannot be written, and
    // std::invalid_argument when `asin` is empty or holds a path separator.
    void saveToKindle(const std::filesystem::path& kindle, const std::string& asin);

    const Options& options() const { return options_; }
    const std::filesystem::path& source() const { return source_; }
    // 8-bit grey, or RGB with forcecolor.
    const Image& image() const { return image_; }

private:
    Options options_;
    std::filesystem::path source_;
    Image image_;
};

// The columns (full height) kept of a page of this size as the front cover: for a ratio
// w / h above 2 (cover with flaps) w/6 .. w/2 - 0.02 w right to left, w/2 + 0.02 w .. 5w/6
// otherwise; above 1.34 (back, spine, front) 0 .. w/2 - 0.03 w right to left,
// w/2 + 0.03 w .. w otherwise; else the whole page. Bounds are rounded halves to even, the
// right one exclusive.
Rect mainCoverColumns(Size size, bool righttoleft);

// The box a cover is shrunk into: the profile's screen, each side limited to
// SCRIBE_COVER_LIMIT for kindle_scribe_azw3.
Size coverTargetSize(const Options& opt);

// The thumbnail folder of a Kindle mounted at `kindle`: kindle/system/thumbnails. A path that
// names the device's "documents" folder itself (last component) counts from its parent.
std::filesystem::path kindleThumbnailFolder(const std::filesystem::path& kindle);
// kindleThumbnailFolder(kindle) / ("thumbnail_" + asin + "_EBOK_portrait.jpg").
std::filesystem::path kindleThumbnailPath(const std::filesystem::path& kindle, const std::string& asin);

}  // namespace ikm
