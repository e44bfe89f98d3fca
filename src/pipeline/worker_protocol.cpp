/*
 * Turns worker events and job options into lines of text and back: a kind or field name, then the
 * escaped fields, each after a tab, and a newline at the end. An event is written by encodeEvent,
 * cut out of the incoming bytes by LineSplitter and rebuilt by decodeEvent. Options travel as a
 * document of such records between a version header and a closing "end", and forEachField is the
 * one list that both encodeOptions and decodeOptions walk. Input that breaks the format ends in a
 * ProtocolError. LineSplitter keeps an unfinished line between calls, so the bytes of one stream
 * must go to one splitter, in order.
 */
#include "pipeline/worker_protocol.h"

#include <functional>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <system_error>
#include <type_traits>

namespace ikm {

namespace {

using namespace worker_event;

constexpr std::string_view OPTIONS_HEADER = "ikm-options";

// Replaces the bytes that carry structure, so that a raw tab can only separate fields and a raw
// newline can only end a record. The backslash must be doubled as well, or a text holding a
// backslash and a "t" would come back as a tab.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Exact inverse of escaped(): a two-character escape becomes one byte and everything else passes
// through. Strict on purpose of round trips: an escape that escaped() does not write is an error,
// not a literal.
std::string unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; the check comes first because the switch
        // below reads that character.
        if (++i == text.size()) {
            throw ProtocolError("a field ends in a lone backslash");
        }
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                throw ProtocolError(std::string("unknown escape \\") + text[i]);
        }
    }
    return out;
}

// A record: its kind, then its fields (unescaped).
struct Record {
    std::string kind;
    std::vector<std::string> fields;
};

// Splits one line, already without its newline, at the raw tabs. Splitting comes before
// unescaping, so an escaped tab inside a field never cuts it. "mobi" gives no fields, while "mobi"
// followed by a tab gives one empty field; expectFields and the list codecs depend on that
// difference.
Record splitRecord(std::string_view line) {
    // joinRecord writes a carriage return in a field as an escape, so a raw one at the end, as
    // CRLF line ends would leave, did not come from it.
    if (!line.empty() && line.back() == '\r') {
        throw ProtocolError("a record holds a raw carriage return");
    }
    Record record;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        const std::string_view part =
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (first) {
            // Taken as it stands, since joinRecord does not escape the kind either.
            record.kind = std::string(part);
            first = false;
        } else {
            record.fields.push_back(unescaped(part));
        }
        if (tab == std::string_view::npos) {
            break;
        }
        start = tab + 1;
    }
    // Also catches an empty line, which yields one empty part.
    if (record.kind.empty()) {
        throw ProtocolError("a record without a kind");
    }
    return record;
}

// Inverse of splitRecord, with the newline added. The kind goes out unescaped, so it must hold no
// tab, newline or backslash sequence; the callers here pass fixed names. Each field brings its own
// leading tab, which keeps an empty list distinct from a list of one empty string.
std::string joinRecord(std::string_view kind, const std::vector<std::string>& fields) {
    std::string line(kind);
    for (const std::string& field : fields) {
        line += '\t';
        line += escaped(field);
    }
    line += '\n';
    return line;
}

// std::to_chars ignores the locale and writes a double in the shortest form that parses back to
// the same value, so parseNumber restores it exactly. The buffer is ample for the integers and
// doubles written here, which is why the error code is not looked at.
template <typename Number>
std::string numberText(Number value) {
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

// Accepts a number only if it fills the whole text: "12x", " 12" and "+12" all fail, as does a
// value out of range for Number. The argument what only names the field in the message.
template <typename Number>
Number parseNumber(const std::string& text, std::string_view what) {
    Number value{};
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, value);
    if (text.empty() || r.ec != std::errc() || r.ptr != end) {
        throw ProtocolError("not a number for " + std::string(what) + ": " + text);
    }
    // std::from_chars also reads "inf" and "nan" as valid floating-point values, so they need a
    // check of their own.
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(value)) {
            throw ProtocolError("not a finite number for " + std::string(what));
        }
    }
    return value;
}

bool parseBool(const std::string& text, std::string_view what) {
    if (text == "0" || text == "1") {
        return text == "1";
    }
    throw ProtocolError("not 0 or 1 for " + std::string(what) + ": " + text);
}

// Checks the exact count, so that decodeEvent can index the fields afterwards without going out of
// range.
void expectFields(const Record& record, std::size_t count) {
    if (record.fields.size() != count) {
        throw ProtocolError("\"" + record.kind + "\" needs " + std::to_string(count) + " fields, not " +
                            std::to_string(record.fields.size()));
    }
}

// Writes or reads one field as a list of texts; one overload per field type.
struct FieldCodec {
    static std::vector<std::string> write(bool v) { return {v ? "1" : "0"}; }
    static std::vector<std::string> write(int v) { return {numberText(v)}; }
    static std::vector<std::string> write(double v) { return {numberText(v)}; }
    static std::vector<std::string> write(const std::string& v) { return {v}; }
    static std::vector<std::string> write(const std::vector<std::string>& v) { return v; }
    // Unset and 0 stay apart: an unset value gives no field at all, 0 gives the field "0".
    static std::vector<std::string> write(const std::optional<int>& v) {
        return v ? std::vector<std::string>{numberText(*v)} : std::vector<std::string>{};
    }
    // One decimal text per byte, so the bytes 0 and 255 become the two fields "0" and "255". The
    // cast to int picks number formatting.
    static std::vector<std::string> write(const std::vector<std::uint8_t>& v) {
        std::vector<std::string> out;
        for (const std::uint8_t b : v) {
            out.push_back(numberText(static_cast<int>(b)));
        }
        return out;
    }

    // Returns a reference into f, valid only as long as f is.
    static const std::string& one(const std::vector<std::string>& f, std::string_view name) {
        if (f.size() != 1) {
            throw ProtocolError("field " + std::string(name) + " needs one value");
        }
        return f[0];
    }
    static void read(const std::vector<std::string>& f, std::string_view n, bool& v) {
        v = parseBool(one(f, n), n);
    }
    static void read(const std::vector<std::string>& f, std::string_view n, int& v) {
        v = parseNumber<int>(one(f, n), n);
    }
    static void read(const std::vector<std::string>& f, std::string_view n, double& v) {
        v = parseNumber<double>(one(f, n), n);
    }
    static void read(const std::vector<std::string>& f, std::string_view n, std::string& v) { v = one(f, n); }
    static void read(const std::vector<std::string>& f, std::string_view, std::vector<std::string>& v) {
        v = f;
    }
    static void read(const std::vector<std::string>& f, std::string_view n, std::optional<int>& v) {
        if (f.size() > 1) {
            throw ProtocolError("field " + std::string(n) + " needs at most one value");
        }
        v = f.empty() ? std::nullopt : std::optional<int>(parseNumber<int>(f[0], n));
    }
    static void read(const std::vector<std::string>& f, std::string_view n, std::vector<std::uint8_t>& v) {
        v.clear();
        for (const std::string& text : f) {
            const int b = parseNumber<int>(text, n);
            // Checked while still an int, because the cast below would wrap: 256 would silently
            // become 0.
            if (b < 0 || b > 255) {
                throw ProtocolError("not a byte in " + std::string(n) + ": " + text);
            }
            v.push_back(static_cast<std::uint8_t>(b));
        }
    }
};

// Every field of the record that crosses to the worker, in document order. `O` is Options or
// const Options; `visit(name, member)` sees each one. The profile goes as its own fields.
template <typename O, typename Visit>
constexpr void forEachField(O& o, Visit&& visit) {
    visit("input", o.input);
    visit("profile", o.profile);
    visit("righttoleft", o.righttoleft);
    visit("hq", o.hq);
    visit("autoscale", o.autoscale);
    visit("webtoon", o.webtoon);
    visit("targetsize", o.targetsize);
    visit("noprocessing", o.noprocessing);
    visit("pdfextract", o.pdfextract);
    visit("upscale", o.upscale);
    visit("stretch", o.stretch);
    visit("splitter", o.splitter);
    visit("gamma", o.gamma);
    visit("cropping", o.cropping);
    visit("croppingp", o.croppingp);
    visit("preservemargin", o.preservemargin);
    visit("croppingm", o.croppingm);
    visit("interpanelcrop", o.interpanelcrop);
    visit("black_borders", o.black_borders);
    visit("white_borders", o.white_borders);
    visit("forcecolor", o.forcecolor);
    visit("forcepng", o.forcepng);
    visit("mozjpeg", o.mozjpeg);
    visit("jpegquality", o.jpegquality);
    visit("maximizestrips", o.maximizestrips);
    // The member has a trailing underscore because delete is a C++ keyword; the name in the
    // document does not need one.
    visit("delete", o.delete_);
    visit("output", o.output);
    visit("title", o.title);
    visit("metadatatitle", o.metadatatitle);
    visit("author", o.author);
    visit("format", o.format);
    visit("noKepub", o.noKepub);
    visit("batchsplit", o.batchsplit);
    visit("spreadshift", o.spreadshift);
    visit("norotate", o.norotate);
    visit("rotatefirst", o.rotatefirst);
    visit("autolevel", o.autolevel);
    visit("noautocontrast", o.noautocontrast);
    visit("colorautocontrast", o.colorautocontrast);
    visit("filefusion", o.filefusion);
    visit("eraserainbow", o.eraserainbow);
    visit("customwidth", o.customwidth);
    visit("customheight", o.customheight);
    visit("panelview", o.panelview);
    visit("iskindle", o.iskindle);
    visit("isKobo", o.isKobo);
    visit("bordersColor", o.bordersColor);
    visit("keep_epub", o.keep_epub);
    visit("kfx", o.kfx);
    // FieldCodec has no overload for the profile as a whole, so its members are listed singly,
    // under dotted names that keep them apart from "gamma" and the like above.
    visit("profileData.name", o.profileData.name);
    visit("profileData.width", o.profileData.width);
    visit("profileData.height", o.profileData.height);
    visit("profileData.palette", o.profileData.palette);
    visit("profileData.gamma", o.profileData.gamma);
    visit("screenWidth", o.screenWidth);
    visit("screenHeight", o.screenHeight);
    visit("kindle_azw3", o.kindle_azw3);
    visit("kindle_scribe_azw3", o.kindle_scribe_azw3);
}

// Converts to any member type, so that brace-initialising an aggregate with n of them works
// exactly when it has at least n members.
struct AnyMember {
    // Declared without a body: it is used only inside a requires expression, which is never
    // evaluated.
    template <typename T>
    operator T() const;
};

// Counts the members of an aggregate by trying one more initialiser at a time. For a struct of
// three members, one, two and three AnyMember values compile and a fourth does not, so the
// recursion ends with three in Members and returns 3. A nested struct counts as one member, since
// AnyMember converts to it whole.
template <typename T, typename... Members>
constexpr std::size_t memberCount() {
    if constexpr (requires { T{Members{}..., AnyMember{}}; }) {
        return memberCount<T, Members..., AnyMember>();
    } else {
        return sizeof...(Members);
    }
}

struct FieldList {
    std::size_t count = 0;
    bool distinct = true;  // no member and no name twice
};

// Runs forEachField at compile time on a default Options and records the address and name of each
// visited member. The list has 58 entries, 5 of them from the profile. Options itself has 54
// members with profileData as one of them, so the assertion below computes 54 - 1 + 5 = 58.
constexpr FieldList listedFields() {
    Options options;
    FieldList list;
    std::vector<const void*> members;
    std::vector<std::string_view> names;
    forEachField(options, [&](const char* name, const auto& member) {
        // The address identifies the member whatever its type, so listing one member under two
        // names is noticed too.
        const void* at = &member;
        list.distinct = list.distinct && std::find(members.begin(), members.end(), at) == members.end() &&
                        std::find(names.begin(), names.end(), name) == names.end();
        members.push_back(at);
        names.push_back(name);
        ++list.count;
    });
    return list;
}

// A member of Options left out of the list above would reach the worker as its default: each
// member, the profile's taken one by one, is listed exactly once.
static_assert(listedFields().count == memberCount<Options>() - 1 + memberCount<ProfileData>(),
              "Options or ProfileData gained or lost a member: list it in forEachField");
// The count alone would still match if one member were listed twice and another left out.
static_assert(listedFields().distinct, "forEachField lists a member or a name twice");

}  // namespace

// Returns the complete line with its newline. The field order in each branch must match the
// indexes decodeEvent reads, and the kind must also have an entry in eventLineLimit, or a splitter
// working with limits by kind refuses the line.
std::string encodeEvent(const WorkerEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Hello>) {
                return joinRecord("hello", {numberText(e.version)});
            } else if constexpr (std::is_same_v<E, ConsoleLine>) {
                return joinRecord("console", {e.text});
            } else if constexpr (std::is_same_v<E, ProgressTick>) {
                return joinRecord("progress", {e.text});
            } else if constexpr (std::is_same_v<E, MessageRow>) {
                return joinRecord("message", {e.text, e.icon, e.replace ? "1" : "0"});
            } else if constexpr (std::is_same_v<E, Warning>) {
                return joinRecord("warning", {e.text});
            } else if constexpr (std::is_same_v<E, Fault>) {
                return joinRecord("fault", {e.message, e.trace});
            } else if constexpr (std::is_same_v<E, Placed>) {
                return joinRecord("placed", {e.path});
            } else if constexpr (std::is_same_v<E, VolumeWritten>) {
                // The warnings go last because their number varies: with two warnings the record
                // has four fields.
                std::vector<std::string> fields{e.path, e.uuid};
                fields.insert(fields.end(), e.warnings.begin(), e.warnings.end());
                return joinRecord("volume", fields);
            } else if constexpr (std::is_same_v<E, MobiStarted>) {
                return joinRecord("mobi", {});
            } else if constexpr (std::is_same_v<E, KindleGenFailed>) {
                return joinRecord("kindlegen", {numberText(e.code), e.message, e.epub});
            } else if constexpr (std::is_same_v<E, MobiPatching>) {
                return joinRecord("patching", {});
            } else if constexpr (std::is_same_v<E, PatchFailed>) {
                return joinRecord("patch", {e.text});
            } else if constexpr (std::is_same_v<E, CoversUploading>) {
                return joinRecord("covers", {});
            } else if constexpr (std::is_same_v<E, SourceRemoving>) {
                return joinRecord("removing", {});
            } else if constexpr (std::is_same_v<E, Fused>) {
                return joinRecord("fused", {e.path});
            } else {
                // Makes a new event type without a branch of its own a compile error instead of
                // sending it as "end".
                static_assert(std::is_same_v<E, End>);
                return joinRecord("end", {});
            }
        },
        event);
}

// Expects the line without its newline, as LineSplitter hands it over; with it, "end" would be an
// unknown kind. Each line is decoded on its own, so the order of events is not checked here.
WorkerEvent decodeEvent(std::string_view line) {
    const Record r = splitRecord(line);
    if (r.kind == "hello") {
        expectFields(r, 1);
        const int version = parseNumber<int>(r.fields[0], "hello");
        // The version must match exactly; neither older nor newer ones are accepted.
        if (version != VERSION) {
            throw ProtocolError("worker protocol version " + r.fields[0] + ", expected " +
                                numberText(VERSION));
        }
        return Hello{version};
    }
    if (r.kind == "console") {
        expectFields(r, 1);
        return ConsoleLine{r.fields[0]};
    }
    if (r.kind == "progress") {
        expectFields(r, 1);
        return ProgressTick{r.fields[0]};
    }
    if (r.kind == "message") {
        expectFields(r, 3);
        return MessageRow{r.fields[0], r.fields[1], parseBool(r.fields[2], "message")};
    }
    if (r.kind == "warning") {
        expectFields(r, 1);
        return Warning{r.fields[0]};
    }
    if (r.kind == "fault") {
        expectFields(r, 2);
        return Fault{r.fields[0], r.fields[1]};
    }
    if (r.kind == "placed") {
        expectFields(r, 1);
        return Placed{r.fields[0]};
    }
    if (r.kind == "volume") {
        // A minimum instead of an exact count: everything from the third field on is a warning,
        // and with just two fields the list of warnings is empty.
        if (r.fields.size() < 2) {
            throw ProtocolError("\"volume\" needs a path and an identifier");
        }
        return VolumeWritten{r.fields[0], r.fields[1], {r.fields.begin() + 2, r.fields.end()}};
    }
    if (r.kind == "mobi") {
        expectFields(r, 0);
        return MobiStarted{};
    }
    if (r.kind == "kindlegen") {
        expectFields(r, 3);
        return KindleGenFailed{parseNumber<std::int64_t>(r.fields[0], "kindlegen"), r.fields[1], r.fields[2]};
    }
    if (r.kind == "patching") {
        expectFields(r, 0);
        return MobiPatching{};
    }
    if (r.kind == "patch") {
        expectFields(r, 1);
        return PatchFailed{r.fields[0]};
    }
    if (r.kind == "covers") {
        expectFields(r, 0);
        return CoversUploading{};
    }
    if (r.kind == "removing") {
        expectFields(r, 0);
        return SourceRemoving{};
    }
    if (r.kind == "fused") {
        expectFields(r, 1);
        return Fused{r.fields[0]};
    }
    if (r.kind == "end") {
        expectFields(r, 0);
        return End{};
    }
    // The kind comes from the input and may be long, so the message quotes at most 40 bytes of it.
    throw ProtocolError("unknown worker event: " + r.kind.substr(0, 40));
}

// Writes each member, even one at its default value, because decodeOptions treats an absent field
// as an error. The result starts with the version header.
std::string encodeOptions(const Options& options) {
    std::string document = joinRecord(OPTIONS_HEADER, {numberText(worker_event::VERSION)});
    forEachField(options, [&document](const char* name, const auto& value) {
        // A list spreads over the record: the values "a" and "b" become two fields after the name,
        // and an empty list leaves the name alone on its line.
        document += joinRecord(name, FieldCodec::write(value));
    });
    // The closing record lets the reader tell a complete document from one cut off between two
    // lines. No member may therefore be listed under the name "end".
    document += "end\n";
    return document;
}

// Reads all records first, checks the frame (header, version, "end"), then fills the members by
// name, so the order of the fields between header and end does not matter. Missing, repeated and
// unknown fields are all errors; nothing falls back to a default.
Options decodeOptions(std::string_view document) {
    std::vector<Record> records;
    std::size_t start = 0;
    while (start < document.size()) {
        std::size_t end = document.find('\n', start);
        // The last line may lack its newline. With one, start reaches the document's size and the
        // loop stops without adding an empty record.
        if (end == std::string_view::npos) {
            end = document.size();
        }
        records.push_back(splitRecord(document.substr(start, end - start)));
        start = end + 1;
    }
    if (records.empty() || records.front().kind != OPTIONS_HEADER) {
        throw ProtocolError("not an options document");
    }
    expectFields(records.front(), 1);
    // Compared as text, so "01" does not pass for 1.
    if (records.front().fields[0] != numberText(worker_event::VERSION)) {
        throw ProtocolError("options document version " + records.front().fields[0] + ", expected " +
                            numberText(worker_event::VERSION));
    }
    if (records.size() < 2 || records.back().kind != "end" || !records.back().fields.empty()) {
        throw ProtocolError("the options document does not end with \"end\"");
    }
    // Points into records, which must not grow or move from here on.
    std::map<std::string, const std::vector<std::string>*> byName;
    // Skips the header at the front and the "end" at the back, both checked above.
    for (std::size_t i = 1; i + 1 < records.size(); ++i) {
        if (!byName.emplace(records[i].kind, &records[i].fields).second) {
            throw ProtocolError("field " + records[i].kind + " appears twice");
        }
    }
    Options options;
    std::size_t seen = 0;
    forEachField(options, [&](const char* name, auto& value) {
        const auto it = byName.find(name);
        if (it == byName.end()) {
            throw ProtocolError(std::string("field ") + name + " is missing");
        }
        FieldCodec::read(*it->second, name, value);
        ++seen;
    });
    // Each listed name was found once and the names are distinct, so a difference means extra
    // names: 59 entries against 58 seen leaves one that forEachField does not know. The loop only
    // looks for it to name it in the message.
    if (seen != byName.size()) {
        for (const auto& [name, fields] : byName) {
            bool known = false;
            forEachField(options, [&](const char* field, const auto&) { known = known || name == field; });
            if (!known) {
                throw ProtocolError("unknown field " + name.substr(0, 40));
            }
        }
    }
    return options;
}

// Longest line accepted for a kind, counted in escaped bytes with the kind and its tabs but
// without the newline. Returns 0 for an unknown kind, which the splitter uses to refuse it.
std::size_t eventLineLimit(std::string_view kind) {
    // A path takes at most PATH_MAX bytes, twice that escaped; texts name a path or two.
    constexpr std::size_t KIB = 1024;
    // An escaped path of 2 x 4096 = 8192 bytes fits with 4 KiB to spare for the kind and the tab.
    constexpr std::size_t PATH = 12 * KIB;
    constexpr std::size_t TEXT = 16 * KIB;
    struct Limit {
        std::string_view kind;
        std::size_t bytes;
    };
    static constexpr Limit LIMITS[] = {
        {"hello", 64},
        {"end", 64},
        {"mobi", 64},
        {"patching", 64},
        {"covers", 64},
        {"removing", 64},
        {"progress", 4 * KIB},
        {"console", TEXT},
        {"message", TEXT},
        {"warning", TEXT},
        {"patch", TEXT},
        {"placed", PATH},
        {"fused", PATH},
        {"kindlegen", TEXT + PATH},
        // A volume's path, identifier and warnings (one per odd page, say).
        {"volume", 64 * KIB},
        // A fault's trace lists the frames and the nested causes.
        {"fault", LineSplitter::MAX_LINE},
    };
    for (const Limit& limit : LIMITS) {
        if (limit.kind == kind) {
            return limit.bytes;
        }
    }
    return 0;
}

LineSplitter::LineSplitter() = default;

// A maxLine of 0 selects the limits by kind; any other value holds for every line, whatever its
// kind.
LineSplitter::LineSplitter(std::size_t maxLine) : maxLine_(maxLine) {}

// Judges the limit from what has arrived of the current line, so it can change as bytes come in:
// "cons" allows 16 bytes, "console" 16 KiB. Once a tab is there the kind is final, and an unknown
// one gets the limit 0.
std::size_t LineSplitter::limitOfPending() const {
    if (maxLine_ != 0) {
        return maxLine_;
    }
    constexpr std::size_t LONGEST_KIND = 16;
    const std::size_t tab = pending_.find('\t');
    if (tab == std::string::npos) {
        // The kind is not complete yet, or the line has no fields.
        const std::size_t limit = eventLineLimit(pending_);
        // Room enough for a kind still arriving, the longest being "kindlegen" with 9 bytes.
        // Without a tab, a 17th byte is one too many unless the text is itself a known kind.
        return limit != 0 ? limit : LONGEST_KIND;
    }
    return eventLineLimit(std::string_view(pending_).substr(0, tab));
}

// Appends the bytes to the pending line and calls onLine for each line completed, without its
// newline. What follows the last newline waits in pending_ for the next call, so a line may arrive
// in any number of pieces. On a ProtocolError, lines completed earlier have already been handed
// over and the rest of bytes is dropped.
void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string&&)>& onLine) {
    std::size_t start = 0;
    // The equal case arises after a final newline: the part is then empty, nothing is added and
    // the loop ends.
    while (start <= bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        std::string_view part =
            bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Taken in pieces, so that the kind (and with it the limit) is known before the
        // rest of the line is held.
        while (true) {
            const std::size_t limit = limitOfPending();
            // Checked before the empty-part test, so the last piece taken is measured too. A line
            // of exactly the limit passes.
            if (pending_.size() > limit) {
                pending_.clear();
                throw ProtocolError("a worker line is longer than its limit, or of no known kind");
            }
            if (part.empty()) {
                break;
            }
            // Takes at most one byte beyond the limit, enough for the check above to notice an
            // overlong line while holding little of it. A new line starts with the limit 16, so up
            // to 17 bytes come first; if they hold "console" and a tab, the next round allows 16
            // KiB. The subtraction cannot wrap, as pending_ is no longer than limit here.
            const std::size_t take = std::min(part.size(), limit - pending_.size() + 1);
            pending_.append(part.substr(0, take));
            part.remove_prefix(take);
        }
        if (end == std::string_view::npos) {
            break;
        }
        std::string line = std::move(pending_);
        // Emptied before the call, so that the splitter is ready for a new line even if onLine
        // throws; a moved-from string has no guaranteed content.
        pending_.clear();
        onLine(std::move(line));
        start = end + 1;
    }
}

// Collects the lines instead of passing them on one by one. If the other overload throws, the
// lines gathered in this call go with the exception, so a caller that needs them uses the callback
// form.
std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    feed(bytes, [&lines](std::string&& line) { lines.push_back(std::move(line)); });
    return lines;
}

}  // namespace ikm
