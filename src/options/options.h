#pragma once
// The options record of one job: command-line fields and the fields checkOptions derives.
// What the job learns while it runs lives in JobState (options/job_state.h).
#include <optional>
#include <string>
#include <vector>

#include "options/profiles.h"

namespace ikm {

struct Options {
    // MANDATORY
    std::vector<std::string> input;
    // MAIN
    std::string profile = "KV";
    bool righttoleft = false;
    bool hq = false;
    bool autoscale = false;
    bool webtoon = false;
    std::optional<int> targetsize;  // units of 1048576 bytes
    // PROCESSING
    bool noprocessing = false;
    bool pdfextract = false;
    bool upscale = false;
    bool stretch = false;
    int splitter = 0;
    double gamma = 0.0;
    int cropping = 2;
    double croppingp = 1.0;
    int preservemargin = 0;
    double croppingm = 0.0;
    int interpanelcrop = 0;
    bool black_borders = false;
    bool white_borders = false;
    bool forcecolor = false;
    bool forcepng = false;
    bool mozjpeg = false;
    std::optional<int> jpegquality;
    bool maximizestrips = false;
    bool delete_ = false;  // --delete
    // OUTPUT SETTINGS
    std::string output;  // empty: none
    std::string title = "defaulttitle";
    int metadatatitle = 0;
    std::string author = "defaultauthor";
    std::string format = "Auto";
    bool noKepub = false;
    int batchsplit = 0;
    bool spreadshift = false;
    bool norotate = false;
    bool rotatefirst = false;
    bool autolevel = false;
    bool noautocontrast = false;
    bool colorautocontrast = false;
    bool filefusion = false;
    bool eraserainbow = false;
    // CUSTOM PROFILE
    int customwidth = 0;
    int customheight = 0;

    // Set by checkOptions.
    bool panelview = false;
    bool iskindle = false;
    bool isKobo = false;
    std::string bordersColor;  // "white", "black" or empty
    bool keep_epub = false;
    bool kfx = false;
    ProfileData profileData;
    // The screen of the profile in force (a custom size included) before profileData's width
    // cap for Scribe books: the webtoon splitter cuts its pages for the whole screen.
    int screenWidth = 0;
    int screenHeight = 0;
    bool kindle_azw3 = false;
    bool kindle_scribe_azw3 = false;

    bool operator==(const Options&) const = default;
};

}  // namespace ikm
