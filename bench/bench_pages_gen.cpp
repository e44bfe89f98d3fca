// Writes a reproducible set of comic-like pages for the page-chain benchmarks: panels of
// line art, screentone and hatching, text balloons, margins and page numbers, with some
// colour pages, spreads (twice as wide), black-bordered pages and grey art stored as RGB.
//
//   bench_pages_gen OUT [--pages N] [--webtoon N] [--seed S] [--threads T]
//
// OUT receives one folder per set: 2000x3000-jpeg, 2000x3000-png, 3000x4400-jpeg and
// 3000x4400-png (N pages each, default 60), and with --webtoon N a folder "webtoon" of N
// colour strips of 800 x 12000 (JPEG). OUT/pages.tsv lists set, file, width, height and
// the channel count a decoder gives (1 grey, 3 colour), for memory budgets. The same seed
// gives the same files whatever the thread count: every page has its own generator.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/codec/encode.h"
#include "image/colour.h"
#include "image/font.h"
#include "image/geometry.h"
#include "image/image.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/worker_pool.h"

namespace {

using namespace ikm;
namespace fs = std::filesystem;

// splitmix64: tiny, fast and the same on every platform (std distributions are not).
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi] (inclusive).
    int range(int lo, int hi) {
        return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    bool chance(double p) { return unit() < p; }

private:
    std::uint64_t state_;
};

std::uint64_t pageSeed(std::uint64_t seed, std::string_view set, int index) {
    std::uint64_t h = seed ^ 0xCBF29CE484222325ull;
    for (const char c : set) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    }
    return h ^ (static_cast<std::uint64_t>(index) * 0x9E3779B97F4A7C15ull);
}

// ---- drawing on Grey or RGB images (Grey takes the grey value of each colour) ----

void plot(Image& img, int x, int y, Colour c) {
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) {
        return;
    }
    std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(img.channels());
    if (img.mode() == ImageMode::RGB) {
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    } else {
        p[0] = greyValue(c);
    }
}

void span(Image& img, int y, int x0, int x1, Colour c) {
    if (y < 0 || y >= img.height()) {
        return;
    }
    x0 = std::max(x0, 0);
    x1 = std::min(x1, img.width() - 1);
    for (int x = x0; x <= x1; ++x) {
        plot(img, x, y, c);
    }
}

void fillEllipse(Image& img, double cx, double cy, double rx, double ry, Colour c) {
    if (rx <= 0 || ry <= 0) {
        return;
    }
    const int y0 = static_cast<int>(std::floor(cy - ry));
    const int y1 = static_cast<int>(std::ceil(cy + ry));
    for (int y = y0; y <= y1; ++y) {
        const double dy = (y + 0.5 - cy) / ry;
        if (dy * dy > 1.0) {
            continue;
        }
        const double half = rx * std::sqrt(1.0 - dy * dy);
        span(img, y, static_cast<int>(std::lround(cx - half)), static_cast<int>(std::lround(cx + half)) - 1,
             c);
    }
}

void ring(Image& img, double cx, double cy, double rx, double ry, double width, Colour ink, Colour inside) {
    fillEllipse(img, cx, cy, rx + width / 2, ry + width / 2, ink);
    fillEllipse(img, cx, cy, rx - width / 2, ry - width / 2, inside);
}

// A stroke of round pen tips along the segment.
void line(Image& img, double x0, double y0, double x1, double y1, double width, Colour c) {
    const double length = std::hypot(x1 - x0, y1 - y0);
    const int steps = std::max(1, static_cast<int>(length));
    const double r = std::max(0.5, width / 2);
    for (int i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        fillEllipse(img, x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, r, r, c);
    }
}

// A wandering ink line, like a contour of a figure or fold of cloth.
void stroke(Image& img, Rng& rng, const Rect& box, double scale) {
    double x = rng.range(box.left, box.right - 1);
    double y = rng.range(box.top, box.bottom - 1);
    double angle = rng.unit() * 6.283185307;
    const double width = (1.5 + rng.unit() * 3.0) * scale;
    const int segments = rng.range(10, 60);
    for (int i = 0; i < segments; ++i) {
        angle += (rng.unit() - 0.5) * 0.6;
        const double step = (6 + rng.unit() * 10) * scale;
        const double nx = std::clamp(x + std::cos(angle) * step, double(box.left), double(box.right - 1));
        const double ny = std::clamp(y + std::sin(angle) * step, double(box.top), double(box.bottom - 1));
        line(img, x, y, nx, ny, width, BLACK);
        x = nx;
        y = ny;
    }
}

// Round dots on a 45 degree lattice; `coverage` (0..1) grows the dots from top to bottom
// by `gradient` (a tone that darkens downwards when gradient > 0).
void screentone(Image& img, const Rect& box, double period, double coverage, double gradient, Colour ink) {
    constexpr double INV_SQRT2 = 0.70710678118654752;
    for (int y = box.top; y < box.bottom; ++y) {
        const double t = box.height() > 1 ? static_cast<double>(y - box.top) / (box.height() - 1) : 0.0;
        const double cov = std::clamp(coverage + gradient * (t - 0.5), 0.02, 0.9);
        const double radius = std::sqrt(cov / 3.14159265) * period;
        const double r2 = radius * radius;
        for (int x = box.left; x < box.right; ++x) {
            const double u = (x + y) * INV_SQRT2 / period;
            const double v = (x - y) * INV_SQRT2 / period;
            const double du = (u - std::round(u)) * period;
            const double dv = (v - std::round(v)) * period;
            if (du * du + dv * dv <= r2) {
                plot(img, x, y, ink);
            }
        }
    }
}

// Parallel lines at an angle, clipped to the box.
void hatch(Image& img, const Rect& box, double spacing, double angle, double width, Colour ink) {
    const double ca = std::cos(angle);
    const double sa = std::sin(angle);
    const double half = width / 2;
    for (int y = box.top; y < box.bottom; ++y) {
        for (int x = box.left; x < box.right; ++x) {
            const double d = x * ca + y * sa;
            const double m = d - std::floor(d / spacing) * spacing;
            if (m < half || spacing - m < half) {
                plot(img, x, y, ink);
            }
        }
    }
}

void speedLines(Image& img, Rng& rng, const Rect& box, double scale) {
    const double cx = (box.left + box.right) / 2.0;
    const double cy = (box.top + box.bottom) / 2.0;
    const double reach = std::hypot(box.width(), box.height()) / 2;
    const int count = rng.range(40, 90);
    for (int i = 0; i < count; ++i) {
        const double a = rng.unit() * 6.283185307;
        const double inner = reach * (0.35 + rng.unit() * 0.3);
        const double x0 = std::clamp(cx + std::cos(a) * inner, double(box.left), double(box.right - 1));
        const double y0 = std::clamp(cy + std::sin(a) * inner, double(box.top), double(box.bottom - 1));
        const double x1 = std::clamp(cx + std::cos(a) * reach, double(box.left), double(box.right - 1));
        const double y1 = std::clamp(cy + std::sin(a) * reach, double(box.top), double(box.bottom - 1));
        line(img, x0, y0, x1, y1, (1 + rng.unit() * 2) * scale, BLACK);
    }
}

constexpr std::string_view WORDS[] = {"WHAT",  "IS",     "THAT", "NOISE", "WE",      "HAVE", "TO",    "GO",
                                      "NOW",   "THE",    "SHIP", "IS",    "LEAVING", "WAIT", "FOR",   "ME",
                                      "I",     "KNEW",   "IT",   "RUN",   "HOLD",    "ON",   "TIGHT", "NEVER",
                                      "AGAIN", "LISTEN", "THIS", "TIME",  "STAY",    "HERE", "WHY",   "NOT"};

std::string words(Rng& rng, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += WORDS[rng.range(0, static_cast<int>(std::size(WORDS)) - 1)];
    }
    return text;
}

// Text centred at (cx, baseline): the real face when the system has one, otherwise blocks
// of glyph size (a machine without fonts still gets text-like ink).
void text(Image& img, const Font* font, std::string_view s, double cx, int baseline, int px, Colour ink) {
    if (font != nullptr) {
        drawOutlinedText(img, *font, s, cx, baseline, ink, ink, 0);
        return;
    }
    const int advance = px * 6 / 10;
    int x = static_cast<int>(cx) - static_cast<int>(s.size()) * advance / 2;
    for (const char c : s) {
        if (c != ' ') {
            fillRectangle(img, Rect{x + 1, baseline - px * 7 / 10, x + advance - 2, baseline}, ink);
        }
        x += advance;
    }
}

double textWidth(const Font* font, std::string_view s, int px) {
    return font != nullptr ? font->textWidth(s) : static_cast<double>(s.size()) * (px * 6 / 10);
}

// A speech balloon sized to its text, with a tail, in the upper half of the panel.
void balloon(Image& img, Rng& rng, const Font* font, int px, double scale) {
    std::vector<std::string> lines;
    double widest = 0;
    for (int i = rng.range(1, 3); i > 0; --i) {
        lines.push_back(words(rng, rng.range(2, 4)));
        widest = std::max(widest, textWidth(font, lines.back(), px));
    }
    const double rx = widest * 0.68 + 24 * scale;
    const double ry = lines.size() * px * 1.2 * 0.72 + 24 * scale;
    if (2 * rx + 20 > img.width() || 2 * ry + 20 > img.height()) {
        return;
    }
    const double cx = rx + 10 + rng.unit() * (img.width() - 2 * rx - 20);
    const double cy = ry + 10 + rng.unit() * std::max(0.0, img.height() * 0.5 - 2 * ry);
    // The tail first, so that the balloon's white covers its root.
    line(img, cx, cy, cx + (rng.unit() - 0.5) * rx, cy + ry * 1.6, 3 * scale, BLACK);
    ring(img, cx, cy, rx, ry, 3 * scale, BLACK, WHITE);
    const double first = cy - (lines.size() - 1) * px * 0.6 + px * 0.35;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text(img, font, lines[i], cx, static_cast<int>(first + i * px * 1.2), px, BLACK);
    }
}

const Colour PALETTE[] = {{120, 170, 220}, {240, 200, 160}, {200, 80, 70},  {90, 150, 90},
                          {230, 210, 90},  {150, 110, 180}, {250, 150, 60}, {70, 90, 140}};

// The art of one panel, drawn on an image of the panel's size (so that nothing spills over
// the panel border).
Image panelArt(Rng& rng, const Font* font, int px, Size size, ImageMode mode, bool colour, double scale) {
    Image img(size.width, size.height, mode, WHITE);
    const Rect all{0, 0, size.width, size.height};
    // A centre that keeps a shape of radius r inside the panel where it fits.
    const auto inside = [&](double r, int extent) {
        return extent > 2 * r ? r + rng.unit() * (extent - 2 * r) : extent / 2.0;
    };
    if (colour) {
        fillRectangle(img, all, PALETTE[rng.range(0, 7)]);
        for (int i = rng.range(1, 3); i > 0; --i) {
            fillEllipse(img, rng.range(0, size.width), rng.range(0, size.height), rng.range(40, 200) * scale,
                        rng.range(40, 260) * scale, PALETTE[rng.range(0, 7)]);
        }
    }
    // Tone or hatching over part of the panel (a sky, a shadow).
    const int toneKind = rng.range(0, 3);
    const Rect part{0, 0, size.width, static_cast<int>(size.height * (0.3 + rng.unit() * 0.5))};
    if (toneKind == 1 || (toneKind == 2 && colour)) {
        screentone(img, part, (6 + rng.range(0, 3)) * scale, 0.15 + rng.unit() * 0.3, rng.unit() * 0.4,
                   Colour{30, 30, 30});
    } else if (toneKind == 2) {
        hatch(img, part, (7 + rng.range(0, 5)) * scale, 0.3 + rng.unit() * 2.5, 1.5 * scale,
              Colour{40, 40, 40});
    }
    if (rng.chance(0.2)) {
        speedLines(img, rng, all, scale);
    }
    // Solid blacks (hair, shadows), then heads, then contour lines.
    for (int i = rng.range(0, 3); i > 0; --i) {
        fillEllipse(img, rng.range(0, size.width), rng.range(0, size.height), rng.range(20, 120) * scale,
                    rng.range(20, 90) * scale, BLACK);
    }
    for (int i = rng.range(1, 3); i > 0; --i) {
        const double r = rng.range(30, 110) * scale;
        ring(img, inside(r, size.width), inside(r, size.height), r, r * 1.15, 3.5 * scale, BLACK,
             colour ? PALETTE[1] : WHITE);
    }
    for (int i = rng.range(15, 45); i > 0; --i) {
        stroke(img, rng, all, scale);
    }
    if (rng.chance(0.7)) {
        balloon(img, rng, font, px, scale);
    }
    return img;
}

struct PageSpec {
    std::string set;
    fs::path file;
    int width = 0;
    int height = 0;
    bool colour = false;   // colour art
    bool rgbFile = false;  // stored as RGB (colour art, or grey art saved as RGB)
    bool black = false;    // black margins around the panels
    bool scanned = false;  // paper tone and noise of a scan
    bool png = false;
    int number = 0;  // printed page number
    std::uint64_t seed = 0;
};

void addNoise(Image& img, Rng& rng) {
    std::uint64_t bits = 0;
    int left = 0;
    for (std::uint8_t& v : img.pixels()) {
        if (left == 0) {
            bits = rng.next();
            left = 21;
        }
        const int n = static_cast<int>(bits & 7) - 4;  // -4..3: a clean scan's grain
        bits >>= 3;
        --left;
        v = static_cast<std::uint8_t>(std::clamp(v + n, 0, 255));
    }
}

Image drawPage(const PageSpec& spec, const Font* font, int px) {
    Rng rng(spec.seed);
    const double scale = spec.height / 3000.0;
    const Colour paper = spec.black ? Colour{12, 12, 12} : (spec.scanned ? Colour{242, 240, 236} : WHITE);
    Image img(spec.width, spec.height, spec.rgbFile ? ImageMode::RGB : ImageMode::Grey, paper);

    const int marginX = static_cast<int>(spec.width * (0.05 + rng.unit() * 0.03));
    const int marginTop = static_cast<int>(spec.height * (0.04 + rng.unit() * 0.03));
    const int marginBottom = static_cast<int>(spec.height * 0.07);
    const int gutter = static_cast<int>(30 * scale);
    const int rows = rng.range(2, 4);
    const int contentH = spec.height - marginTop - marginBottom;
    int y = marginTop;
    for (int r = 0; r < rows; ++r) {
        const int rowH = r == rows - 1 ? marginTop + contentH - y
                                       : (contentH - gutter * (rows - 1)) / rows +
                                             static_cast<int>(rng.range(-40, 40) * scale);
        const int columns = spec.width > spec.height ? rng.range(2, 4) : rng.range(1, 2);
        int x = marginX;
        for (int c = 0; c < columns; ++c) {
            const int right = c == columns - 1
                                  ? spec.width - marginX
                                  : x + (spec.width - 2 * marginX - gutter * (columns - 1)) / columns;
            const Rect panel{x, y, right, y + rowH};
            paste(
                img,
                panelArt(rng, font, px, Size{panel.width(), panel.height()}, img.mode(), spec.colour, scale),
                x, y);
            drawRectangleOutline(img, panel, BLACK, std::max(2, static_cast<int>(5 * scale)));
            x = right + gutter;
        }
        y += rowH + gutter;
    }
    const Colour numberInk = spec.black ? WHITE : BLACK;
    text(img, font, std::to_string(spec.number), spec.width / 2.0, spec.height - marginBottom / 2,
         px * 7 / 10, numberInk);
    if (spec.scanned) {
        addNoise(img, rng);
    }
    return img;
}

// A webtoon strip: stacked colour panels with white gaps of varying height.
Image drawStrip(std::uint64_t seed, const Font* font, int px, int width, int height) {
    Rng rng(seed);
    Image img(width, height, ImageMode::RGB, WHITE);
    int y = rng.range(80, 300);
    while (y < height - 400) {
        const int h = std::min(rng.range(600, 1600), height - y - 100);
        const Rect panel{rng.chance(0.5) ? 0 : 40, y, rng.chance(0.5) ? width : width - 40, y + h};
        paste(img, panelArt(rng, font, px, Size{panel.width(), panel.height()}, ImageMode::RGB, true, 0.5),
              panel.left, panel.top);
        if (rng.chance(0.5)) {
            drawRectangleOutline(img, panel, BLACK, 3);
        }
        y += h + rng.range(150, 700);
    }
    return img;
}

struct Arguments {
    fs::path out;
    int pages = 60;
    int webtoon = 0;
    std::uint64_t seed = 20260101;
    unsigned threads = 0;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments a;
    bool haveOut = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::optional<long long> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            char* end = nullptr;
            const long long v = std::strtoll(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || v < 0) {
                return std::nullopt;
            }
            return v;
        };
        if (arg == "--pages" || arg == "--webtoon" || arg == "--seed" || arg == "--threads") {
            const auto v = value();
            if (!v) {
                return std::nullopt;
            }
            if (arg == "--pages") {
                a.pages = static_cast<int>(std::min(*v, 100000LL));
            } else if (arg == "--webtoon") {
                a.webtoon = static_cast<int>(std::min(*v, 10000LL));
            } else if (arg == "--seed") {
                a.seed = static_cast<std::uint64_t>(*v);
            } else {
                a.threads = static_cast<unsigned>(std::min(*v, 1024LL));
            }
        } else if (!haveOut && (arg.empty() || arg[0] != '-' || arg.size() == 1)) {
            a.out = arg;
            haveOut = true;
        } else {
            return std::nullopt;
        }
    }
    if (!haveOut) {
        return std::nullopt;
    }
    return a;
}

std::vector<PageSpec> pageSpecs(const Arguments& args) {
    struct Set {
        int width;
        int height;
        bool png;
    };
    const Set sets[] = {{2000, 3000, false}, {2000, 3000, true}, {3000, 4400, false}, {3000, 4400, true}};
    std::vector<PageSpec> specs;
    for (const Set& set : sets) {
        const std::string name =
            std::to_string(set.width) + "x" + std::to_string(set.height) + (set.png ? "-png" : "-jpeg");
        for (int i = 0; i < args.pages; ++i) {
            PageSpec s;
            s.set = name;
            s.seed = pageSeed(args.seed, name, i);
            // Cover and every sixth page in colour; grey art stored as RGB on some pages (as
            // many digital releases do); every tenth page a spread; every thirteenth page
            // with black margins.
            s.colour = i % 6 == 0;
            s.rgbFile = s.colour || i % 6 == 3;
            const bool spread = i % 10 == 5;
            s.black = i % 13 == 7;
            s.width = spread ? 2 * set.width : set.width;
            s.height = set.height;
            s.png = set.png;
            s.scanned = !set.png;  // JPEG sets look like scans, PNG sets like digital pages
            s.number = i + 1;
            char name3[32];
            std::snprintf(name3, sizeof name3, "page-%03d", i + 1);
            s.file = args.out / name / (std::string(name3) + (set.png ? ".png" : ".jpg"));
            specs.push_back(std::move(s));
        }
    }
    return specs;
}

int run(const Arguments& args) {
    const std::vector<PageSpec> specs = pageSpecs(args);
    for (const PageSpec& s : specs) {
        fs::create_directories(s.file.parent_path());
    }
    if (args.webtoon > 0) {
        fs::create_directories(args.out / "webtoon");
    }

    // Font objects are not shared between threads: each task opens its own at its size.
    const std::optional<fs::path> fontFile = findSansSerifFont();
    if (!fontFile) {
        std::cerr << "bench_pages_gen: no sans-serif font found; text is drawn as blocks\n";
    }

    struct Done {
        std::string line;  // a pages.tsv row, or an error
        bool ok = true;
    };
    WorkerPool<Done> pool(args.threads == 0 ? coreCount() : args.threads);
    for (const PageSpec& spec : specs) {
        pool.submit([spec, fontFile]() -> Done {
            try {
                const int px = static_cast<int>(40 * spec.height / 3000.0);
                std::unique_ptr<Font> f = fontFile ? std::make_unique<Font>(*fontFile, px) : nullptr;
                const Image img = drawPage(spec, f.get(), px);
                writeFile(spec.file,
                          spec.png ? encodePng(img) : encodeJpeg(img, JpegSettings{.quality = 90}));
                return {spec.set + "\t" + spec.file.filename().string() + "\t" + std::to_string(img.width()) +
                        "\t" + std::to_string(img.height()) + "\t" + std::to_string(img.channels())};
            } catch (const std::exception& e) {
                return {spec.file.string() + ": " + e.what(), false};
            }
        });
    }
    for (int i = 0; i < args.webtoon; ++i) {
        const std::uint64_t seed = pageSeed(args.seed, "webtoon", i);
        char name[32];
        std::snprintf(name, sizeof name, "strip-%02d.jpg", i + 1);
        const fs::path file = args.out / "webtoon" / name;
        pool.submit([seed, file, fontFile]() -> Done {
            try {
                constexpr int W = 800;
                constexpr int H = 12000;
                constexpr int PX = 26;
                std::unique_ptr<Font> f = fontFile ? std::make_unique<Font>(*fontFile, PX) : nullptr;
                const Image img = drawStrip(seed, f.get(), PX, W, H);
                writeFile(file, encodeJpeg(img, JpegSettings{.quality = 90}));
                return {"webtoon\t" + file.filename().string() + "\t" + std::to_string(W) + "\t" +
                        std::to_string(H) + "\t3"};
            } catch (const std::exception& e) {
                return {file.string() + ": " + e.what(), false};
            }
        });
    }

    std::vector<std::string> rows;
    int failures = 0;
    pool.waitAll([&](Done& d) {
        if (d.ok) {
            rows.push_back(std::move(d.line));
        } else {
            std::cerr << "bench_pages_gen: " << d.line << '\n';
            ++failures;
        }
    });
    std::sort(rows.begin(), rows.end());
    std::ofstream tsv(args.out / "pages.tsv");
    tsv << "set\tfile\twidth\theight\tchannels\n";
    for (const std::string& r : rows) {
        tsv << r << '\n';
    }
    if (!tsv) {
        std::cerr << "bench_pages_gen: cannot write " << (args.out / "pages.tsv").string() << '\n';
        return 1;
    }
    std::cout << "bench_pages_gen: " << rows.size() << " files in " << args.out.string() << '\n';
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) {
        std::cerr << "usage: bench_pages_gen OUT [--pages N] [--webtoon N] [--seed S] [--threads T]\n";
        return 2;
    }
    try {
        return run(*args);
    } catch (const std::exception& e) {
        std::cerr << "bench_pages_gen: " << e.what() << '\n';
        return 1;
    }
}
