/*
 * Pins down the text protocol that carries a worker's events and its Options. An event is one line
 * of tab-separated, escaped fields; Options travel as a document with a versioned header, a line
 * per field and a closing "end". The tests send both through encoder and decoder, then feed broken
 * input and expect ProtocolError. LineSplitter comes before decodeEvent: it joins the chunks of a
 * pipe into lines and holds each line to the limit of its kind.
 */
#include "pipeline/worker_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "options/options_parser.h"

namespace ikm {
namespace {

using namespace worker_event;

// Texts that need every escape, and bytes that need none.
const std::string AWKWARD = "tab\there\nline\\back\rslash \xc3\xa9 \\t";

TEST(WorkerProtocol, EveryEventKindRoundTripsOnOneLine) {
    // 3221226505 is above 2147483647, the largest 32-bit signed value, so the code needs a wider
    // type, and -1 covers the sign. The volumes with no warnings and with an empty last warning
    // must stay distinct after decoding.
    const std::vector<WorkerEvent> events = {
        Hello{},
        ConsoleLine{"[1/2] Preparing source images..."},
        ConsoleLine{AWKWARD},
        ConsoleLine{""},
        ProgressTick{"tick"},
        ProgressTick{"120"},
        ProgressTick{"[1/2] Processing images"},
        MessageRow{"<b>Source:</b> " + AWKWARD, "info", false},
        MessageRow{"", "", true},
        Warning{"Failed to extract archive. " + AWKWARD},
        Fault{"One of workers crashed. Cause: boom", "std::runtime_error: boom\n" + AWKWARD},
        Placed{"/books/A [1\t2].epub"},
        VolumeWritten{"/books/A [1\t2].epub", "urn:uuid:1", {}},
        VolumeWritten{"/books/B.epub", "u2", {"first warning", AWKWARD, ""}},
        MobiStarted{},
        KindleGenFailed{3221226505LL, "Error(prcgen):E23026: " + AWKWARD, "/books/B.epub"},
        KindleGenFailed{-1, "", ""},
        MobiPatching{},
        PatchFailed{AWKWARD},
        CoversUploading{},
        SourceRemoving{},
        Fused{"/books/A [fused]" + AWKWARD},
        End{},
    };
    for (const WorkerEvent& event : events) {
        const std::string line = encodeEvent(event);
        SCOPED_TRACE(line);
        // Must stop the test here, because back() on an empty string is undefined.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // The only line feed is the terminator. A raw one inside a text would make the reader see
        // two events.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        // decodeEvent takes the line without its line feed, the form in which LineSplitter
        // delivers it.
        EXPECT_EQ(decodeEvent(std::string_view(line).substr(0, line.size() - 1)), event);
    }
    // The documented wire form.
    EXPECT_EQ(encodeEvent(MessageRow{"a\tb", "warning", true}), "message\ta\\tb\twarning\t1\n");
    // Each warning is a further field, so their number follows from the number of fields and is
    // not written out.
    EXPECT_EQ(encodeEvent(VolumeWritten{"p", "u", {"w"}}), "volume\tp\tu\tw\n");
    EXPECT_EQ(encodeEvent(End{}), "end\n");
}

TEST(WorkerProtocol, GarbageLinesAreRefused) {
    // Kinds are case-sensitive, the field count must fit the kind, and numbers must be read to
    // their last character and fit their type. The string with a NUL inside is given its length of
    // 20, as the constructor would otherwise stop at the NUL and leave "console\tnul", a valid
    // event.
    const std::vector<std::string> lines = {
        "",
        "\tconsole",
        "nonsense",
        "Console\tx",
        "console",
        "console\ta\tb",
        "console\tbad \\q escape",
        "console\tends in \\",
        "message\ttext\tinfo",
        "message\ttext\tinfo\tyes",
        "hello\t1",
        "hello\t2",
        "hello\t3",
        "hello\t4",
        "hello\t6",
        "hello\tone",
        "volume\tonly-a-path",
        "kindlegen\t12x\tm\tp",
        "kindlegen\t99999999999999999999999\tm\tp",
        "end\tmore",
        "mobi\tx",
        "patching\tx",
        "removing\tx",
        "fused",
        "placed",
        "fused\ta\tb",
        std::string("\x89PNG\r\n\x1a", 7),
        std::string("console\tnul\0inside\tx", 20),
    };
    for (const std::string& line : lines) {
        EXPECT_THROW(decodeEvent(line), ProtocolError) << line;
    }
}

// A record that differs from the parser's defaults in every field.
Options everyFieldSet() {
    // A value equal to its default makes TheFullRecordSetsEveryFieldAndEachOneCrosses fail, so a
    // new field needs a line here. Some values, such as those of profile, hq, splitter, gamma and
    // author, are quoted as text in the tests below and have to change together with them.
    Options o;
    o.input = {"/comics/A.cbz", "B folder", AWKWARD};
    o.profile = "KS";
    o.righttoleft = true;
    o.hq = true;
    o.autoscale = true;
    o.webtoon = true;
    o.targetsize = 150;
    o.noprocessing = true;
    o.pdfextract = true;
    o.upscale = true;
    o.stretch = true;
    o.splitter = 2;
    o.gamma = 1.7999999999999998;  // needs the exact shortest form
    o.cropping = 1;
    // The sum is 0.30000000000000004, which a writer with fewer digits would turn into 0.3.
    o.croppingp = 0.1 + 0.2;
    o.preservemargin = 7;
    o.croppingm = -3.25e-5;
    o.interpanelcrop = 2;
    o.black_borders = true;
    o.white_borders = true;
    o.forcecolor = true;
    o.forcepng = true;
    o.mozjpeg = true;
    o.jpegquality = 91;
    o.maximizestrips = true;
    o.delete_ = true;
    o.output = "/out dir/\xe6\xbc\xab";
    o.title = "A \"title\"\twith\nbreaks";
    o.metadatatitle = 2;
    o.author = "Ann, Bob";
    o.format = "MOBI+EPUB-200MB";
    o.noKepub = true;
    o.batchsplit = 2;
    o.spreadshift = true;
    o.norotate = true;
    o.rotatefirst = true;
    o.autolevel = true;
    o.noautocontrast = true;
    o.colorautocontrast = true;
    o.filefusion = true;
    o.eraserainbow = true;
    o.customwidth = 1234;
    o.customheight = -1;
    o.panelview = true;
    o.iskindle = true;
    o.isKobo = true;
    o.bordersColor = "black";
    o.keep_epub = true;
    o.kfx = true;
    // The palette holds both ends of the byte range and is not sorted, so a decoder that reorders
    // it is noticed.
    o.profileData = ProfileData{"Kindle Scribe", 1860, 2480, {0, 17, 255, 34}, 1.8};
    o.screenWidth = 1986;
    o.screenHeight = 2648;
    o.kindle_azw3 = true;
    o.kindle_scribe_azw3 = true;
    return o;
}

// The whole record, every member compared; the documents first, for a readable difference.
void expectSameOptions(const Options& a, const Options& b) {
    EXPECT_EQ(encodeOptions(a), encodeOptions(b));
    EXPECT_TRUE(a == b) << "a member outside the options document differs";
}

// The "name<TAB>values" lines of an options document, by name.
std::map<std::string, std::string> fieldLines(const std::string& document) {
    std::map<std::string, std::string> lines;
    // Without any line feed, npos + 1 wraps round to 0 and the loop ends at once with an empty
    // map.
    std::size_t start = document.find('\n') + 1;  // after the header
    // For "ikm-options\t5\nhq\t1\nend\n" start is 14, the first line is "hq\t1" and the next start
    // is 19. Text after the last line feed is not read.
    for (std::size_t end; (end = document.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = document.substr(start, end - start);
        if (line != "end") {
            // emplace reports false for a name already present, so a field written twice fails the
            // test. A line without a tab, having no values, is its own name: substr takes all of
            // it when find returns npos.
            EXPECT_TRUE(lines.emplace(line.substr(0, line.find('\t')), line).second) << line;
        }
    }
    return lines;
}

TEST(WorkerProtocol, OptionsRoundTripEveryField) {
    const Options set = everyFieldSet();
    const std::string document = encodeOptions(set);
    expectSameOptions(decodeOptions(document), set);
    // The parser's defaults (unset optionals, empty lists, "Auto" format) survive too.
    const Options defaults = makeParser().parse({"only.cbz"}).options;
    expectSameOptions(decodeOptions(encodeOptions(defaults)), defaults);
    // Shape: versioned header, one line per field, "end".
    EXPECT_EQ(document.rfind("ikm-options\t5\n", 0), 0u);
    // The line feeds on both sides tie the match to a whole line, so a longer name or value cannot
    // satisfy it.
    EXPECT_NE(document.find("\ntargetsize\t150\n"), std::string::npos);
    EXPECT_NE(document.find("\njpegquality\t91\n"), std::string::npos);
    // An unset optional has to come back unset, not as 0.
    EXPECT_FALSE(decodeOptions(encodeOptions(defaults)).jpegquality.has_value());
    EXPECT_NE(document.find("\nprofileData.palette\t0\t17\t255\t34\n"), std::string::npos);
    EXPECT_EQ(document.substr(document.size() - 5), "\nend\n");
    // No trailing line feed is needed.
    expectSameOptions(decodeOptions(std::string_view(document).substr(0, document.size() - 1)), set);
}

TEST(WorkerProtocol, TheFullRecordSetsEveryFieldAndEachOneCrosses) {
    // The document has a line for each field (the build checks that each member of Options is
    // listed once); each line of the full record differs from the default's, so the round trip
    // above carries every field with a value of its own.
    const Options set = everyFieldSet();
    const std::map<std::string, std::string> full = fieldLines(encodeOptions(set));
    const std::map<std::string, std::string> defaults = fieldLines(encodeOptions(Options{}));
    ASSERT_EQ(full.size(), defaults.size());
    // Equal sizes would not reveal a field lost from both documents, but this lower bound does. It
    // leaves room for new fields.
    EXPECT_GE(full.size(), 58u);
    for (const auto& [name, line] : full) {
        // at() throws when the defaults lack the name, which fails the test as well.
        EXPECT_NE(line, defaults.at(name)) << "everyFieldSet leaves " << name << " at its default";
    }
    EXPECT_FALSE(set == Options{});
    // One member changed anywhere, the profile's included, is seen by the comparison.
    for (const auto& change : std::vector<std::function<void(Options&)>>{
             [](Options& o) { o.screenHeight = 1; },
             [](Options& o) { o.profileData.palette.push_back(7); },
             [](Options& o) { o.input.pop_back(); },
         }) {
        // A fresh copy each time, so that the changes do not add up and each is tested alone.
        Options other = set;
        change(other);
        EXPECT_FALSE(decodeOptions(encodeOptions(other)) == set);
    }
}

// Replaces the first match only. When from is missing, the check records the text and replace()
// throws std::out_of_range for npos, so a case cannot go on to test an intact document by mistake.
std::string replaceLine(std::string document, const std::string& from, const std::string& to) {
    const std::size_t at = document.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return document.replace(at, from.size(), to);
}

TEST(WorkerProtocol, BrokenOptionsDocumentsAreRefused) {
    const std::string good = encodeOptions(everyFieldSet());
    // Most cases differ from the good document in one place, so the refusal is down to that place.
    // "no end" cuts the four characters of "end\n". The gamma case also relies on the encoder
    // writing 1.7999999999999998 digit for digit.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"no header", good.substr(good.find('\n') + 1)},
        {"other version", replaceLine(good, "ikm-options\t5\n", "ikm-options\t4\n")},
        {"no end", good.substr(0, good.size() - 4)},
        {"missing field", replaceLine(good, "\nhq\t1\n", "\n")},
        {"field twice", replaceLine(good, "\nhq\t1\n", "\nhq\t1\nhq\t0\n")},
        {"unknown field", replaceLine(good, "\nhq\t1\n", "\nhq\t1\nsurprise\t1\n")},
        {"bool not 0 or 1", replaceLine(good, "\nhq\t1\n", "\nhq\ttrue\n")},
        {"number with junk", replaceLine(good, "\nsplitter\t2\n", "\nsplitter\t2x\n")},
        {"number out of range", replaceLine(good, "\nsplitter\t2\n", "\nsplitter\t99999999999\n")},
        {"two values", replaceLine(good, "\nsplitter\t2\n", "\nsplitter\t2\t3\n")},
        {"no value", replaceLine(good, "\nprofile\tKS\n", "\nprofile\n")},
        {"not finite", replaceLine(good, "\ngamma\t1.7999999999999998\n", "\ngamma\tinf\n")},
        {"byte out of range", replaceLine(good, "\t255\t34\n", "\t256\t34\n")},
        {"bad escape", replaceLine(good, "\nauthor\tAnn, Bob\n", "\nauthor\tAnn\\x\n")},
        {"garbage", std::string(200, '\xff')},
    };
    for (const auto& [what, document] : cases) {
        EXPECT_THROW(decodeOptions(document), ProtocolError) << what;
    }
}

TEST(WorkerProtocol, LineSplitterJoinsChunksAndBoundsLines) {
    LineSplitter splitter;
    EXPECT_TRUE(splitter.feed("hel").empty());
    // "hel" was held back, so this chunk completes "hello\t1" and leaves "con" waiting. The next
    // one completes "console\ta". Empty lines are handed on rather than dropped, and decodeEvent
    // refuses them.
    EXPECT_EQ(splitter.feed("lo\t1\ncon"), std::vector<std::string>{"hello\t1"});
    EXPECT_EQ(splitter.feed("sole\ta\n\nend\ntail"), (std::vector<std::string>{"console\ta", "", "end"}));
    EXPECT_EQ(splitter.pending(), "tail");

    LineSplitter endless;
    const std::string chunk(1024 * 1024, 'x');
    // The loop would feed more than MAX_LINE bytes in total, but a run without a tab is refused
    // long before that.
    EXPECT_THROW(
        {
            for (std::size_t fed = 0; fed <= LineSplitter::MAX_LINE; fed += chunk.size()) {
                endless.feed(chunk);
            }
        },
        ProtocolError);
}

TEST(WorkerProtocol, EveryEventKindHasItsOwnLineLimit) {
    // size counts the kind and the tab as well: line("end", 65) is "end\t" and 61 times x. The max
    // keeps a small size from cutting off the kind.
    const auto line = [](const std::string& kind, std::size_t size) {
        std::string text = kind + "\t";
        text.resize(std::max(size, text.size()), 'x');
        return text;
    };
    struct Case {
        std::string line;
        bool taken;
    };
    // The limits count the line without its line feed, as the case of exactly console bytes shows.
    const std::size_t console = eventLineLimit("console");
    const std::size_t fault = eventLineLimit("fault");
    EXPECT_GE(console, 4096u);
    EXPECT_LE(console, 64u * 1024);
    EXPECT_GE(eventLineLimit("placed"), 8192u);  // a path of PATH_MAX bytes, escaped
    EXPECT_GT(eventLineLimit("volume"), console);
    EXPECT_EQ(fault, LineSplitter::MAX_LINE);
    // 0 marks a kind that does not exist.
    EXPECT_EQ(eventLineLimit("no-such-kind"), 0u);
    // Limits are tested at the last accepted length and one byte beyond it. The fault line of
    // eight times console's limit shows that the kind, and not one common bound, decides.
    const std::vector<Case> cases = {
        {line("console", console), true},
        {line("console", console + 1), false},
        {line("message", console + 1), false},
        {line("progress", eventLineLimit("progress") + 1), false},
        {line("fault", console * 8), true},
        {line("fault", fault + 1), false},
        {line("end", 65), false},
        {"bogus\tx", false},            // no such kind: refused at its first field
        {std::string(17, 'x'), false},  // longer than any kind, and no field yet
        {"mobi", true},
    };
    for (const Case& c : cases) {
        // Only the start of the line is shown, since some cases are very long.
        SCOPED_TRACE(c.line.substr(0, 20) + " of " + std::to_string(c.line.size()));
        // A new splitter for each case, so that nothing held from a refused line reaches the next.
        LineSplitter splitter;
        if (c.taken) {
            EXPECT_EQ(splitter.feed(c.line + "\n"), std::vector<std::string>{c.line});
        } else {
            EXPECT_THROW(splitter.feed(c.line + "\n"), ProtocolError);
        }
    }
    // Every event the worker sends fits its kind's limit.
    for (const WorkerEvent& event : std::vector<WorkerEvent>{
             Hello{}, End{}, ConsoleLine{"Working on /comics/A.cbz..."}, Placed{std::string(4096, 'p')},
             Fault{"a fault", std::string(100 * 1024, 't')}}) {
        LineSplitter splitter;
        EXPECT_EQ(splitter.feed(encodeEvent(event)).size(), 1u);
    }
}

TEST(WorkerProtocol, ALineOverItsLimitIsRefusedBeforeItIsHeld) {
    // An endless console line, as a pipe delivers it: refused within the first piece, not
    // after the reader collected it.
    const std::string piece = "console\t" + std::string(64 * 1024, 'x');
    LineSplitter splitter;
    EXPECT_THROW(splitter.feed(piece), ProtocolError);
    // Nothing of the refused line stays in memory.
    EXPECT_TRUE(splitter.pending().empty());
    // A line without a tab cannot name a kind once it is longer than every kind.
    LineSplitter noKind;
    EXPECT_THROW(noKind.feed(std::string(64 * 1024, '\x89')), ProtocolError);
    // A reader of another document gives every line one limit.
    LineSplitter uniform(100);
    // "anything\t" has 9 characters and 91 more make exactly 100, which is still accepted. The
    // unknown kind does not matter, because the given limit replaces the one by kind.
    EXPECT_EQ(uniform.feed("anything\t" + std::string(91, 'y') + "\n").size(), 1u);
    EXPECT_THROW(uniform.feed(std::string(101, 'z')), ProtocolError);
}

TEST(WorkerProtocol, TheLinesBeforeOneOverItsLimitAreDeliveredFirst) {
    // One read of the pipe may hold good events and then the bad line: the good ones count.
    const std::string chunk = "hello\t5\nprogress\t2\nconsole\t" + std::string(20 * 1024, 'x') + "\nend\n";
    // This needs console's limit to be below 20488 bytes (8 for "console\t" and 20480 of text),
    // which is tighter than the 64 KiB allowed above.
    LineSplitter splitter;
    std::vector<std::string> seen;
    // The callback receives each line as it is found. The form that returns a vector could not
    // hand over the first two lines, because a throw leaves no return value.
    EXPECT_THROW(splitter.feed(chunk, [&seen](std::string&& line) { seen.push_back(std::move(line)); }),
                 ProtocolError);
    // The "end" behind the refused line is not delivered.
    EXPECT_EQ(seen, (std::vector<std::string>{"hello\t5", "progress\t2"}));
}

}  // namespace
}  // namespace ikm
