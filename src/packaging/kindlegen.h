#pragma once
// MOBI output: KindleGen turns each volume's EPUB into a MOBI file beside it (FILE.epub gives
// FILE.mobi), several at a time, and makeMOBIFix then patches the document type and the
// identifier of each result. KindleGen is found on PATH under the name "kindlegen".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "options/options.h"
#include "startup/shared/reporter.h"

namespace ikm {

class InterimJournal;

// EPUB files of this size or more are not given to KindleGen (600 MiB).
inline constexpr std::uintmax_t KINDLEGEN_MAX_EPUB_SIZE = 629145600;
// Result code of an EPUB that is too large, by size or by KindleGen's verdict.
inline constexpr std::int64_t KINDLEGEN_TOO_BIG = 23026;

// The outcome of one KindleGen run.
//   code 0: MOBI written, message empty;
//   code 1: KindleGen printed an "Error(" line, which is the message;
//   code 23026: the EPUB is too large (message empty, or the error line naming it);
//   any other code: KindleGen's exit status (128 + signal number when it was killed),
//   the message its whole output.
struct MobiResult {
    std::int64_t code = 0;
    std::string message;
    std::filesystem::path epub;

    bool operator==(const MobiResult&) const = default;
};

// Worker count for a machine with that much physical memory: 1 up to 2 decimal gigabytes
// (also when unknown, 0), 2 up to 4, else 4.
unsigned kindleGenPoolSize(std::uint64_t memoryBytes);

// Converts every EPUB of work (in output order) with KindleGen in a pool sized by
// physicalMemoryBytes(). At the first non-zero code and when stop is requested, the pool stops: running
// KindleGen processes are killed and waiting EPUBs dropped. Returns the results in the order
// the runs finished; a run whose KindleGen cannot be started contributes none. Each result
// sends one "tick".
std::vector<MobiResult> makeMOBI(const std::vector<std::filesystem::path>& work, Reporter& reporter,
                                 std::stop_token stop = {});

// Converts one EPUB: refused with code 23026 from KINDLEGEN_MAX_EPUB_SIZE bytes on, else
// KindleGen's convert run, killed when stop is requested (its partial MOBI is then removed).
// Throws ProgramNotFound when KindleGen cannot be started.
MobiResult makeMOBIWorker(const std::filesystem::path& epub, std::stop_token stop = {});

// The result rule for a finished KindleGen run: status 0 is success; otherwise the output
// lines in order decide: an "Error(" line gives code 1 with that line, a ":E23026:" line
// code 23026, whichever comes first ends the search; a success line (":I1036: Mobi file built
// successfully" or ":I1037: Mobi file built with WARNINGS!") before them is success. Without
// any, the code is the status and the message the whole output.
MobiResult kindleGenResult(int status, std::string_view output, const std::filesystem::path& epub);

// What one makeMOBI call collects. The completion step is its only writer.
struct MobiBatch {
    std::vector<MobiResult> results;
    Reporter& reporter;
    std::function<void()> stop;  // stops the pool (kills running workers, drops waiting ones)
};

// Completion of one worker: records the result, stops the pool at a failure, sends "tick".
void makeMOBIWorkerTick(MobiResult output, MobiBatch& batch);

// The MOBI file KindleGen writes for an EPUB: its extension replaced by ".mobi".
std::filesystem::path mobiPath(const std::filesystem::path& epub);
// The name KindleGen's own file had before the patch replaced it in place; no longer made, but
// a run of an earlier version may have left one.
std::filesystem::path mobiTocleanPath(const std::filesystem::path& epub);

// True when KindleGen left a MOBI for epub: a non-empty regular file (not a link) at its MOBI
// path. An exit status of 0 alone does not prove it.
bool kindleGenWroteMobi(const std::filesystem::path& epub);

struct MobiFixResult {
    bool ok = true;
    std::string error;  // the patch's error text when not ok
};

// Patches the MOBI KindleGen wrote for epub without ever giving up its name: reads it (not
// through a link), writes the patched copy into a private locked folder beside it (".ikm-book-"),
// flushes it and swaps it with KindleGen's file under the MOBI path; then flushes the folder,
// calls placed(MOBI path) and deletes the EPUB unless options.keep_epub. Document type "PDOC"
// for profiles of the Kindle PDOC group, "EBOK" otherwise; uuid (the volume's identifier) is
// EXTH 113. A failed patch is returned as a result, with KindleGen's MOBI and the EPUB left as
// they were; a missing MOBI file throws std::filesystem::filesystem_error.
// With interim (the job's journal of the files under a final name for the time being),
// KindleGen's file is recorded there before the patch starts, and an entry ends the moment its
// file is a finished book or gone: a kept EPUB's just before the patched MOBI takes the name (a
// kill in between leaves the whole EPUB rather than lose it), the MOBI name's as soon as the
// patched file holds it, a deleted EPUB's once it is deleted.
MobiFixResult makeMOBIFix(const Options& options, const std::filesystem::path& epub, const std::string& uuid,
                          const std::function<void(const std::filesystem::path&)>& placed = {},
                          InterimJournal* interim = nullptr);

}  // namespace ikm
