/*
 * Narrows a job's options to what the page steps read, by plain member-by-member assignment
 * without checks or conversions.
 */
#include "image/page_settings.h"

namespace ikm {

// Values are taken as they stand, so `options` must already be resolved. A field added to
// PageSettings needs its own line here: without one the code still compiles and pages run on the
// struct's default, such as 2 for cropping.
PageSettings pageSettings(const Options& options, const std::optional<std::filesystem::path>& jpegtran) {
    PageSettings s;
    s.profileData = options.profileData;
    s.format = options.format;
    s.bordersColor = options.bordersColor;
    s.righttoleft = options.righttoleft;
    s.hq = options.hq;
    s.webtoon = options.webtoon;
    s.upscale = options.upscale;
    s.stretch = options.stretch;
    s.splitter = options.splitter;
    s.gamma = options.gamma;
    s.cropping = options.cropping;
    s.croppingp = options.croppingp;
    s.preservemargin = options.preservemargin;
    s.croppingm = options.croppingm;
    s.interpanelcrop = options.interpanelcrop;
    s.white_borders = options.white_borders;
    s.forcecolor = options.forcecolor;
    s.forcepng = options.forcepng;
    s.mozjpeg = options.mozjpeg;
    s.jpegquality = options.jpegquality;
    s.maximizestrips = options.maximizestrips;
    s.norotate = options.norotate;
    s.rotatefirst = options.rotatefirst;
    s.autolevel = options.autolevel;
    s.noautocontrast = options.noautocontrast;
    s.colorautocontrast = options.colorautocontrast;
    s.eraserainbow = options.eraserainbow;
    s.iskindle = options.iskindle;
    s.kfx = options.kfx;
    s.kindle_azw3 = options.kindle_azw3;
    s.kindle_scribe_azw3 = options.kindle_scribe_azw3;
    // The one value that does not come from `options`; nullopt passes through unchanged.
    s.jpegtran = jpegtran;
    return s;
}

}  // namespace ikm
