#pragma once
// What the page chain reads of a job's options: derived once per job and copied into every page
// task, instead of the whole options record (with its page flags, chapters and covers) three
// times per page. Field names are those of the options record.
#include <filesystem>
#include <optional>
#include <string>

#include "options/options.h"

namespace ikm {

struct PageSettings {
    ProfileData profileData;  // screen (Scribe width cap applied), palette, default gamma
    std::string format;
    std::string bordersColor;  // "white", "black" or empty: decided per page
    bool righttoleft = false;
    bool hq = false;
    bool webtoon = false;
    bool upscale = false;
    bool stretch = false;
    int splitter = 0;
    double gamma = 0.0;
    int cropping = 2;
    double croppingp = 1.0;
    int preservemargin = 0;
    double croppingm = 0.0;
    int interpanelcrop = 0;
    bool white_borders = false;
    bool forcecolor = false;
    bool forcepng = false;
    bool mozjpeg = false;
    std::optional<int> jpegquality;
    bool maximizestrips = false;
    bool norotate = false;
    bool rotatefirst = false;
    bool autolevel = false;
    bool noautocontrast = false;
    bool colorautocontrast = false;
    bool eraserainbow = false;
    bool iskindle = false;
    bool kfx = false;
    bool kindle_azw3 = false;
    bool kindle_scribe_azw3 = false;
    // MozJPEG's jpegtran, found once per job; none when it was not found or mozjpeg is off.
    std::optional<std::filesystem::path> jpegtran;
};

// The page settings of a resolved options record, with the jpegtran the job found.
PageSettings pageSettings(const Options& options,
                          const std::optional<std::filesystem::path>& jpegtran = std::nullopt);

}  // namespace ikm
