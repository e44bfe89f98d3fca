/*
 * Builds the command-line grammar and turns an argument list into a ParseResult holding an Options
 * record. A pointer to member stands for the destination of an argument, and its type settles both
 * the syntax (flag, value, positional) and the text conversion. makeParser registers the arguments
 * through Grammar::add, which keeps the syntax table and the table of destinations in step. During
 * a parse, argparse reports what it recognises by argument index, and callbacks look that index up
 * to write into the result. Settings that depend on one another are not resolved here; that is the
 * work of checkOptions on the finished record.
 */
#include "options/options_parser.h"

#include <string>
#include <utility>
#include <variant>

#include "options/profiles.h"
#include "startup/shared/argparse.h"
#include "startup/shared/joined.h"

namespace ikm {

namespace {

// Carries no destination: help is a request reported through the parse outcome, so there is no
// member to set. Being a type of its own lets actionOf tell it from the flags.
struct HelpAction {};

// A switch of the command line itself rather than of the job.
using FrontEndFlag = bool ParseResult::*;

// Where an argument stores its value; the member type decides how the text is converted.
using Field =
    std::variant<HelpAction, FrontEndFlag,
                 std::vector<std::string> Options::*,  // the positional inputs
                 bool Options::*,                      // flags
                 int Options::*, std::optional<int> Options::*, double Options::*, std::string Options::*>;

// Derives the syntax from the destination's type, so a registration cannot declare a flag and bind
// it to a number. bool Options::* and FrontEndFlag are different types although both lead to a
// bool, hence the two tests.
argparse::Action actionOf(const Field& field) {
    if (std::holds_alternative<HelpAction>(field)) {
        return argparse::Action::Help;
    }
    if (std::holds_alternative<std::vector<std::string> Options::*>(field)) {
        return argparse::Action::Positional;
    }
    if (std::holds_alternative<bool Options::*>(field) || std::holds_alternative<FrontEndFlag>(field)) {
        return argparse::Action::Flag;
    }
    // What remains are the int, optional int, double and string members, which take a value. A new
    // alternative in Field also lands here unless it gets a test above, and store must then know
    // how to convert it.
    return argparse::Action::Store;
}

// Converts and stores one value; returns why a value is refused.
std::optional<std::string> store(const Field& field, const std::string& value, Options& options) {
    // Text is stored as given. The list of permitted choices belongs to the syntax table and is
    // not consulted here.
    if (const auto* member = std::get_if<std::string Options::*>(&field)) {
        options.*(*member) = value;
    } else if (const auto* member = std::get_if<double Options::*>(&field)) {
        const auto number = argparse::parseReal(value);
        if (!number) {
            return argparse::invalidValue("float", value);
        }
        options.*(*member) = *number;
    } else {
        // Both integer kinds share this conversion. For "--splitter abc" no number results, so the
        // refusal text is returned before any assignment and splitter keeps its 0.
        const auto number = argparse::parseInt(value);
        if (!number) {
            return argparse::invalidValue("int", value);
        }
        if (const auto* plain = std::get_if<int Options::*>(&field)) {
            options.*(*plain) = *number;
        } else {
            // Assigning fills the optional, so an explicit 0 stays distinguishable from an option
            // that was not given. std::get throws std::bad_variant_access for a flag, positional
            // or help field, so such a field must not reach store.
            options.*std::get<std::optional<int> Options::*>(field) = *number;
        }
    }
    // An empty result means the value was accepted.
    return std::nullopt;
}

}  // namespace

// Pairs the syntax that argparse works on with the destinations it knows nothing about. The index
// of an argument in `syntax` is also its index in `fields`, so arguments have to be registered
// through add, not on `syntax` directly.
struct OptionsParser::Grammar {
    argparse::Grammar syntax;
    std::vector<Field> fields;  // one per argument of `syntax`

    void group(std::string caption) { syntax.group(std::move(caption)); }

    void add(std::vector<std::string> flags, const std::string& dest, Field field, std::string help,
             std::vector<std::string> choices = {}) {
        // `flags`, `help` and `choices` are moved from, but `field` is still needed for the line
        // below. Both tables must grow together: a missing entry would shift the destination of
        // every later argument.
        syntax.add(std::move(flags), dest, actionOf(field), std::move(help), std::move(choices));
        fields.push_back(field);
    }
};

// The grammar is const from here on, and copies of a parser share it through the pointer.
OptionsParser::OptionsParser(std::shared_ptr<const Grammar> grammar) : grammar_(std::move(grammar)) {}

// The reference points into the shared grammar, so it is valid as long as some parser holding that
// grammar exists.
const std::string& OptionsParser::prog() const { return grammar_->syntax.prog; }

const argparse::Grammar& OptionsParser::syntax() const { return grammar_->syntax; }

// Starts from a fresh result, so options that are not mentioned keep the initial values declared
// in Options. The callbacks write straight into it; when an error is returned, values stored
// before the error remain in the record.
ParseResult OptionsParser::parse(const std::vector<std::string>& args) const {
    ParseResult result;
    const argparse::Sink sink{
        [&](const std::string& word) { result.options.input.push_back(word); },
        [&](std::size_t argument) {
            const Field& field = grammar_->fields[argument];
            // Front-end switches go into the ParseResult itself, leaving the job's record
            // untouched. A flag that is not one of these must be a bool of Options, or std::get
            // throws.
            if (const auto* own = std::get_if<FrontEndFlag>(&field)) {
                result.*(*own) = true;
            } else {
                result.options.*std::get<bool Options::*>(field) = true;
            }
        },
        [&](std::size_t argument, const std::string& value) {
            // The returned text, if there is one, tells argparse why the value was refused.
            return store(grammar_->fields[argument], value, result.options);
        },
    };
    argparse::Outcome outcome = argparse::parse(grammar_->syntax, args, sink);
    result.help = outcome.help;
    result.error = std::move(outcome.error);
    return result;
}

std::string OptionsParser::formatUsage() const { return argparse::formatUsage(grammar_->syntax); }

std::string OptionsParser::formatError(const std::string& message) const {
    return argparse::formatError(grammar_->syntax, message);
}

std::string OptionsParser::formatHelp(int columns) const {
    return argparse::formatHelp(grammar_->syntax, columns);
}

OptionsParser makeParser() {
    auto grammar = std::make_shared<OptionsParser::Grammar>();
    grammar->syntax.prog = "ikm-z2i";
    grammar->syntax.usage = "ikm-z2i [options] [input]";
    // Refers to the Grammar object, not to the pointer, so handing the pointer over at the end
    // does not disturb it.
    OptionsParser::Grammar& g = *grammar;

    g.group("MANDATORY");
    // An empty flag list goes with the vector member, which actionOf maps to Positional. The words
    // are appended by the first callback in parse without a lookup, yet the entry in `fields` is
    // needed to keep later indices aligned.
    g.add({}, "input", &Options::input, "Full path to comic folder or file(s) to be processed.");

    g.group("MAIN");
    // The help text and the accepted choices both come from profileKeys(), so a profile added to
    // the table appears in both.
    g.add({"-p", "--profile"}, "profile", &Options::profile,
          "Device profile (Available options: " + joined(profileKeys(), ", ") + ") [Default=KV]",
          profileKeys());
    g.add({"-m", "--manga-style"}, "righttoleft", &Options::righttoleft,
          "Manga style (right-to-left reading and splitting)");
    g.add({"-q", "--hq"}, "hq", &Options::hq, "Try to increase the quality of magnification");
    g.add({"-2", "--two-panel"}, "autoscale", &Options::autoscale,
          "Display two not four panels in Panel View mode");
    g.add({"-w", "--webtoon"}, "webtoon", &Options::webtoon, "Webtoon processing mode");
    // Left empty when not given, because the default named in the help depends on the mode. The
    // unit is 1048576 bytes: 100 means 104857600 bytes.
    g.add({"--ts", "--targetsize"}, "targetsize", &Options::targetsize,
          "the maximal size of output file in MB. [Default=100MB for webtoon and 400MB for others]");

    g.group("PROCESSING");
    g.add({"-n", "--noprocessing"}, "noprocessing", &Options::noprocessing,
          "Do not modify image and ignore any profile or processing option");
    g.add({"--pdfextract"}, "pdfextract", &Options::pdfextract,
          "Use the legacy PDF image extraction method from IKM 8 and earlier");
    g.add({"-u", "--upscale"}, "upscale", &Options::upscale,
          "Resize images smaller than device's resolution");
    g.add({"-s", "--stretch"}, "stretch", &Options::stretch, "Stretch images to device's resolution");
    g.add({"-r", "--splitter"}, "splitter", &Options::splitter,
          "Double page parsing mode. 0: Split 1: Rotate 2: Both [Default=0]");
    // Without this option gamma stays 0.0, the value behind "Auto" in the help.
    g.add({"-g", "--gamma"}, "gamma", &Options::gamma,
          "Apply gamma correction to linearize the image [Default=Auto]");
    g.add({"-c", "--cropping"}, "cropping", &Options::cropping,
          "Set cropping mode. 0: Disabled 1: Margins 2: Margins + page numbers [Default=2]");
    g.add({"--cp", "--croppingpower"}, "croppingp", &Options::croppingp, "Set cropping power [Default=1.0]");
    g.add({"--preservemargin"}, "preservemargin", &Options::preservemargin,
          "After calculating crop, back up specified percentage amount. [Default=0]");
    g.add({"--cm", "--croppingminimum"}, "croppingm", &Options::croppingm,
          "Set cropping minimum area ratio [Default=0.0]");
    g.add({"--ipc", "--interpanelcrop"}, "interpanelcrop", &Options::interpanelcrop,
          "Crop empty sections. 0: Disabled 1: Horizontally 2: Both [Default=0]");
    g.add({"--blackborders"}, "black_borders", &Options::black_borders,
          "Disable autodetection and force black borders");
    g.add({"--whiteborders"}, "white_borders", &Options::white_borders,
          "Disable autodetection and force white borders");
    g.add({"--forcecolor"}, "forcecolor", &Options::forcecolor, "Don't convert images to grayscale");
    g.add({"--forcepng"}, "forcepng", &Options::forcepng, "Create PNG files instead JPEG");
    g.add({"--mozjpeg"}, "mozjpeg", &Options::mozjpeg, "Create JPEG files using mozJpeg");
    g.add({"--jpeg-quality"}, "jpegquality", &Options::jpegquality,
          "The JPEG quality, on a scale from 0 (worst) to 95 (best). Default 85 for most devices.");
    g.add({"--maximizestrips"}, "maximizestrips", &Options::maximizestrips, "Turn 1x4 strips to 2x2 strips");
    // The member ends in an underscore because `delete` is a C++ keyword; the argument's own name
    // does not need it.
    g.add({"-d", "--delete"}, "delete", &Options::delete_,
          "Delete source file(s) or a directory. It's not recoverable.");

    g.group("OUTPUT SETTINGS");
    g.add({"-o", "--output"}, "output", &Options::output,
          "Output generated file to specified directory or file");
    // The record starts with the marker "defaulttitle", so the fallback to a file or directory
    // name described in the help is not applied during parsing.
    g.add({"-t", "--title"}, "title", &Options::title, "Comic title [Default=filename or directory name]");
    g.add({"--metadatatitle"}, "metadatatitle", &Options::metadatatitle,
          "Write title using ComicInfo.xml or other embedded metadata. 1: Combine Title with default schema "
          "2: Use "
          "Title only");
    g.add({"-a", "--author"}, "author", &Options::author, "Author name [Default=IKM]");
    g.add({"-f", "--format"}, "format", &Options::format,
          "Output format (Available options: Auto, MOBI, EPUB, CBZ, KFX, MOBI+EPUB, AZW3, AZW3+EPUB, PDF) "
          "[Default=Auto]",
          // The help's list, the two size-limited variants the GUI passes, and the native Kindle format.
          {"Auto", "MOBI", "EPUB", "CBZ", "KFX", "MOBI+EPUB", "PDF", "EPUB-200MB", "MOBI+EPUB-200MB", "AZW3",
           "AZW3+EPUB"});
    g.add({"--nokepub"}, "noKepub", &Options::noKepub,
          "If format is EPUB, output file with '.epub' extension rather than '.kepub.epub'");
    g.add({"-b", "--batchsplit"}, "batchsplit", &Options::batchsplit,
          "Split output into multiple files. 0: Don't split 1: Automatic mode 2: Consider every subdirectory "
          "as "
          "separate volume [Default=0]");
    g.add({"--spreadshift"}, "spreadshift", &Options::spreadshift,
          "Shift first page to opposite side in landscape for spread alignment");
    g.add({"--norotate"}, "norotate", &Options::norotate,
          "Do not rotate double page spreads in spread splitter option.");
    g.add({"--rotatefirst"}, "rotatefirst", &Options::rotatefirst,
          "Put rotated 2 page spread first in spread splitter option.");
    g.add({"--autolevel"}, "autolevel", &Options::autolevel,
          "Set most common dark pixel value to be black point for leveling.");
    g.add({"--noautocontrast"}, "noautocontrast", &Options::noautocontrast, "Disable autocontrast.");
    g.add({"--colorautocontrast"}, "colorautocontrast", &Options::colorautocontrast,
          "Autocontrast color pages too. Skipped for pages without near blacks or whites.");
    g.add({"--filefusion"}, "filefusion", &Options::filefusion,
          "Combines all input files into a single file.");
    g.add({"--eraserainbow"}, "eraserainbow", &Options::eraserainbow,
          "Erase rainbow effect on color eink screen by attenuating interfering frequencies");

    g.group("CUSTOM PROFILE");
    // store takes any integer for the two sizes; the limits, 0 to MAX_SCREEN_SIDE (16384), are
    // part of checkOptions' contract.
    g.add({"--customwidth"}, "customwidth", &Options::customwidth,
          "Replace screen width provided by device profile");
    g.add({"--customheight"}, "customheight", &Options::customheight,
          "Replace screen height provided by device profile");

    g.group("OTHER");
    // Bound to ParseResult rather than Options, so two command lines differing just in this switch
    // give equal job records.
    g.add({"--no-progress"}, "no_progress", &ParseResult::noProgress,
          "Do not draw a progress bar on the terminal");
    g.add({"-h", "--help"}, "help", HelpAction{}, "Show this help message and exit");

    return OptionsParser(std::move(grammar));
}

}  // namespace ikm
