/*
 * Builds man(7) source text from a page description, and holds the descriptions of three commands.
 * formatManualPage appends to one string from top to bottom, so the order of its steps is the
 * order of the printed page. Page text passes through roff(), directly or by way of bold() and
 * italic(), so the descriptions are written as plain text; only the "(1)" of a reference is copied
 * as it is. The option list is read from the live grammar through a pointer, while descriptions,
 * exit codes, environment and examples are literal text to be kept in step by hand.
 */
#include "startup/manual_page.h"

#include <cctype>

#include "options/options_parser.h"
#include "webtoon/splitter_options.h"

namespace ikm {

namespace {

// One line of roff text: backslashes kept, the hyphens of a word that starts with "-" (an
// option) as minus signs, and a line that would begin with a control character made plain.
std::string roff(const std::string& text) {
    std::string out;
    // "\&" prints nothing but takes the first column, so ".cbz" is not read as a request. Checking
    // the first character is enough, since line breaks inside the text become blanks below.
    if (!text.empty() && (text.front() == '.' || text.front() == '\'')) {
        out += "\\&";
    }
    bool option = false;  // inside a word that starts with "-"
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A hyphen after a blank or a bracket counts as a word start too, not just one at the
        // beginning of the text. The cast keeps UTF-8 bytes from reaching isalnum as negative
        // values, for which it is undefined.
        const bool wordStart = i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
        // In "--no-progress" the first hyphen sets option, the second leaves it set, and the one
        // after "no" is still inside the word, giving "\-\-no\-progress". In "e-ink" the hyphen
        // follows a letter while option is false, so it stays a plain hyphen.
        if (c == '-' && wordStart && (i == 0 || text[i - 1] != '-')) {
            option = true;
        } else if (c != '-' && !std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            // A blank, comma, bracket or "=" ends the option word; "_" does not, so a later hyphen
            // of the same word is still a minus sign.
            option = false;
        }
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && (option || wordStart)) {
            out += "\\-";
        } else if (c == '\n') {
            // Each text has to stay on one input line: the line end closes a heading or a .TP tag,
            // and a "." after a break would start a request.
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The font codes go around the escaped text; passed through roff() themselves, their backslashes
// would be printed. "\fR" returns to roman, not to the font before, so these two do not nest.
std::string bold(const std::string& text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(const std::string& text) { return "\\fI" + roff(text) + "\\fR"; }

// "-p PROFILE, --profile PROFILE" with the names bold and the values italic.
std::string invocation(const argparse::Argument& a) {
    // No flags means the positional, which is shown by its name alone.
    if (a.flags.empty()) {
        return italic(a.metavar);
    }
    std::string out;
    for (const std::string& flag : a.flags) {
        if (!out.empty()) {
            out += ", ";
        }
        out += bold(flag);
        // Only Store takes a value, and it is repeated after each flag: "-p" and "--profile" with
        // PROFILE give "\fB\-p\fR \fIPROFILE\fR, \fB\-\-profile\fR \fIPROFILE\fR".
        if (a.action == argparse::Action::Store) {
            out += " " + italic(a.metavar);
        }
    }
    return out;
}

// Puts .PP only between texts, because the .SH written by the caller already opens the first
// paragraph. An empty list adds nothing.
void paragraphs(std::string& out, const std::vector<std::string>& texts) {
    bool first = true;
    for (const std::string& p : texts) {
        if (!first) {
            out += ".PP\n";
        }
        out += roff(p) + "\n";
        first = false;
    }
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// TMPDIR has to stay first: guiManual takes just the front entry.
const std::vector<std::pair<std::string, std::string>>& commonEnvironment() {
    static const std::vector<std::pair<std::string, std::string>> items{
        {"TMPDIR", "The system's temporary folder, where the work folders (IKM-...) are made."},
        {"COLUMNS", "The width the help is wrapped to (else the terminal's, else 80 columns)."},
        {"TERM", "With TERM=dumb no progress line is drawn."},
    };
    return items;
}

}  // namespace

std::string formatManualPage(const ManualPage& page, const std::string& version) {
    std::string out;
    // Upper case comes before escaping, since it would otherwise change the letters of roff
    // escapes ("\e" to "\E"). The name is an unquoted argument, so it must not contain blanks. The
    // empty argument is the date.
    out += ".TH " + roff(upper(page.name)) + " 1 \"\" \"Inkmason " + roff(version) + "\" \"User Commands\"\n";
    // Filled left-aligned without hyphenation: option names and profile codes stay whole.
    out += ".ad l\n.nh\n";
    out += ".SH NAME\n" + roff(page.name) + " \\- " + roff(page.summary) + "\n";
    out += ".SH SYNOPSIS\n" + bold(page.name) + " " + roff(page.synopsis) + "\n";
    out += ".SH DESCRIPTION\n";
    paragraphs(out, page.description);
    if (page.options != nullptr) {
        out += ".SH OPTIONS\n";
        const argparse::Grammar& g = *page.options;
        for (std::size_t group = 0; group < g.groups.size(); ++group) {
            // The caption waits for the group's first argument, so a group without any leaves no
            // empty heading.
            bool captioned = false;
            for (const argparse::Argument& a : g.arguments) {
                if (a.group != group) {
                    continue;
                }
                if (!captioned) {
                    out += ".SS " + roff(g.groups[group]) + "\n";
                    captioned = true;
                }
                // .TP takes the next line as the tag and what follows as its indented text, so the
                // invocation must fill exactly one line.
                out += ".TP\n" + invocation(a) + "\n" + roff(a.help) + "\n";
            }
        }
    }
    for (const ManualSection& s : page.sections) {
        out += ".SH " + roff(s.title) + "\n";
        paragraphs(out, s.paragraphs);
        for (const auto& [term, text] : s.items) {
            out += ".TP\n" + bold(term) + "\n" + roff(text) + "\n";
        }
    }
    if (!page.seeAlso.empty()) {
        out += ".SH SEE ALSO\n";
        for (std::size_t i = 0; i < page.seeAlso.size(); ++i) {
            const std::string& ref = page.seeAlso[i];
            const std::size_t open = ref.find('(');
            // .BR alternates bold and roman and joins its arguments without a blank: "ikm-c2p(1)"
            // becomes ".BR ikm-c2p (1)," with the comma left off the last entry. Each reference
            // needs a "(", because substr throws when find returns npos.
            out += ".BR " + roff(ref.substr(0, open)) + " " + ref.substr(open) +
                   (i + 1 < page.seeAlso.size() ? "," : "") + "\n";
        }
    }
    return out;
}

ManualPage converterManual() {
    // Static because the returned page keeps only a pointer to the option table, which must still
    // exist when the page is formatted.
    static const OptionsParser parser = makeParser();
    ManualPage page;
    // The name also becomes the file name of the page in ikm-docs, here "ikm-z2i.1" if prog() is
    // "ikm-z2i".
    page.name = parser.prog();
    page.summary = "convert comics into e-books for e-ink readers";
    page.synopsis = "[options] [input ...]";
    page.description = {
        "ikm-z2i turns comics into e-books that read well on e-ink readers. An input is a folder of page "
        "images (chapter sub-folders allowed), a comic archive (CBZ, CBR, CB7, ZIP, RAR, 7z, tar) or a PDF. "
        "For one device profile (Kindle, Kobo, reMarkable or a custom screen) it writes a fixed-layout EPUB "
        "3 "
        "or KEPUB, an EPUB for KFX, a CBZ, a PDF, a MOBI/AZW3 made by Amazon's kindlegen, or an AZW3 it "
        "writes "
        "itself (-f AZW3).",
        "Called without an input it prints its help. Long options may be shortened to any unambiguous prefix "
        "(--prof KV).",
        "Work happens on private copies in IKM- folders of the system's temporary folder; the source is "
        "never "
        "changed unless --delete is given and the conversion succeeded. Each book is written in its output "
        "folder "
        "under the first free name (_ikm0, _ikm1... when the name is taken): an existing file is never "
        "replaced.",
        "Archives are read through outside tools: 7-Zip (7z) first, then tar, unar and unrar where they are "
        "installed. MOBI needs Amazon's kindlegen on the search path (~/.local/bin and /usr/local/bin are "
        "searched too). --mozjpeg uses the MozJPEG jpegtran installed with the program.",
    };
    page.options = &parser.syntax();
    ManualSection exit{"EXIT STATUS", {}, {}};
    exit.items = {{"0", "The work is done, or the help was shown."},
                  {"1", "A conversion failed."},
                  {"2", "The command line is malformed."}};
    ManualSection env{"ENVIRONMENT", {}, commonEnvironment()};
    // env holds its own copy of the common list, so this insertion does not show up in the other
    // pages.
    env.items.insert(env.items.begin(),
                     {"IKM_TOOLS_DIR",
                      "A folder holding MozJPEG's jpegtran, searched before the one installed "
                      "with the program."});
    ManualSection files{
        "FILES",
        {},
        {{"/usr/lib/inkmason/jpegtran",
          "MozJPEG's jpegtran for --mozjpeg (lib/inkmason beside the bin folder of the program)."}}};
    ManualSection examples{
        "EXAMPLES",
        {},
        {{"ikm-z2i -p KoL -f EPUB MyComic.cbz", "MyComic.kepub.epub for a Kobo Libra, beside the source."},
         {"ikm-z2i -p KV -f CBZ -o ~/Books MyComic.cbr", "A CBZ for a Kindle Voyage in ~/Books."},
         {"ikm-z2i -p KV -f AZW3 MyComic.cbz", "MyComic.azw3 for a Kindle, without KindleGen."},
         {"ikm-z2i -w -p KoL Webtoon/", "Webtoon strips cut into screen-high pages."}}};
    page.sections = {exit, env, files, examples};
    page.seeAlso = {"ikm-c2p(1)", "ikm(1)"};
    return page;
}

ManualPage splitterManual() {
    ManualPage page;
    page.name = webtoon::splitterGrammar().prog;
    page.summary = "cut webtoon strips into screen-high pages";
    page.synopsis = "[options] [input ...]";
    page.description = {
        "ikm-c2p joins the images of each input folder into tall strips and cuts them into pages as high as "
        "the target screen, at the gaps between panels. The folders are changed in place.",
        "Called without an input it prints its help and fails. Long options may be shortened to any "
        "unambiguous prefix.",
    };
    page.options = &webtoon::splitterGrammar();
    ManualSection exit{"EXIT STATUS", {}, {}};
    // Differs from the converter's list: a call without input is documented here as status 1, not
    // as help with status 0.
    exit.items = {{"0", "The work is done, or the help was asked for."},
                  {"1", "Splitting failed, or no input was given."},
                  {"2", "The command line is malformed."}};
    ManualSection env{"ENVIRONMENT", {}, commonEnvironment()};
    ManualSection examples{
        "EXAMPLES",
        {},
        {{"ikm-c2p -y 1448 -x 1072 -m Webtoon/", "Pages for a 1072x1448 screen, strips merged first."}}};
    page.sections = {exit, env, examples};
    page.seeAlso = {"ikm-z2i(1)", "ikm(1)"};
    return page;
}

// Leaves options null, so the page gets no OPTIONS section.
ManualPage guiManual() {
    ManualPage page;
    page.name = "ikm";
    page.summary = "turn comics into e-books for e-ink readers (desktop window)";
    page.synopsis = "[file ...]";
    page.description = {
        "ikm opens Inkmason's main window: add comics with the buttons or by dropping them on the window, "
        "pick "
        "the device and the format, and press Convert. Each file given on the command line becomes a job of "
        "the "
        "list.",
        "There is one window per user: a second start hands its files to the first and ends.",
        "Each job is converted by ikm-worker, a child process of its own that runs the same conversion as "
        "ikm-z2i; a crash on a damaged file ends that job with an error row, and the next job still runs.",
    };
    ManualSection files{"FILES",
                        {},
                        {{"~/.config/Brackwater/ikm9.conf", "The window's settings."},
                         {"/usr/lib/inkmason/ikm-worker",
                          "The converting child process (lib/inkmason beside the bin folder of "
                          "the program)."}}};
    // Takes TMPDIR alone; COLUMNS and TERM concern help and progress output in a terminal.
    ManualSection env{"ENVIRONMENT", {}, {commonEnvironment().front()}};
    page.sections = {files, env};
    page.seeAlso = {"ikm-z2i(1)", "ikm-c2p(1)"};
    return page;
}

}  // namespace ikm
