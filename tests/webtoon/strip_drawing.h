#pragma once
// Generated webtoon strips for the splitter tests: white strips with textured panels at known
// rows, so that every expected gap and cut is known in advance.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "image/codec/encode.h"
#include "image/image.h"
#include "startup/shared/file_bytes.h"
#include "webtoon/panels.h"

namespace ikm::webtoon::test {

// A white RGB strip with every panel's rows filled with diagonal bands of dark and light
// grey between 5 % and 95 % of the width: every panel row holds edge pixels (the light side
// of a band border) and non-edge pixels, and the files stay small and quick to write.
inline Image drawStrip(int width, int height, const std::vector<Panel>& panels) {
    Image strip(width, height, ImageMode::RGB, WHITE);
    for (const Panel& panel : panels) {
        for (int y = panel.start; y < panel.end; ++y) {
            std::uint8_t* row = strip.row(y);
            for (int x = width / 20; x < width - width / 20; ++x) {
                const std::uint8_t v = (x + y) % 8 < 4 ? 40 : 220;
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
            }
        }
    }
    return strip;
}

// True when row y of the strip is white across its whole width.
inline bool blankRow(const Image& strip, int y) {
    const std::uint8_t* row = strip.row(y);
    for (std::size_t i = 0; i < strip.stride(); ++i) {
        if (row[i] != 255) {
            return false;
        }
    }
    return true;
}

inline void savePng(const std::filesystem::path& file, const Image& image) {
    writeFile(file, encodePng(image));
}

}  // namespace ikm::webtoon::test
