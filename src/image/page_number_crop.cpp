#include "image/page_number_crop.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/common_crop.h"

namespace ikm {

namespace {

// Sizes of the page-number search, as fractions of the page width and height.
constexpr double MAX_SHAPE_W = 0.045;
constexpr double MAX_SHAPE_H = 0.02;
constexpr double MIN_SHAPE_W = 0.003;
constexpr double MIN_SHAPE_H = 0.006;
constexpr double WINDOW_H = 0.02 * 1.25;
constexpr double MAX_DIST_W = 0.01;
constexpr double MAX_DIST_H = 0.002;
constexpr double EDGE_BAND = 0.02;
constexpr double EDGE_MAX_INK_SHARE = 0.02;

// A band is cleared when its share of ink is above 0 and below the limit.
bool sparseBand(std::uint64_t ink, int x0, int x1, int y0, int y1) {
    if (x1 <= x0 || y1 <= y0) {
        return false;
    }
    const double share = static_cast<double>(ink) / (static_cast<double>(x1 - x0) * (y1 - y0));
    return share > 0 && share < EDGE_MAX_INK_SHARE;
}

// Columns of a block of the blurred page (BlurredInkRow::BlockFn) at most.
constexpr int BLOCK = 64;

using InkRule = BlurredInkRow::Rule;

// Whether any of the n bytes at p lies in [lo, lo + span]; written without an early exit so that
// the compiler can vectorise it.
bool anyCandidate(const std::uint8_t* p, int n, std::uint8_t lo, std::uint8_t span) {
    unsigned any = 0;
    for (int i = 0; i < n; ++i) {
        any |= static_cast<std::uint8_t>(p[i] - lo) <= span ? 1u : 0u;
    }
    return any != 0;
}

// Whether the neighbourhood of columns [x0, x1) holds a value that may map to ink.
bool candidateBlock(const std::array<const std::uint8_t*, 3>& rows, const InkRule& rule, int x0, int x1) {
    const int c0 = std::max(x0 - 1, 0);
    const int c1 = std::min(x1 + 1, rule.width);
    return anyCandidate(rows[0] + c0, c1 - c0, rule.inkLo, rule.inkSpan) ||
           anyCandidate(rows[1] + c0, c1 - c0, rule.inkLo, rule.inkSpan) ||
           anyCandidate(rows[2] + c0, c1 - c0, rule.inkLo, rule.inkSpan);
}

// The sum of the three table values of column x (clamped to the row).
unsigned columnSum(const std::array<const std::uint8_t*, 3>& rows, const InkRule& rule, int x) {
    x = std::clamp(x, 0, rule.width - 1);
    const Lut& lut = *rule.lut;
    return lut[rows[0][x]] + lut[rows[1][x]] + lut[rows[2][x]];
}

std::uint64_t inkBlockPortable(const std::array<const std::uint8_t*, 3>& rows, const InkRule& rule, int x0,
                               int n) {
    // Many blocks hold no value the table maps to ink and need no sums.
    if (!candidateBlock(rows, rule, x0, x0 + n)) {
        return 0;
    }
    std::array<unsigned, BLOCK + 2> column{};
    for (int i = 0; i < n + 2; ++i) {
        column[static_cast<std::size_t>(i)] = columnSum(rows, rule, x0 - 1 + i);
    }
    std::uint64_t ink = 0;
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const unsigned sum = column[k] + column[k + 1] + column[k + 2];
        ink |= static_cast<std::uint64_t>(sum <= rule.sumLimit ? 1 : 0) << i;
    }
    return ink;
}

constexpr int PORTABLE_BLOCK = 32;

// The first and last ink column of [from, to) for the portable blocks: column sums are dear
// without a vector table lookup, so they are made one at a time from the end the search starts
// at, in the blocks that hold a value mapping to ink, and the search stops at the first ink.
int firstInkPortable(const std::array<const std::uint8_t*, 3>& rows, const InkRule& rule, int from, int to) {
    for (int x0 = from; x0 < to; x0 += PORTABLE_BLOCK) {
        const int x1 = std::min(to, x0 + PORTABLE_BLOCK);
        if (!candidateBlock(rows, rule, x0, x1)) {
            continue;
        }
        unsigned left = columnSum(rows, rule, x0 - 1);
        unsigned mid = columnSum(rows, rule, x0);
        for (int x = x0; x < x1; ++x) {
            const unsigned right = columnSum(rows, rule, x + 1);
            if (left + mid + right <= rule.sumLimit) {
                return x;
            }
            left = mid;
            mid = right;
        }
    }
    return -1;
}

int lastInkPortable(const std::array<const std::uint8_t*, 3>& rows, const InkRule& rule, int from, int to) {
    for (int x1 = to; x1 > from; x1 -= PORTABLE_BLOCK) {
        const int x0 = std::max(from, x1 - PORTABLE_BLOCK);
        if (!candidateBlock(rows, rule, x0, x1)) {
            continue;
        }
        unsigned right = columnSum(rows, rule, x1);
        unsigned mid = columnSum(rows, rule, x1 - 1);
        for (int x = x1 - 1; x >= x0; --x) {
            const unsigned left = columnSum(rows, rule, x - 1);
            if (left + mid + right <= rule.sumLimit) {
                return x;
            }
            right = mid;
            mid = left;
        }
    }
    return -1;
}

// First and last column of a source row holding a value in [lo, lo + span], or -1; whole chunks
// are tested first.
constexpr int CHUNK = 32;

int firstCandidatePortable(const std::uint8_t* row, int w, std::uint8_t lo, std::uint8_t span) {
    for (int x = 0; x < w; x += CHUNK) {
        const int n = std::min(CHUNK, w - x);
        if (anyCandidate(row + x, n, lo, span)) {
            for (int i = 0;; ++i) {
                if (static_cast<std::uint8_t>(row[x + i] - lo) <= span) {
                    return x + i;
                }
            }
        }
    }
    return -1;
}

int lastCandidatePortable(const std::uint8_t* row, int w, std::uint8_t lo, std::uint8_t span) {
    for (int end = w; end > 0; end -= CHUNK) {
        const int x = std::max(end - CHUNK, 0);
        if (anyCandidate(row + x, end - x, lo, span)) {
            for (int i = end - 1;; --i) {
                if (static_cast<std::uint8_t>(row[i] - lo) <= span) {
                    return i;
                }
            }
        }
    }
    return -1;
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) int firstCandidateAvx512(const std::uint8_t* row, int w,
                                                                     std::uint8_t lo, std::uint8_t span) {
    const __m512i vlo = _mm512_set1_epi8(static_cast<char>(lo));
    const __m512i vspan = _mm512_set1_epi8(static_cast<char>(span));
    for (int x = 0; x < w; x += 64) {
        const __mmask64 valid = w - x >= 64 ? ~__mmask64{0} : (__mmask64{1} << (w - x)) - 1;
        const __m512i v = _mm512_maskz_loadu_epi8(valid, row + x);
        const __mmask64 hit = _mm512_mask_cmple_epu8_mask(valid, _mm512_sub_epi8(v, vlo), vspan);
        if (hit != 0) {
            return x + std::countr_zero(hit);
        }
    }
    return -1;
}

__attribute__((target("avx512f,avx512bw"))) int lastCandidateAvx512(const std::uint8_t* row, int w,
                                                                    std::uint8_t lo, std::uint8_t span) {
    const __m512i vlo = _mm512_set1_epi8(static_cast<char>(lo));
    const __m512i vspan = _mm512_set1_epi8(static_cast<char>(span));
    for (int end = w; end > 0; end -= 64) {
        const int x = std::max(end - 64, 0);
        const __mmask64 valid = end - x >= 64 ? ~__mmask64{0} : (__mmask64{1} << (end - x)) - 1;
        const __m512i v = _mm512_maskz_loadu_epi8(valid, row + x);
        const __mmask64 hit = _mm512_mask_cmple_epu8_mask(valid, _mm512_sub_epi8(v, vlo), vspan);
        if (hit != 0) {
            return x + 63 - std::countl_zero(hit);
        }
    }
    return -1;
}

__attribute__((target("avx2"))) int firstCandidateAvx2(const std::uint8_t* row, int w, std::uint8_t lo,
                                                       std::uint8_t span) {
    const __m256i vlo = _mm256_set1_epi8(static_cast<char>(lo));
    const __m256i vspan = _mm256_set1_epi8(static_cast<char>(span));
    int x = 0;
    for (; x + 32 <= w; x += 32) {
        const __m256i d = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x)), vlo);
        const auto hit =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(d, vspan), d)));
        if (hit != 0) {
            return x + std::countr_zero(hit);
        }
    }
    const int tail = firstCandidatePortable(row + x, w - x, lo, span);
    return tail < 0 ? -1 : x + tail;
}

__attribute__((target("avx2"))) int lastCandidateAvx2(const std::uint8_t* row, int w, std::uint8_t lo,
                                                      std::uint8_t span) {
    const __m256i vlo = _mm256_set1_epi8(static_cast<char>(lo));
    const __m256i vspan = _mm256_set1_epi8(static_cast<char>(span));
    int end = w;
    for (; end >= 32; end -= 32) {
        const __m256i d =
            _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + end - 32)), vlo);
        const auto hit =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(d, vspan), d)));
        if (hit != 0) {
            return end - 1 - std::countl_zero(hit);
        }
    }
    return lastCandidatePortable(row, end, lo, span);
}

constexpr std::array<std::uint8_t, 64> WIDEN_INDEX = [] {
    std::array<std::uint8_t, 64> index{};
    for (std::size_t i = 0; i < index.size(); ++i) {
        index[i] = static_cast<std::uint8_t>(i / 2);
    }
    return index;
}();

// The nine sums of a block as 16-bit lanes: the three rows' table values (a 64-byte lookup as
// two two-register permutes) added down, then each column sum added to its neighbours', the
// ones past the block's ends put in from the scalar edge columns.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::uint64_t inkBlockVbmi(
    const std::array<const std::uint8_t*, 3>& rows, const InkRule& rule, int x0, int n) {
    const Lut& lut = *rule.lut;
    const __m512i t0 = _mm512_loadu_si512(lut.data());
    const __m512i t1 = _mm512_loadu_si512(lut.data() + 64);
    const __m512i t2 = _mm512_loadu_si512(lut.data() + 128);
    const __m512i t3 = _mm512_loadu_si512(lut.data() + 192);
    const __mmask64 valid = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
    const int xl = std::max(x0 - 1, 0);
    const int xr = std::min(x0 + n, rule.width - 1);
    // Bytes 0..31 and 32..63 widened to 16 bits: byte 2i takes byte i (or 32 + i), byte 2i + 1 is 0.
    const __m512i widenLo = _mm512_loadu_si512(WIDEN_INDEX.data());
    const __m512i widenHi = _mm512_add_epi8(widenLo, _mm512_set1_epi8(32));
    constexpr __mmask64 evenBytes = 0x5555555555555555;
    __m512i lo = _mm512_setzero_si512();  // column sums of lanes 0..31
    __m512i hi = _mm512_setzero_si512();  // of lanes 32..63
    unsigned left = 0;
    unsigned right = 0;
    for (const std::uint8_t* row : rows) {
        const __m512i v = _mm512_maskz_loadu_epi8(valid, row + x0);
        const __m512i m = _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), _mm512_permutex2var_epi8(t0, v, t1),
                                                 _mm512_permutex2var_epi8(t2, v, t3));
        lo = _mm512_add_epi16(lo, _mm512_maskz_permutexvar_epi8(evenBytes, widenLo, m));
        hi = _mm512_add_epi16(hi, _mm512_maskz_permutexvar_epi8(evenBytes, widenHi, m));
        left += lut[row[xl]];
        right += lut[row[xr]];
    }
    // Lane i of a two-register permute picks lane idx of lo (idx < 32) or idx - 32 of hi.
    const __m512i down = _mm512_set_epi16(62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                                          45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31);
    const __m512i downLo = _mm512_set_epi16(30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                            14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0);
    const __m512i up = _mm512_set_epi16(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                        15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m512i upHi = _mm512_set_epi16(63, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48,
                                          47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
    const __m512i edgeLeft = _mm512_set1_epi16(static_cast<short>(left));
    const __m512i edgeRight = _mm512_set1_epi16(static_cast<short>(right));
    // Left neighbours: lane i takes column i - 1, lane 0 the column left of the block.
    const __m512i leftLo = _mm512_mask_mov_epi16(_mm512_permutex2var_epi16(lo, downLo, hi), 1, edgeLeft);
    const __m512i leftHi = _mm512_permutex2var_epi16(lo, down, hi);
    // Right neighbours: lane i takes column i + 1, lane n - 1 the column right of the block.
    const std::uint64_t lastLane = std::uint64_t{1} << (n - 1);
    const __m512i rightLo = _mm512_mask_mov_epi16(_mm512_permutex2var_epi16(lo, up, hi),
                                                  static_cast<__mmask32>(lastLane), edgeRight);
    const __m512i rightHi = _mm512_mask_mov_epi16(_mm512_permutex2var_epi16(lo, upHi, hi),
                                                  static_cast<__mmask32>(lastLane >> 32), edgeRight);
    const __m512i limit = _mm512_set1_epi16(static_cast<short>(rule.sumLimit));
    const __mmask32 inkLo =
        _mm512_cmple_epu16_mask(_mm512_add_epi16(_mm512_add_epi16(leftLo, lo), rightLo), limit);
    const __mmask32 inkHi =
        _mm512_cmple_epu16_mask(_mm512_add_epi16(_mm512_add_epi16(leftHi, hi), rightHi), limit);
    return ((static_cast<std::uint64_t>(inkHi) << 32) | inkLo) & valid;
}

// The first and last ink column of [from, to), a block of 64 at a time.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int firstInkVbmi(
    const std::array<const std::uint8_t*, 3>& rows, const InkRule& rule, int from, int to) {
    for (int x = from; x < to; x += BLOCK) {
        if (const std::uint64_t ink = inkBlockVbmi(rows, rule, x, std::min(BLOCK, to - x)); ink != 0) {
            return x + std::countr_zero(ink);
        }
    }
    return -1;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int lastInkVbmi(
    const std::array<const std::uint8_t*, 3>& rows, const InkRule& rule, int from, int to) {
    for (int x = to; x > from; x -= BLOCK) {
        const int begin = std::max(from, x - BLOCK);
        if (const std::uint64_t ink = inkBlockVbmi(rows, rule, begin, x - begin); ink != 0) {
            return begin + 63 - std::countl_zero(ink);
        }
    }
    return -1;
}
#endif

struct InkPaths {
    BlurredInkRow::BlockFn block = inkBlockPortable;
    int blockWidth = PORTABLE_BLOCK;  // columns a block call covers at most (the portable sums are dearer)
    BlurredInkRow::SearchFn firstInk = firstInkPortable;
    BlurredInkRow::SearchFn lastInk = lastInkPortable;
    BlurredInkRow::CandidateFn firstCandidate = firstCandidatePortable;
    BlurredInkRow::CandidateFn lastCandidate = lastCandidatePortable;
};

// Chosen at the call rather than by an ifunc resolver, which runs before a sanitizer's runtime
// is ready.
InkPaths inkPaths(InkPath path) {
    InkPaths paths;
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    static const bool vbmi = avx512 && __builtin_cpu_supports("avx512vbmi");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (path == InkPath::Portable) {
        return paths;
    }
    const bool best = path == InkPath::Best;
    if (best && avx512) {
        paths.firstCandidate = firstCandidateAvx512;
        paths.lastCandidate = lastCandidateAvx512;
    } else if (avx2) {
        paths.firstCandidate = firstCandidateAvx2;
        paths.lastCandidate = lastCandidateAvx2;
    }
    if (best && vbmi) {
        paths.block = inkBlockVbmi;
        paths.blockWidth = BLOCK;
        paths.firstInk = firstInkVbmi;
        paths.lastInk = lastInkVbmi;
    }
#else
    (void)path;
#endif
    return paths;
}

// The analysis both content boxes start from: the grey page with its table, the threshold, and
// the ink profile with the edge specks removed.
struct Analysis {
    CropGrey grey;
    double threshold;
    InkProfile ink;
};

int inkLimit(double threshold) {
    // Levels are whole numbers, so v <= t is v <= floor(t); below 0 nothing is ink.
    return static_cast<int>(std::clamp(std::floor(threshold), -1.0, 255.0));
}

Analysis analyse(const Image& img, double power, std::string_view background_color, const Image* greyOfImg) {
    const double threshold = threshold_from_power(power);
    CropGrey grey = cropGrey(img, background_color, greyOfImg);
    InkProfile ink = blurredInkProfile(grey.grey(), grey.lut, inkLimit(threshold));
    ink.ignorePixelsNearEdge();
    return Analysis{std::move(grey), threshold, std::move(ink)};
}

}  // namespace

BlurredInkRow::BlurredInkRow(const Image& grey, const Lut& lut, int limit, InkPath path)
    : grey_(grey), spans_(static_cast<std::size_t>(std::max(grey.height(), 0))) {
    const InkPaths paths = inkPaths(path);
    block_ = paths.block;
    blockWidth_ = paths.blockWidth;
    firstInk_ = paths.firstInk;
    lastInk_ = paths.lastInk;
    firstCandidate_ = paths.firstCandidate;
    lastCandidate_ = paths.lastCandidate;
    int inkLo = 256;
    int inkHi = -1;
    for (int v = 0; v < 256; ++v) {
        if (lut[static_cast<std::size_t>(v)] <= limit) {
            inkLo = std::min(inkLo, v);
            inkHi = std::max(inkHi, v);
        }
    }
    none_ = inkLo > inkHi;
    rule_.lut = &lut;
    rule_.width = grey.width();
    if (!none_) {
        rule_.sumLimit = 9u * static_cast<unsigned>(limit) + 4u;
        rule_.inkLo = static_cast<std::uint8_t>(inkLo);
        rule_.inkSpan = static_cast<std::uint8_t>(inkHi - inkLo);
    }
}

void BlurredInkRow::select(int y) {
    const int h = grey_.height();
    const std::array<int, 3> ys{std::max(y - 1, 0), y, std::min(y + 1, h - 1)};
    begin_ = 0;
    end_ = 0;
    if (none_) {
        return;
    }
    int first = grey_.width();
    int last = -1;
    for (std::size_t k = 0; k < 3; ++k) {
        rows_[k] = grey_.row(ys[k]);
        const Span s = span(ys[k]);
        if (s.first >= 0) {
            first = std::min(first, s.first);
            last = std::max(last, s.last);
        }
    }
    if (last >= 0) {
        begin_ = std::max(first - 1, 0);
        end_ = std::min(last + 2, grey_.width());
    }
}

int BlurredInkRow::first(int from, int to) const {
    return firstInk_(rows_, rule_, std::max(from, begin_), std::min(to, end_));
}

int BlurredInkRow::last(int from, int to) const {
    return lastInk_(rows_, rule_, std::max(from, begin_), std::min(to, end_));
}

std::uint32_t BlurredInkRow::count(int from, int to) const {
    from = std::max(from, begin_);
    to = std::min(to, end_);
    std::uint32_t n = 0;
    for (int x = from; x < to; x += blockWidth_) {
        n +=
            static_cast<std::uint32_t>(std::popcount(block_(rows_, rule_, x, std::min(blockWidth_, to - x))));
    }
    return n;
}

void BlurredInkRow::inkColumns(int from, int to, int offset, std::vector<int>& out) const {
    from = std::max(from, begin_);
    to = std::min(to, end_);
    for (int x = from; x < to; x += blockWidth_) {
        for (std::uint64_t ink = block_(rows_, rule_, x, std::min(blockWidth_, to - x)); ink != 0;
             ink &= ink - 1) {
            out.push_back(x + std::countr_zero(ink) - offset);
        }
    }
}

BlurredInkRow::Span BlurredInkRow::span(int y) {
    Span& s = spans_[static_cast<std::size_t>(y)];
    if (!s.known) {
        const std::uint8_t* row = grey_.row(y);
        const int w = grey_.width();
        // Rows are searched from both ends, a few lines each, so the prefetcher does not see a
        // stream: ask for those lines of a row a few rows ahead.
        if (y + 4 < grey_.height()) {
            const std::uint8_t* ahead = grey_.row(y + 4);
            for (int k = 0; k < 4 * 64 && k < w; k += 64) {
                __builtin_prefetch(ahead + k);
                __builtin_prefetch(ahead + (w - 1 - k));
            }
        }
        s.first = firstCandidate_(row, w, rule_.inkLo, rule_.inkSpan);
        s.last = s.first < 0 ? -1 : lastCandidate_(row, w, rule_.inkLo, rule_.inkSpan);
        s.known = true;
    }
    return s;
}

InkProfile blurredInkProfile(const Image& grey, const Lut& lut, int limit, InkPath path) {
    InkProfile profile(grey.width(), grey.height());
    BlurredInkRow row(grey, lut, limit, path);
    for (int y = 0; y < grey.height(); ++y) {
        row.select(y);
        profile.addRow(y, row);
    }
    return profile;
}

InkProfile::InkProfile(int width, int height)
    : width_(width),
      height_(height),
      bandW_(static_cast<int>(EDGE_BAND * width)),
      bandH_(static_cast<int>(EDGE_BAND * height)),
      bottomStart_(static_cast<int>((1.0 - EDGE_BAND) * height)),
      rightStart_(static_cast<int>((1.0 - EDGE_BAND) * width)),
      rows_(static_cast<std::size_t>(std::max(height, 0))) {}

void InkProfile::addRow(int y, const InkRow& ink) {
    Row& r = rows_.at(static_cast<std::size_t>(y));
    const int w = width_;
    r.first = ink.first(0, w);
    if (r.first < 0) {
        return;
    }
    r.last = ink.last(r.first, w);
    r.firstInner = r.first >= bandW_ ? r.first : ink.first(bandW_, w);
    r.lastInner = r.last < rightStart_ ? r.last : ink.last(r.first, rightStart_);
    if (r.first < bandW_) {
        r.left = ink.count(r.first, bandW_);
    }
    if (r.last >= rightStart_) {
        r.right = ink.count(rightStart_, r.last + 1);
    }
    if (y < bandH_ || y >= bottomStart_) {
        r.all = ink.count(r.first, r.last + 1);
    }
}

void InkProfile::ignorePixelsNearEdge() {
    // The same bands in the same order as on a mask; each sees what the ones before it left.
    const auto rowBand = [&](int y0, int y1) {
        std::uint64_t ink = 0;
        for (int y = std::max(y0, 0); y < y1; ++y) {
            ink += rows_[static_cast<std::size_t>(y)].cleared ? 0 : rows_[static_cast<std::size_t>(y)].all;
        }
        if (sparseBand(ink, 0, width_, y0, y1)) {
            for (int y = y0; y < y1; ++y) {
                rows_[static_cast<std::size_t>(y)].cleared = true;
            }
        }
    };
    rowBand(0, bandH_);
    rowBand(bottomStart_, height_);
    const auto columnBand = [&](int x0, int x1, std::uint32_t Row::*count) {
        std::uint64_t ink = 0;
        for (const Row& r : rows_) {
            ink += r.cleared ? 0 : r.*count;
        }
        return sparseBand(ink, x0, x1, 0, height_);
    };
    leftCleared_ = columnBand(0, bandW_, &Row::left);
    rightCleared_ = columnBand(rightStart_, width_, &Row::right);
}

std::optional<Rect> InkProfile::boundingBox(int rowEnd) const {
    rowEnd = std::clamp(rowEnd, 0, height_);
    // Columns that may still hold ink.
    const int lo = leftCleared_ ? bandW_ : 0;
    const int hi = rightCleared_ ? rightStart_ : width_;
    Rect box{width_, -1, -1, -1};
    for (int y = 0; y < rowEnd; ++y) {
        const Row& r = rows_[static_cast<std::size_t>(y)];
        if (r.cleared || r.first < 0) {
            continue;
        }
        const int first = lo == 0 ? r.first : r.firstInner;
        const int last = hi == width_ ? r.last : r.lastInner;
        if (first < 0 || last < 0 || first >= hi || last < lo) {
            continue;
        }
        box.left = std::min(box.left, first);
        box.right = std::max(box.right, last + 1);
        box.top = box.top < 0 ? y : box.top;
        box.bottom = y + 1;
    }
    if (box.top < 0) {
        return std::nullopt;
    }
    return box;
}

bool box_intersect(const Box& box1, const Box& box2, BoxDistance max_dist) {
    return !(box2.x0 - max_dist.dx > box1.x1 || box2.x1 + max_dist.dx < box1.x0 ||
             box2.y0 - max_dist.dy > box1.y1 || box2.y1 + max_dist.dy < box1.y0);
}

std::vector<Box> merge_boxes(std::vector<Box> boxes, BoxDistance max_dist_tolerated) {
    // Each merge restarts the scan at the first box. The boxes before the merge point are
    // already known to touch nothing after them except, possibly, the merged box that was just
    // put at the end; `clean` counts them so that they are tested against that box only. The
    // result is the same as rescanning everything, at quadratic instead of cubic cost.
    std::size_t clean = 0;
    std::size_t j = 0;
    while (j + 1 < boxes.size()) {
        const Box current = boxes[j];
        std::vector<std::size_t> touching;
        if (j < clean) {
            if (box_intersect(current, boxes.back(), max_dist_tolerated)) {
                touching.push_back(boxes.size() - 1);
            }
        } else {
            for (std::size_t k = j + 1; k < boxes.size(); ++k) {
                if (box_intersect(current, boxes[k], max_dist_tolerated)) {
                    touching.push_back(k);
                }
            }
        }
        if (touching.empty()) {
            ++j;
            continue;
        }
        Box merged = current;
        std::vector<Box> next(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(j));
        next.reserve(boxes.size() - touching.size());
        std::size_t t = 0;
        for (std::size_t k = j + 1; k < boxes.size(); ++k) {
            if (t < touching.size() && touching[t] == k) {
                const Box& b = boxes[k];
                merged = {std::min(merged.x0, b.x0), std::max(merged.x1, b.x1), std::min(merged.y0, b.y0),
                          std::max(merged.y1, b.y1)};
                ++t;
            } else {
                next.push_back(boxes[k]);
            }
        }
        next.push_back(merged);
        boxes = std::move(next);
        clean = j;
        j = 0;
    }
    return boxes;
}

std::optional<Rect> get_bbox_crop_margin(const Image& img, double power, std::string_view background_color,
                                         const Image* grey, Histogram* levels) {
    const Analysis a = analyse(img, power, background_color, grey);
    if (levels != nullptr) {
        *levels = a.grey.levels;
    }
    return a.ink.boundingBox(img.height());
}

std::optional<Rect> get_bbox_crop_margin_page_number(const Image& img, double power,
                                                     std::string_view background_color, const Image* grey,
                                                     Histogram* levels) {
    const Analysis a = analyse(img, power, background_color, grey);
    if (levels != nullptr) {
        *levels = a.grey.levels;
    }
    const auto content = a.ink.boundingBox(img.height());
    if (!content) {
        return std::nullopt;
    }
    const int w = img.width();
    const int h = img.height();
    const int wh = static_cast<int>(h * WINDOW_H);
    const int windowTop = content->bottom - wh;

    // Shapes of dark pixels in the bottom strip of the content; rows above the page are background.
    // The ink of the window's rows is found again, as for the profile: cheaper than keeping it.
    std::vector<Box> boxes;
    std::vector<int> dark;
    BlurredInkRow ink(a.grey.grey(), a.grey.lut, inkLimit(a.threshold), InkPath::Best);
    for (int y = std::max(windowTop, 0); y < std::min(content->bottom, h); ++y) {
        ink.select(y);
        dark.clear();
        ink.inkColumns(content->left, content->right, content->left, dark);
        for (const auto& [x0, x1] : group_close_values(dark, MAX_DIST_W * w)) {
            boxes.push_back({x0, x1, y - windowTop, y - windowTop});
        }
    }
    boxes = merge_boxes(std::move(boxes), {MAX_DIST_W * w, MAX_DIST_H * h});
    std::erase_if(
        boxes, [&](const Box& b) { return b.x1 - b.x0 < MIN_SHAPE_W * w || b.y1 - b.y0 < MIN_SHAPE_H * h; });

    std::optional<int> lowestTop;
    for (const Box& b : boxes) {
        if (b.y1 == wh - 1) {
            lowestTop = std::min(lowestTop.value_or(b.y0), b.y0);
        }
    }
    const int m0 = lowestTop.value_or(0);
    std::vector<Box> candidates;
    std::copy_if(boxes.begin(), boxes.end(), std::back_inserter(candidates),
                 [&](const Box& b) { return b.y1 >= m0; });

    const bool pageNumber = candidates.size() == 1 &&
                            candidates[0].x1 - candidates[0].x0 <= MAX_SHAPE_W * w &&
                            candidates[0].y1 - candidates[0].y0 <= std::max(MAX_SHAPE_H * h, 3.0);
    if (!pageNumber) {
        return content;
    }
    // Leave out the number's top row, the row above it and everything below.
    return a.ink.boundingBox(windowTop + candidates[0].y0 - 1);
}

}  // namespace ikm
