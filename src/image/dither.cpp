/*
 * Reduces a page to palette indices in three ways. quantizeFloydSteinberg passes each pixel's
 * error on to its neighbours and quantizeNearest maps each pixel by itself; both take a given
 * palette and rest on nearestEntry, reached through a table or a cache. quantizeAdaptive makes its
 * own palette, from the exact colours when they fit and otherwise by a median cut over coarse
 * colour bins. A palette is a flat list of R,G,B triples, so index i stands for bytes 3i to 3i +
 * 2. The result is a new image and the source stays unchanged.
 */
#include "image/dither.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "image/colour.h"

namespace ikm {

namespace {

void checkPalette(const std::vector<std::uint8_t>& palette) {
    // An index is stored in one byte, which limits a palette to 256 entries. An empty one must be
    // refused because nearestEntry would still answer 0, an entry that does not exist.
    if (palette.empty() || palette.size() % 3 != 0 || palette.size() > 256 * 3) {
        throw std::invalid_argument("A palette needs 1 to 256 R,G,B triples");
    }
}

bool isGreyPalette(const std::vector<std::uint8_t>& palette) {
    for (std::size_t i = 0; i < palette.size(); i += 3) {
        if (palette[i] != palette[i + 1] || palette[i] != palette[i + 2]) {
            return false;
        }
    }
    return true;
}

// Exact nearest entry by squared RGB distance, lowest index on a tie.
std::uint8_t nearestEntry(const std::vector<std::uint8_t>& palette, int r, int g, int b) {
    int best = 0;
    int bestDistance = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < palette.size(); i += 3) {
        const int dr = r - palette[i];
        const int dg = g - palette[i + 1];
        const int db = b - palette[i + 2];
        // For channels from 0 to 255 this is at most 3 x 255 x 255 = 195075, well within an int.
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i / 3);
        }
    }
    return static_cast<std::uint8_t>(best);
}

// Nearest entry for every grey level of a grey palette; with R = G = B the squared RGB
// distance is three times the squared grey distance, so the choice is the same.
std::array<std::uint8_t, 256> greyNearestTable(const std::vector<std::uint8_t>& palette) {
    std::array<std::uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v) {
        table[v] = nearestEntry(palette, v, v, v);
    }
    return table;
}

// Remembers the last colour looked up in each of 32768 slots.
class NearestCache {
public:
    // Keeps a reference to the palette, which must outlive the cache and stay unchanged while
    // entries are remembered.
    explicit NearestCache(const std::vector<std::uint8_t>& palette)
        : palette_(palette), slots_(1u << 15, EMPTY) {}

    std::uint8_t operator()(int r, int g, int b) {
        const std::uint32_t rgb = (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | std::uint32_t(b);
        // The slot is made of the top five bits of each channel, so 8 x 8 x 8 neighbouring colours
        // share one. (200, 100, 50) gives 25, 12, 6 and slot 25990.
        const std::uint32_t slot = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
        const std::uint64_t entry = slots_[slot];
        // The entry holds the full 24-bit colour above the 8-bit index. A different colour in the
        // same slot is therefore noticed and searched anew, and sharing slots costs time but never
        // changes a result.
        if (entry != EMPTY && (entry >> 8) == rgb) {
            return static_cast<std::uint8_t>(entry & 0xFF);
        }
        const std::uint8_t index = nearestEntry(palette_, r, g, b);
        slots_[slot] = (std::uint64_t{rgb} << 8) | index;
        return index;
    }

private:
    static constexpr std::uint64_t EMPTY = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::uint8_t>& palette_;
    std::vector<std::uint64_t> slots_;
};

Image paletteImage(const Image& source, const std::vector<std::uint8_t>& palette) {
    // The callers fill in the index pixels; only the size, palette and original mode are set here.
    Image out(source.width(), source.height(), ImageMode::Palette);
    out.setPalette(palette);
    out.setOriginalMode(source.originalMode());
    return out;
}

// Error diffusion over C channels; errors are kept exactly, in sixteenths.
template <int C, typename Nearest>
void diffuse(const Image& src, Image& out, const std::vector<std::uint8_t>& palette, Nearest&& nearest) {
    const int w = src.width();
    // Index x + 1 holds column x, so the neighbours of both edges need no test.
    std::vector<int> current(static_cast<std::size_t>(w + 2) * C, 0);
    std::vector<int> next(static_cast<std::size_t>(w + 2) * C, 0);
    for (int y = 0; y < src.height(); ++y) {
        const std::uint8_t* in = src.row(y);
        std::uint8_t* dst = out.row(y);
        // After the swap below, this buffer still holds the errors of the row just finished, which
        // must not be added again.
        std::fill(next.begin(), next.end(), 0);
        for (int x = 0; x < w; ++x) {
            int value[C];
            for (int c = 0; c < C; ++c) {
                // Adding 8 before the shift rounds sixteenths to the nearest whole level, halves
                // upwards: 24 gives 2 and -24 gives -1.
                const int carried = (current[static_cast<std::size_t>(x + 1) * C + c] + 8) >> 4;
                // The error below is taken from the clamped value, so whatever falls outside 0 to
                // 255 is dropped and cannot build up along a row.
                value[c] = std::clamp(in[x * C + c] + carried, 0, 255);
            }
            std::uint8_t index = 0;
            if constexpr (C == 1) {
                index = nearest(value[0]);
            } else {
                index = nearest(value[0], value[1], value[2]);
            }
            dst[x] = index;
            for (int c = 0; c < C; ++c) {
                // With one channel the palette is grey, so the first byte of the triple is enough.
                const int entry =
                    palette[3 * std::size_t{index} + (C == 1 ? 0 : static_cast<std::size_t>(c))];
                // Grey 100 with entries 0 and 255 picks 0, leaving an error of 100. The right
                // neighbour receives 700 sixteenths, which is 44 after rounding; if it is also 100
                // it becomes 144 and picks 255.
                const int error = value[c] - entry;
                current[static_cast<std::size_t>(x + 2) * C + c] += 7 * error;
                // Columns are shifted by one, so index x is the pixel below left, x + 1 the one
                // below and x + 2 the one below right. The weights 7, 3, 5 and 1 add up to 16, so
                // the error is passed on in full, except for shares that land in the edge padding
                // and are lost.
                next[static_cast<std::size_t>(x) * C + c] += 3 * error;
                next[static_cast<std::size_t>(x + 1) * C + c] += 5 * error;
                next[static_cast<std::size_t>(x + 2) * C + c] += error;
            }
        }
        std::swap(current, next);
    }
}

}  // namespace

Image quantizeFloydSteinberg(const Image& image, const std::vector<std::uint8_t>& palette) {
    checkPalette(palette);
    Image out = paletteImage(image, palette);
    // One channel is enough only if both page and palette are grey. With a coloured palette the
    // error differs between channels, so a grey page takes the RGB path too.
    if (image.mode() == ImageMode::Grey && isGreyPalette(palette)) {
        const auto table = greyNearestTable(palette);
        diffuse<1>(image, out, palette, [&table](int v) { return table[static_cast<std::size_t>(v)]; });
        return out;
    }
    const Image rgb = toRGB(image);
    NearestCache cache(palette);
    diffuse<3>(rgb, out, palette, [&cache](int r, int g, int b) { return cache(r, g, b); });
    return out;
}

Image quantizeNearest(const Image& image, const std::vector<std::uint8_t>& palette) {
    checkPalette(palette);
    Image out = paletteImage(image, palette);
    // Widened before multiplying, so the pixel count of a large page does not overflow an int. The
    // loops below walk the pixels as one flat array and rely on rows following each other without
    // padding.
    const std::size_t n = static_cast<std::size_t>(image.width()) * image.height();
    std::uint8_t* dst = out.pixels().data();
    // No error is carried here, so a grey page has only 256 possible inputs and the table serves
    // coloured palettes as well.
    if (image.mode() == ImageMode::Grey) {
        std::array<std::uint8_t, 256> table{};
        for (int v = 0; v < 256; ++v) {
            table[v] = nearestEntry(palette, v, v, v);
        }
        const std::uint8_t* src = image.pixels().data();
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = table[src[i]];
        }
        return out;
    }
    const Image rgb = toRGB(image);
    const std::uint8_t* src = rgb.pixels().data();
    NearestCache cache(palette);
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = cache(src[3 * i], src[3 * i + 1], src[3 * i + 2]);
    }
    return out;
}

namespace {

// Median cut over a 5-bit-per-channel histogram.
struct Bin {
    std::uint32_t key = 0;  // 15-bit colour
    std::uint64_t count = 0;
    // Sums of the full 8-bit values, so the mean of a bin keeps the precision that its 5-bit key
    // drops.
    std::uint64_t sum[3] = {0, 0, 0};
};

// Red is in bits 10 to 14, green in 5 to 9 and blue in 0 to 4: key 25990 gives 25, 12 and 6.
int binChannel(std::uint32_t key, int c) { return static_cast<int>((key >> (10 - 5 * c)) & 31); }

// Each box is a half-open range of bins, and a split sorts only inside its own range, so the boxes
// stay contiguous and never overlap. The caller's bins end up reordered, which is why they must be
// identified by key and not by position.
std::vector<std::uint8_t> medianCutPalette(std::vector<Bin>& bins, int maxColours) {
    struct Box {
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Box> boxes{{0, bins.size()}};
    const auto extent = [&](const Box& box, int c) {
        int lo = 31;
        int hi = 0;
        for (std::size_t i = box.begin; i < box.end; ++i) {
            lo = std::min(lo, binChannel(bins[i].key, c));
            hi = std::max(hi, binChannel(bins[i].key, c));
        }
        return hi - lo;
    };
    while (static_cast<int>(boxes.size()) < maxColours) {
        // Split the box with the widest channel range (weighted by its pixel count) at the
        // median pixel along that channel.
        int bestBox = -1;
        int bestChannel = 0;
        double bestScore = 0;
        for (std::size_t b = 0; b < boxes.size(); ++b) {
            // A single bin cannot be divided further.
            if (boxes[b].end - boxes[b].begin < 2) {
                continue;
            }
            std::uint64_t count = 0;
            for (std::size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
                count += bins[i].count;
            }
            for (int c = 0; c < 3; ++c) {
                // A range of 10 over 50 pixels scores 500 and goes before a range of 20 over 20
                // pixels, which scores 400.
                const double score = static_cast<double>(extent(boxes[b], c)) * static_cast<double>(count);
                if (score > bestScore) {
                    bestScore = score;
                    bestBox = static_cast<int>(b);
                    bestChannel = c;
                }
            }
        }
        // Bins have distinct keys and counts above 0, so a box of two or more has a positive
        // score. Nothing to split means each box is down to one bin, and the palette ends up
        // smaller than maxColours.
        if (bestBox < 0) {
            break;
        }
        Box& box = boxes[static_cast<std::size_t>(bestBox)];
        std::sort(bins.begin() + static_cast<std::ptrdiff_t>(box.begin),
                  bins.begin() + static_cast<std::ptrdiff_t>(box.end),
                  [c = bestChannel](const Bin& a, const Bin& b) {
                      return binChannel(a.key, c) < binChannel(b.key, c);
                  });
        std::uint64_t total = 0;
        for (std::size_t i = box.begin; i < box.end; ++i) {
            total += bins[i].count;
        }
        std::uint64_t running = 0;
        std::size_t split = box.begin + 1;
        // Stopping before the last bin leaves at least one on each side. Counts 6, 2, 2 split
        // after the first bin; counts 1, 1, 8 never reach half in time and split before the 8.
        for (std::size_t i = box.begin; i + 1 < box.end; ++i) {
            running += bins[i].count;
            split = i + 1;
            if (2 * running >= total) {
                break;
            }
        }
        // box refers into the vector and push_back may move its storage, so the lower half is
        // shortened before the upper one is added.
        const Box upper{split, box.end};
        box.end = split;
        boxes.push_back(upper);
    }
    std::vector<std::uint8_t> palette;
    for (const Box& box : boxes) {
        std::uint64_t count = 0;
        std::uint64_t sum[3] = {0, 0, 0};
        for (std::size_t i = box.begin; i < box.end; ++i) {
            count += bins[i].count;
            for (int c = 0; c < 3; ++c) {
                sum[c] += bins[i].sum[c];
            }
        }
        for (int c = 0; c < 3; ++c) {
            // The mean is weighted by pixels and rounded to nearest: sum 7 over 2 pixels gives 4.
            // The lower limit of 1 avoids dividing by zero for a box without pixels.
            palette.push_back(
                static_cast<std::uint8_t>((sum[c] + count / 2) / std::max<std::uint64_t>(count, 1)));
        }
    }
    return palette;
}

}  // namespace

Image quantizeAdaptive(const Image& image, int maxColours) {
    if (maxColours < 1 || maxColours > 256) {
        throw std::invalid_argument("quantizeAdaptive needs 1 to 256 colours");
    }
    const Image rgb = toRGB(image);
    const auto px = rgb.pixels();
    const std::size_t n = px.size() / 3;

    // Exact palette when the image has few enough colours.
    std::unordered_map<std::uint32_t, std::uint8_t> exact;
    bool fits = true;
    for (std::size_t i = 0; i < n && fits; ++i) {
        const std::uint32_t key =
            (std::uint32_t{px[3 * i]} << 16) | (std::uint32_t{px[3 * i + 1]} << 8) | px[3 * i + 2];
        // A colour already seen is accepted even when the map is full; the first new one beyond
        // the limit ends the scan. The stored 0 is a placeholder until the indices are given out
        // below.
        if (exact.size() < static_cast<std::size_t>(maxColours) || exact.contains(key)) {
            exact.emplace(key, 0);
        } else {
            fits = false;
        }
    }
    if (fits) {
        std::vector<std::uint32_t> colours;
        colours.reserve(exact.size());
        for (const auto& [key, unused] : exact) {
            colours.push_back(key);
        }
        // Map order is unspecified, so sorting makes the palette depend on the colours alone, not
        // on hashing or on where they appear.
        std::sort(colours.begin(), colours.end());
        std::vector<std::uint8_t> palette;
        for (std::size_t i = 0; i < colours.size(); ++i) {
            exact[colours[i]] = static_cast<std::uint8_t>(i);
            palette.push_back(static_cast<std::uint8_t>(colours[i] >> 16));
            palette.push_back(static_cast<std::uint8_t>(colours[i] >> 8));
            palette.push_back(static_cast<std::uint8_t>(colours[i]));
        }
        // An image without pixels gets one black entry so that its palette is not empty.
        if (palette.empty()) {
            palette = {0, 0, 0};
        }
        Image out = paletteImage(image, palette);
        std::uint8_t* dst = out.pixels().data();
        for (std::size_t i = 0; i < n; ++i) {
            // The scan covered all the pixels, so each key is present and the lookup adds no new
            // entry.
            dst[i] =
                exact[(std::uint32_t{px[3 * i]} << 16) | (std::uint32_t{px[3 * i + 1]} << 8) | px[3 * i + 2]];
        }
        return out;
    }

    std::vector<Bin> table(1u << 15);
    for (std::size_t i = 0; i < n; ++i) {
        // The same bit layout that binChannel takes apart; the final loop must build its key in
        // the same way.
        const std::uint32_t key =
            ((px[3 * i] >> 3u) << 10) | ((px[3 * i + 1] >> 3u) << 5) | (px[3 * i + 2] >> 3u);
        Bin& bin = table[key];
        bin.key = key;
        ++bin.count;
        for (int c = 0; c < 3; ++c) {
            bin.sum[c] += px[3 * i + static_cast<std::size_t>(c)];
        }
    }
    std::vector<Bin> bins;
    for (const Bin& bin : table) {
        // Empty bins would widen no box but would break the division by count further down.
        if (bin.count > 0) {
            bins.push_back(bin);
        }
    }
    const std::vector<std::uint8_t> palette = medianCutPalette(bins, maxColours);
    // Every occupied bin maps to the entry nearest its mean colour.
    std::vector<std::uint8_t> lookup(1u << 15, 0);
    for (const Bin& bin : bins) {
        // The search runs over the whole palette, so a bin may be given the entry of a
        // neighbouring box when that one is closer to its mean.
        lookup[bin.key] =
            nearestEntry(palette, static_cast<int>(bin.sum[0] / bin.count),
                         static_cast<int>(bin.sum[1] / bin.count), static_cast<int>(bin.sum[2] / bin.count));
    }
    Image out = paletteImage(image, palette);
    std::uint8_t* dst = out.pixels().data();
    for (std::size_t i = 0; i < n; ++i) {
        // Pixels that share a bin share an index, even if their low three bits differ. No distance
        // is computed per pixel, and each bin met here was filled in above.
        dst[i] = lookup[((px[3 * i] >> 3u) << 10) | ((px[3 * i + 1] >> 3u) << 5) | (px[3 * i + 2] >> 3u)];
    }
    return out;
}

}  // namespace ikm
