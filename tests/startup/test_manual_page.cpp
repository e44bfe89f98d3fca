// The manual pages and the bash completion, written from the commands' option tables.
#include "startup/manual_page.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "options/options_parser.h"
#include "options/profiles.h"
#include "startup/shared/program_lookup.h"
#include "startup/shared/subprocess.h"
#include "startup/shell_completion.h"
#include "webtoon/splitter_options.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

// Blanks of any kind and length as one blank.
std::string squeezed(const std::string& text) {
    // Leading blanks vanish and a trailing run stays as one blank: "  a \n b " becomes "a b ". The
    // pieces of the help go through here as the page does, so a line break on either side cannot
    // hide a match.
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        if (blank && (out.empty() || out.back() == ' ')) {
            continue;
        }
        out += blank ? ' ' : c;
    }
    return out;
}

// The text has been through squeezed(), so a search string with two blanks in a row cannot be
// found in it. The warnings are groff's standard error as it came: an empty string means that
// groff had nothing to say.
struct Rendered {
    std::string text;
    std::string warnings;
};

// The page as man shows it, in plain ASCII on very long lines; groff's warnings apart.
Rendered render(const std::string& page) {
    RunOptions o;
    o.captureStdout = true;
    o.captureStderr = true;
    o.input = page;
    // Without -ww groff would keep some warnings to itself and an empty standard error would prove
    // less. The line length of 2000n keeps sentences from being broken or hyphenated, and the -P
    // options keep escape sequences and overstrikes out of the letters.
    const RunResult r = subprocess_run({"groff", "-man", "-Tascii", "-ww", "-rLL=2000n", "-P-cbou"}, o);
    EXPECT_EQ(r.status, 0);
    return {squeezed(r.out), r.err};
}

bool haveGroff() { return findProgram("groff").has_value(); }

// The pieces of `prog -h` on wide lines: invocations, help texts and group captions.
std::vector<std::string> helpPieces(const std::string& prog) {
    const test::ProgramResult help = test::runProgram(prog, {"-h"}, {{"COLUMNS", "2000"}});
    EXPECT_EQ(help.status, 0);
    std::vector<std::string> pieces;
    std::istringstream lines(help.out);
    std::string line;
    // Lines up to and including the usage line are dropped; pieces are collected from what follows
    // it.
    bool started = false;
    while (std::getline(lines, line)) {
        if (line.rfind("usage: ", 0) == 0) {
            started = true;
            continue;
        }
        if (!started || line.empty()) {
            continue;
        }
        // A caption starts in the first column and ends in a colon. The colon is cut off, so the
        // page is searched for the bare caption.
        if (line.back() == ':' && line.front() != ' ') {
            line.pop_back();  // a group caption
        }
        // Invocation and help text stand apart by two blanks or more.
        std::size_t at = line.find_first_not_of(' ');
        // "  -x, --long  Some help" gives "-x, --long" and "Some help"; a single blank does not
        // split. When no gap is left, npos serves as the length, so substr takes the rest, and as
        // the next position, which ends the loop.
        while (at != std::string::npos) {
            const std::size_t gap = line.find("  ", at);
            pieces.push_back(line.substr(at, gap == std::string::npos ? gap : gap - at));
            at = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
        }
    }
    return pieces;
}

// The program's own -h output is the list of what its page must hold, so an option, a help text or
// a caption missing from the page is named in the failure.
TEST(ManualPage, ShowsEveryPieceOfTheHelpWithoutGroffWarnings) {
    if (!haveGroff()) {
        GTEST_SKIP() << "groff is not installed";
    }
    const std::vector<std::pair<std::string, ManualPage>> pages{{"ikm-z2i", converterManual()},
                                                                {"ikm-c2p", splitterManual()}};
    for (const auto& [prog, page] : pages) {
        SCOPED_TRACE(prog);
        const Rendered shown = render(formatManualPage(page, IKM_VERSION));
        EXPECT_EQ(shown.warnings, "");
        const std::vector<std::string> pieces = helpPieces(prog);
        // If the layout of the help changed and helpPieces() found nothing, the loop below would
        // pass without checking anything. This floor prevents that.
        ASSERT_GT(pieces.size(), 10u);
        for (const std::string& piece : pieces) {
            EXPECT_NE(shown.text.find(squeezed(piece)), std::string::npos) << piece;
        }
        EXPECT_NE(shown.text.find("EXIT STATUS"), std::string::npos);
    }
    // The GUI's page is not compared with any help output; its warnings and its name line are what
    // is checked.
    const Rendered gui = render(formatManualPage(guiManual(), IKM_VERSION));
    EXPECT_EQ(gui.warnings, "");
    EXPECT_NE(gui.text.find("ikm - turn comics"), std::string::npos) << gui.text;
}

// The texts hold what roff would act on if it came through raw: a dot or an apostrophe at the
// start of a line, and backslash sequences such as \fB. They must reach the reader letter for
// letter.
TEST(ManualPage, HelpTextIsTextNotRoff) {
    if (!haveGroff()) {
        GTEST_SKIP() << "groff is not installed";
    }
    argparse::Grammar g;
    g.prog = "x";
    g.group("MAIN");
    for (const std::string help :
         {".so /etc/passwd", "'br quoted", "back\\fBslash\\\\", "-x --no-such, e-ink"}) {
        // The flag is numbered by the arguments already in the grammar, which keeps the flags
        // apart.
        g.add({"--o" + std::to_string(g.arguments.size())}, "o", argparse::Action::Flag, help);
    }
    ManualPage page;
    page.name = "x";
    page.summary = ".TH broken";
    page.synopsis = "[options]";
    page.description = {".SH NOT A SECTION"};
    // The page holds a pointer, so the grammar must live until formatManualPage() has run.
    page.options = &g;
    const std::string source = formatManualPage(page, "1");
    // Options are minus signs, hyphens inside words stay hyphens.
    EXPECT_NE(source.find("\\-x \\-\\-no\\-such, e-ink"), std::string::npos) << source;
    const Rendered shown = render(source);
    EXPECT_EQ(shown.warnings, "");
    for (const char* text : {".so /etc/passwd", "'br quoted", "back\\fBslash\\\\", "-x --no-such, e-ink",
                             ".SH NOT A SECTION", "x - .TH broken"}) {
        EXPECT_NE(shown.text.find(text), std::string::npos) << text << "\n" << shown.text;
    }
}

// What bash-completion offers for the words of a command line (the last one being completed)
// in `cwd`.
std::set<std::string> complete(const std::string& script, const std::vector<std::string>& words,
                               const fs::path& cwd) {
    // In a real completion bash sets COMP_LINE and COMP_WORDS; here both are built from the same
    // words. {"ikm-z2i", "--profile", "=", "Ko"} gives the line "ikm-z2i --profile=Ko" but four
    // array entries, so COMP_CWORD is 3.
    std::string line;
    std::string array;
    for (const std::string& w : words) {
        // "--opt=value" is one word of the line and three of COMP_WORDS.
        const bool joinedToLast = w == "=" || (!line.empty() && line.back() == '=');
        line += (line.empty() || joinedToLast ? "" : " ") + w;
        // The quotes keep an empty word as an entry of its own, which is how a case asks for
        // offers before anything is typed. A word must not contain a single quote.
        array += " '" + w + "'";
    }
    const std::string fn = "_" + std::string(words.front() == "ikm-z2i" ? "ikm_z2i" : "ikm_c2p");
    // Bash reads this program from its standard input. The cursor is put at the end of the line,
    // and the offers the function leaves in COMPREPLY are printed one per line.
    const std::string program =
        "source /usr/share/bash-completion/bash_completion\nsource '" + script + "'\nCOMP_WORDS=(" + array +
        ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\nCOMP_LINE='" + line +
        "'\nCOMP_POINT=${#COMP_LINE}\n" + fn + "\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    RunOptions o;
    o.captureStdout = true;
    o.cwd = cwd;
    o.input = program;
    const RunResult r = subprocess_run({"bash", "--norc", "--noprofile"}, o);
    EXPECT_EQ(r.status, 0);
    std::set<std::string> offered;
    std::istringstream lines(r.out);
    for (std::string w; std::getline(lines, w);) {
        // For an empty COMPREPLY printf still prints one empty line. Dropping it turns "nothing
        // offered" into an empty set.
        if (!w.empty()) {
            offered.insert(w);
        }
    }
    return offered;
}

// Short and long spellings alike, since a lone "-" must offer both.
std::set<std::string> flagsOf(const argparse::Grammar& g) {
    std::set<std::string> flags;
    for (const auto& a : g.arguments) {
        flags.insert(a.flags.begin(), a.flags.end());
    }
    return flags;
}

TEST(BashCompletion, OffersTheTablesOptionsChoicesAndPaths) {
    if (!fs::exists("/usr/share/bash-completion/bash_completion")) {
        GTEST_SKIP() << "bash-completion is not installed";
    }
    const test::ScratchDir dir;
    const fs::path z2i = dir / "ikm-z2i";
    const fs::path c2p = dir / "ikm-c2p";
    test::writeFile(z2i, bashCompletion(makeParser().syntax(), converterCompletionHints()));
    test::writeFile(c2p, bashCompletion(webtoon::splitterGrammar(), splitterCompletionHints()));
    // The build installs what the functions write.
    EXPECT_EQ(test::readFile(z2i), test::readFile(fs::path(IKM_BINARY_DIR) / "docs/bash-completion/ikm-z2i"));
    EXPECT_EQ(test::readFile(c2p), test::readFile(fs::path(IKM_BINARY_DIR) / "docs/bash-completion/ikm-c2p"));

    // A folder, a file, and a file whose name looks like an option.
    const fs::path cwd = dir / "cwd";
    fs::create_directories(cwd / "strips");
    test::writeFile(cwd / "book.cbz", "");
    test::writeFile(cwd / "-p", "");

    const std::vector<std::string>& profiles = profileKeys();
    std::set<std::string> kProfiles;
    for (const std::string& p : profiles) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        if (p.rfind("Ko", 0) == 0) {
            kProfiles.insert(p);
        }
    }
    std::set<std::string> formats;
    const OptionsParser parser = makeParser();
    for (const auto& a : parser.syntax().arguments) {
        if (a.flags.size() == 2 && a.flags[1] == "--format") {
            formats.insert(a.choices.begin(), a.choices.end());
        }
    }
    // Were the set left empty, the "-f" case below would expect no offers and could pass for the
    // wrong reason.
    ASSERT_TRUE(formats.count("AZW3"));
    struct Case {
        std::vector<std::string> words;
        std::set<std::string> offered;
    };
    // An empty set means that nothing may be offered, as for the free value of --gamma. The value
    // of -o and of the splitter's -m gets folders but no files, while a plain argument gets files
    // too, even the one named "-p".
    const std::vector<Case> cases{
        {{"ikm-z2i", "-p", ""}, {profiles.begin(), profiles.end()}},
        {{"ikm-z2i", "--profile", "=", "Ko"}, kProfiles},
        {{"ikm-z2i", "-m", "-f", ""}, formats},
        {{"ikm-z2i", "--pro"}, {"--profile"}},
        {{"ikm-z2i", "-"}, flagsOf(makeParser().syntax())},
        {{"ikm-z2i", "--gamma", ""}, {}},
        {{"ikm-z2i", "-o", "st"}, {"strips"}},
        {{"ikm-z2i", "-p", "KV", ""}, {"strips", "book.cbz", "-p"}},
        {{"ikm-c2p", "-"}, flagsOf(webtoon::splitterGrammar())},
        {{"ikm-c2p", "-y", ""}, {}},
        {{"ikm-c2p", "-m", ""}, {"strips"}},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The brackets make an empty word visible in the trace, as in "[ikm-z2i][-p][]".
        for (const std::string& w : c.words) {
            shown += "[" + w + "]";
        }
        SCOPED_TRACE(shown);
        EXPECT_EQ(complete((c.words.front() == "ikm-z2i" ? z2i : c2p).string(), c.words, cwd), c.offered);
    }
}

TEST(BashCompletion, RefusesHintsTheTableDoesNotHave) {
    // The odd spelling is the point of the test: this flag must stay one that the table lacks.
    EXPECT_THROW(bashCompletion(makeParser().syntax(), {CompletionHints::Paths::Files, {"--outptu"}}),
                 std::logic_error);
    // A flag takes no value, so it names no path.
    EXPECT_THROW(bashCompletion(makeParser().syntax(), {CompletionHints::Paths::Files, {"-m"}}),
                 std::logic_error);
}

}  // namespace
}  // namespace ikm
