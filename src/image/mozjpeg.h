#pragma once
// Lossless re-optimisation of JPEG files with MozJPEG. MozJPEG's libjpeg would clash with the
// libjpeg-turbo the program links, so its jpegtran runs as a child process: JPEG bytes in on
// standard input, optimised JPEG bytes out on standard output. The pixels stay the same.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace ikm {

// The failure when a job asks for MozJPEG and no jpegtran was found.
inline constexpr const char* JPEGTRAN_NOT_FOUND =
    "MozJPEG's jpegtran was not found (set IKM_TOOLS_DIR to its folder)";

// Which extra markers (comments, EXIF, ICC profiles...) go into the optimised file.
// jpegtran cannot tell ICC profiles apart from the other markers, so AllExceptIcc and IccOnly
// are refused with std::invalid_argument.
enum class JpegMarkerCopy { None = 0, Comments = 1, All = 2, AllExceptIcc = 3, IccOnly = 4 };

// Where MozJPEG's jpegtran is, looked up in this order:
//   1. $IKM_TOOLS_DIR/jpegtran, when the environment variable is set;
//   2. the program's helper folders (helperFolders(executableFolder())): <build>/tools in the
//      build tree, <prefix>/lib/inkmason in an installation;
//   3. the first "jpegtran" on PATH that reports itself as MozJPEG (libjpeg-turbo ships a
//      jpegtran of the same name that is not MozJPEG and is skipped).
// Only executable regular files count. None when nothing is found. Step 3 runs each candidate
// once, so a job looks for it once and carries the result.
std::optional<std::filesystem::path> findJpegtran();

// The optimised file. Throws std::runtime_error "MozJPEG was not able to process the input
// image" when jpegtran fails or returns nothing, and a std::runtime_error naming the tool when
// it cannot be found or started.
std::vector<std::uint8_t> mozjpegOptimize(std::span<const std::uint8_t> jpeg,
                                          JpegMarkerCopy copy = JpegMarkerCopy::None);

// The same with an explicit jpegtran program.
std::vector<std::uint8_t> mozjpegOptimize(std::span<const std::uint8_t> jpeg, JpegMarkerCopy copy,
                                          const std::filesystem::path& jpegtran);

}  // namespace ikm
