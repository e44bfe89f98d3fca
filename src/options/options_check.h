#pragma once
// Resolution of a parsed options record into the consistent settings of one job.
#include "options/options.h"

namespace ikm {

// The largest custom screen side, in pixels: beyond any display, and small enough that a
// page of that screen stays far below the decoders' pixel limit.
inline constexpr int MAX_SCREEN_SIDE = 16384;

// Resolves a fresh copy of a parsed record and returns it: expands the format variants
// ("EPUB-200MB", "MOBI+EPUB-200MB", "MOBI+EPUB", "AZW3+EPUB"), resolves "Auto" by the profile, switches
// off what the profile or mode cannot use, and sets every derived field (panelview,
// iskindle, isKobo, bordersColor, keep_epub, kfx, profileData, screenWidth, screenHeight,
// kindle_azw3, kindle_scribe_azw3) on every call.
//
// Not idempotent: call it once per job on a copy of the parsed record (afterwards
// `format` holds no variant and `profile` may be "Custom").
//
// A custom size (customwidth/customheight non-zero) replaces the process-wide "Custom"
// profile and switches `profile` to "Custom"; the job reads its size from the record only.
// profileData of a Scribe-class Kindle job is capped at 1920 pixels wide; the table and
// screenWidth keep the full size.
//
// Throws UserWarning for a profile key that is not in the table and for a negative
// custom size or one above MAX_SCREEN_SIDE.
Options checkOptions(Options options);

}  // namespace ikm
