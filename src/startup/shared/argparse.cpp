/*
 * Parses command lines and lays out help in the manner of Python's argparse. A Grammar is filled
 * first, with group called before the add calls that belong to it; the index add returns
 * identifies the argument from then on. parse classifies the words into Tokens, then walks them
 * and hands flags, values and positionals to the caller's Sink, while errors and help requests
 * come back in the Outcome. formatUsage, formatError and formatHelp build text from the same
 * Grammar, and parseInt and parseReal are strict number readers for values.
 */
#include "startup/shared/argparse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <variant>

#include "startup/shared/joined.h"

namespace ikm::argparse {

namespace {

// Changes ASCII letters alone, whatever the locale; other bytes, such as those of UTF-8 text, pass
// through.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Quotes like Python's repr: single quotes normally, double quotes when the text holds a single
// quote and no double one. So it's becomes "it's", while text with both kinds stays in single
// quotes with its single quotes escaped.
std::string quoted(const std::string& text) {
    const bool useDouble = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = useDouble ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        // char may be signed. Without the cast, bytes from 0x80 up would be negative and be
        // escaped as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

// ---- help layout: argparse's HelpFormatter and textwrap's greedy filling ----

bool isLetter(char c) {
    // Bytes from 0x80 up count as letters, so words with UTF-8 characters break at hyphens like
    // plain ones.
    const auto byte = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || byte >= 0x80;
}

bool isWordChar(char c) { return isLetter(c) || (c >= '0' && c <= '9'); }

// Characters after which a run of hyphens stands as a chunk of its own: "done,--then" splits into
// "done,", "--" and "then".
bool isWordPunct(char c) {
    return isWordChar(c) || std::string_view("!\"'&.,?").find(c) != std::string_view::npos;
}

// A run of two or more hyphens at `at`, followed by a word character (an em-dash between words).
std::size_t emDashLength(std::string_view word, std::size_t at) {
    std::size_t end = at;
    while (end < word.size() && word[end] == '-') {
        ++end;
    }
    // A run that ends the word, or has other punctuation behind it, gives 0 and is no break.
    const bool ok = end - at >= 2 && end < word.size() && isWordChar(word[end]);
    return ok ? end - at : 0;
}

// Splits one blank-free word where textwrap may break it: after a hyphen inside a
// hyphenated word ("right-" "to-" "left") and around em-dashes.
std::vector<std::string> wordChunks(std::string_view word) {
    std::vector<std::string> chunks;
    std::size_t start = 0;
    const auto letterAt = [&](std::size_t i) { return i < word.size() && isLetter(word[i]); };
    while (start < word.size()) {
        // The start > 0 test keeps the leading hyphens of an option name such as "--width"
        // attached to it.
        if (start > 0 && isWordPunct(word[start - 1])) {
            if (const std::size_t dashes = emDashLength(word, start)) {
                chunks.emplace_back(word.substr(start, dashes));
                start += dashes;
                continue;
            }
        }
        // Starting one past start makes every pass take at least one character, so the outer loop
        // ends.
        std::size_t end = start + 1;
        for (; end < word.size(); ++end) {
            if (word[end] == '-') {
                // A hyphen is a break when two letters, or a letter, a hyphen and a letter, stand
                // on both sides. "e-mail" therefore stays whole, "a-b-cd" splits into "a-b-" and
                // "cd", and digits as in "2-3" do not split.
                const bool before =
                    (end >= 2 && letterAt(end - 2) && letterAt(end - 1)) ||
                    (end >= 3 && letterAt(end - 3) && word[end - 2] == '-' && letterAt(end - 1));
                const bool after = letterAt(end + 1) &&
                                   (letterAt(end + 2) ||
                                    (end + 2 < word.size() && word[end + 2] == '-' && letterAt(end + 3)));
                if (before && after) {
                    ++end;  // the hyphen stays with the first part
                    break;
                }
            }
            if (isWordPunct(word[end - 1]) && emDashLength(word, end) > 0) {
                break;
            }
        }
        chunks.emplace_back(word.substr(start, end - start));
        start = end;
    }
    return chunks;
}

bool isSpaceChunk(const std::string& chunk) { return std::all_of(chunk.begin(), chunk.end(), isBlank); }

// Greedy line filling with blanks collapsed, long words broken (after a hyphen if one fits).
std::vector<std::string> wrapText(std::string_view text, int width) {
    std::vector<std::string> chunks;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i])) {
            ++i;
        }
        std::size_t end = i;
        while (end < text.size() && !isBlank(text[end])) {
            ++end;
        }
        if (end > i) {
            // One blank goes between words, however many the text had, so two blank chunks are
            // never neighbours.
            if (!chunks.empty()) {
                chunks.emplace_back(" ");
            }
            for (auto& chunk : wordChunks(text.substr(i, end - i))) {
                chunks.push_back(std::move(chunk));
            }
        }
        i = end;
    }
    // Reversed so that the next chunk is at the back, where it can be taken off cheaply or be
    // shortened in place.
    std::reverse(chunks.begin(), chunks.end());

    std::vector<std::string> lines;
    const auto size = [](const std::string& s) { return static_cast<int>(s.size()); };
    while (!chunks.empty()) {
        std::vector<std::string> line;
        int length = 0;
        // Lines after the first do not begin with the blank that separated the words. Removing one
        // chunk is enough.
        if (!lines.empty() && isSpaceChunk(chunks.back())) {
            chunks.pop_back();
        }
        while (!chunks.empty() && length + size(chunks.back()) <= width) {
            length += size(chunks.back());
            line.push_back(std::move(chunks.back()));
            chunks.pop_back();
        }
        // This chunk would not fit on an empty line either, so part of it fills what is left of
        // this one. A chunk that would fit on a line of its own waits for the next pass.
        if (!chunks.empty() && size(chunks.back()) > width) {
            // A width below 1 still takes one character per line; with 0 the loop would not end.
            const int spaceLeft = width < 1 ? 1 : width - length;
            std::string& chunk = chunks.back();
            auto end = static_cast<std::size_t>(spaceLeft);
            if (spaceLeft > 0 && size(chunk) > spaceLeft) {
                // Looks for the last hyphen within the space left. With width 10 and an empty
                // line, "1111-2222-3333" has one at index 9, so end becomes 10 and the line is
                // "1111-2222-"; "3333" goes on the next. The extra test refuses a cut that would
                // leave nothing but hyphens.
                const std::size_t hyphen = chunk.rfind('-', static_cast<std::size_t>(spaceLeft) - 1);
                if (hyphen != std::string::npos && hyphen > 0 && chunk.find_first_not_of('-') < hyphen) {
                    end = hyphen + 1;
                }
            }
            line.push_back(chunk.substr(0, end));
            chunk.erase(0, end);
        }
        if (!line.empty() && isSpaceChunk(line.back())) {
            line.pop_back();
        }
        if (!line.empty()) {
            std::string joinedLine;
            for (const auto& piece : line) {
                joinedLine += piece;
            }
            lines.push_back(std::move(joinedLine));
        }
    }
    return lines;
}

}  // namespace

// Whole numbers as users type them: blanks around, an optional sign, digits with single
// underscores between them. Values beyond int are refused rather than wrapped.
std::optional<int> parseInt(std::string_view text) {
    text = trimmed(text);
    std::string digits;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // A minus is kept with the digits, so that the smallest int can be read; a plus is dropped
        // because from_chars does not accept it.
        if (text.front() == '-') {
            digits += '-';
        }
        text.remove_prefix(1);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "1_000" reads as 1000. In "_1", "1_" and "1__0" the underscore fails this test and is
        // refused as a non-digit below.
        if (c == '_' && i > 0 && i + 1 < text.size() && text[i - 1] != '_' && text[i + 1] != '_') {
            continue;
        }
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        digits += c;
    }
    int value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // Catches overflow, and also empty input or a lone sign, where no digits were collected.
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Decimal real numbers (locale-independent). Infinity and NaN are refused: no numeric
// option has a meaning for them and they would poison later integer conversions.
std::optional<double> parseReal(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars takes a minus itself, so without this test "+-5" would pass as a number.
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // from_chars also reads "inf" and "nan" without an error, hence the isfinite test. The ptr
    // test refuses trailing text as in "1.5x".
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

namespace {

int terminalColumns() {
    // COLUMNS goes before the terminal's own answer. A value that is not a positive number is
    // ignored, and output that goes to no terminal gets 80.
    if (const char* env = std::getenv("COLUMNS")) {
        if (const auto columns = parseInt(env); columns && *columns > 0) {
            return *columns;
        }
    }
    winsize size{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

// The argument owning an exact option string.
std::optional<std::size_t> exact(const Grammar& grammar, std::string_view optionString) {
    for (std::size_t i = 0; i < grammar.arguments.size(); ++i) {
        const auto& flags = grammar.arguments[i].flags;
        if (std::find(flags.begin(), flags.end(), optionString) != flags.end()) {
            return i;
        }
    }
    return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "-5", "-1.5", "-.5": the shapes argparse takes for negative numbers.
bool looksLikeNegativeNumber(std::string_view word) {
    if (word.size() < 2 || word[0] != '-') {
        return false;
    }
    std::size_t i = 1;
    while (i < word.size() && isDigit(word[i])) {
        ++i;
    }
    const bool intPart = i > 1;
    if (i < word.size() && word[i] == '.') {
        const std::size_t fractionStart = ++i;
        while (i < word.size() && isDigit(word[i])) {
            ++i;
        }
        // Digits must follow the dot, while those before it may be missing: "-.5" passes and "-5."
        // does not. Exponents as in "-1e5" do not pass either.
        return i == word.size() && i > fractionStart;
    }
    return intPart && i == word.size();
}

// If an option is itself named like "-1", words of that shape can no longer be taken for values;
// classify gets this answer as a parameter.
bool hasNegativeNumberOptions(const Grammar& grammar) {
    for (const auto& argument : grammar.arguments) {
        if (std::any_of(argument.flags.begin(), argument.flags.end(),
                        [](const std::string& flag) { return looksLikeNegativeNumber(flag); })) {
            return true;
        }
    }
    return false;
}

// What one command-line word is, before any is consumed.
struct Token {
    enum class Kind { Positional, Unknown, Option, EndOfOptions };
    Kind kind = Kind::Positional;
    // Index into Grammar::arguments; like the two fields below, it has a meaning for Kind::Option
    // alone.
    std::size_t argument = 0;
    // The flag as the grammar spells it, even when the user typed a prefix of it.
    std::string optionString;
    std::optional<std::string> attached;  // "--opt=value", "-pVALUE"
};

// A candidate from the prefix search. One match settles the option, and more than one makes the
// word ambiguous.
struct Match {
    std::size_t argument;
    std::string optionString;
    std::optional<std::string> attached;
};

// Classifies a word the way argparse does: exact option string, "name=value",
// then unique prefix of a long option or short option with attached text, then a
// negative number as a value where no option looks like one.
// Returns an error text for an ambiguous prefix.
std::variant<Token, std::string> classify(const Grammar& grammar, bool negativeNumberOptions,
                                          const std::string& word) {
    using Kind = Token::Kind;
    if (word.empty() || word[0] != '-') {
        return Token{Kind::Positional};
    }
    // Exact names go first, so "--page" is found even when "--page-size" also begins with it.
    if (const auto index = exact(grammar, word)) {
        return Token{Kind::Option, *index, word, std::nullopt};
    }
    if (word.size() == 1) {
        return Token{Kind::Positional};  // "-" names standard input or a file
    }
    // Splits at the first '=', so "--title=a=b" gives the value "a=b".
    if (const auto eq = word.find('='); eq != std::string::npos) {
        if (const auto index = exact(grammar, word.substr(0, eq))) {
            return Token{Kind::Option, *index, word.substr(0, eq), word.substr(eq + 1)};
        }
    }
    std::vector<Match> matches;
    if (word[1] == '-') {
        const auto eq = word.find('=');
        const std::string prefix = word.substr(0, eq);
        const std::optional<std::string> attached =
            eq == std::string::npos ? std::nullopt : std::optional<std::string>(word.substr(eq + 1));
        for (std::size_t i = 0; i < grammar.arguments.size(); ++i) {
            for (const auto& flag : grammar.arguments[i].flags) {
                if (flag.starts_with(prefix)) {
                    matches.push_back({i, flag, attached});
                }
            }
        }
    } else {
        // With a flag "-q", the word "-q90" matches it with "90" attached. A longer flag that
        // starts with the whole word is a match too, with nothing attached.
        const std::string shortFlag = word.substr(0, 2);
        for (std::size_t i = 0; i < grammar.arguments.size(); ++i) {
            for (const auto& flag : grammar.arguments[i].flags) {
                if (flag == shortFlag) {
                    matches.push_back({i, flag, word.substr(2)});
                } else if (flag.starts_with(word)) {
                    matches.push_back({i, flag, std::nullopt});
                }
            }
        }
    }
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const auto& match : matches) {
            names.push_back(match.optionString);
        }
        return "ambiguous option: " + word + " could match " + joined(names, ", ");
    }
    if (matches.size() == 1) {
        return Token{Kind::Option, matches[0].argument, matches[0].optionString, matches[0].attached};
    }
    // Comes after the option search, so a number-like word is a value just when no option claimed
    // it.
    if (!negativeNumberOptions && looksLikeNegativeNumber(word)) {
        return Token{Kind::Positional};
    }
    // A word with a space in it is taken for a value, such as a file name that begins with a
    // hyphen.
    if (word.find(' ') != std::string::npos) {
        return Token{Kind::Positional};
    }
    return Token{Kind::Unknown};
}

}  // namespace

// The name used in error messages, such as "-w/--width".
std::string Argument::displayName() const {
    if (flags.empty()) {
        return metavar;
    }
    std::string name;
    for (const auto& flag : flags) {
        name += (name.empty() ? "" : "/") + flag;
    }
    return name;
}

// The heading used in help. Flags "-w" and "--width" that store into "width" give "-w WIDTH,
// --width WIDTH"; an argument that takes no value shows its flags alone.
std::string Argument::invocation() const {
    if (flags.empty()) {
        return metavar;
    }
    const std::string value = action == Action::Store ? " " + metavar : "";
    std::string text;
    for (const auto& flag : flags) {
        text += (text.empty() ? "" : ", ") + flag + value;
    }
    return text;
}

void Grammar::group(std::string caption) { groups.push_back(std::move(caption)); }

std::size_t Grammar::add(std::vector<std::string> flags, const std::string& dest, Action action,
                         std::string help, std::vector<std::string> choices) {
    std::string metavar = flags.empty() ? dest : upper(dest);
    // The argument joins the latest group. One added before any group gets index 0 and so appears
    // under the first caption added later.
    const std::size_t group = groups.empty() ? 0 : groups.size() - 1;
    arguments.push_back(
        Argument{group, std::move(flags), std::move(metavar), action, std::move(help), std::move(choices)});
    return arguments.size() - 1;
}

std::string invalidValue(std::string_view type, const std::string& text) {
    return "invalid " + std::string(type) + " value: " + quoted(text);
}

Outcome parse(const Grammar& grammar, const std::vector<std::string>& args, const Sink& sink) {
    using Kind = Token::Kind;
    Outcome outcome;
    // Sink calls made before the failure are not undone, so what the sink has collected is
    // complete only when the outcome holds neither an error nor a help request.
    const auto failed = [&](std::string message) {
        outcome.error = std::move(message);
        return outcome;
    };

    // Every word is classified first, so an ambiguous prefix is refused wherever it stands.
    const bool negativeNumberOptions = hasNegativeNumberOptions(grammar);
    std::vector<Token> tokens;
    for (const auto& word : args) {
        if (word == "--") {
            tokens.push_back(Token{Kind::EndOfOptions});
            // Words after "--" get no token, so tokens can be shorter than args. Up to there the
            // two share their indexes.
            break;
        }
        auto token = classify(grammar, negativeNumberOptions, word);
        if (auto* error = std::get_if<std::string>(&token)) {
            return failed(std::move(*error));
        }
        tokens.push_back(std::get<Token>(std::move(token)));
    }

    // Sets the flags in order; true when one of them asks for the help, which ends the parse.
    const auto applyFlags = [&](const std::vector<std::size_t>& flags) {
        for (const std::size_t flag : flags) {
            if (grammar.arguments[flag].action == Action::Help) {
                outcome.help = true;
                return true;
            }
            sink.flag(flag);
        }
        return false;
    };

    // Unknown words are collected and reported together at the end, so a help request or another
    // error anywhere on the line takes precedence.
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i >= tokens.size() || tokens[i].kind == Kind::Positional) {
            sink.positional(args[i]);  // also everything after "--"
            continue;
        }
        const Token& token = tokens[i];
        if (token.kind == Kind::EndOfOptions) {
            continue;
        }
        if (token.kind == Kind::Unknown) {
            unknown.push_back(args[i]);
            continue;
        }

        // A cluster of short flags ("-mq", "-mpKV") runs only once the whole word is understood.
        std::vector<std::size_t> flags;
        std::size_t index = token.argument;
        std::string optionString = token.optionString;
        std::optional<std::string> attached = token.attached;
        // Follows one word through its cluster. With "-m" a flag and "-p" taking a value, "-mpKV"
        // starts at "-m" with "pKV" attached, moves on to "-p" with "KV" attached, and stores "KV"
        // after running "-m".
        while (true) {
            const Argument& argument = grammar.arguments[index];
            const auto fail = [&](const std::string& what) {
                return failed("argument " + argument.displayName() + ": " + what);
            };
            if (argument.action == Action::Store) {
                std::string value;
                // An attached value may be empty: "--title=" stores an empty string and does not
                // take the next word.
                if (attached) {
                    value = *attached;
                } else if (i + 1 < tokens.size() && tokens[i + 1].kind == Kind::Positional) {
                    value = args[++i];
                } else {
                    return fail("expected one argument");
                }
                // Flags ahead of this option in the cluster run first; a help request among them
                // ends the parse before the value is checked or stored.
                if (applyFlags(flags)) {
                    return outcome;
                }
                // Emptied so that the applyFlags call after the loop does not run them a second
                // time.
                flags.clear();
                const auto& choices = argument.choices;
                // The choices are checked before the sink sees the value; an argument without
                // choices leaves the judgement to the sink.
                if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end()) {
                    return fail("invalid choice: " + quoted(value) + " (choose from " +
                                joined(choices, ", ") + ")");
                }
                if (auto error = sink.value(index, value)) {
                    return fail(*error);
                }
                break;
            }
            flags.push_back(index);
            if (!attached) {
                break;
            }
            // Text attached to a long flag, as in "--mute=1", cannot be a cluster and is refused.
            const bool shortFlag = optionString.size() >= 2 && optionString[1] != '-';
            if (!shortFlag || attached->empty()) {
                return fail("ignored explicit argument " + quoted(*attached));
            }
            // The first attached character becomes the next short flag, and the rest stays
            // attached for the following pass.
            const std::string next = std::string("-") + attached->front();
            const auto nextIndex = exact(grammar, next);
            if (!nextIndex) {
                return fail("ignored explicit argument " + quoted(*attached));
            }
            index = *nextIndex;
            optionString = next;
            attached = attached->size() > 1 ? std::optional<std::string>(attached->substr(1)) : std::nullopt;
        }
        if (applyFlags(flags)) {
            return outcome;
        }
    }
    if (!unknown.empty()) {
        return failed("unrecognized arguments: " + joined(unknown, " "));
    }
    return outcome;
}

std::string formatUsage(const Grammar& grammar) { return "usage: " + grammar.usage + "\n"; }

std::string formatError(const Grammar& grammar, const std::string& message) {
    return formatUsage(grammar) + grammar.prog + ": error: " + message + "\n";
}

std::string formatHelp(const Grammar& grammar, int columns) {
    const int indent = 2;
    const int width = (columns > 0 ? columns : terminalColumns()) - 2;
    // Help text starts at column 24 at most, and further left on narrow terminals. With 80 columns
    // width is 78 and the limit 24; with 30 columns width is 28 and the limit 8.
    const int maxHelpPosition = std::min(24, std::max(width - 20, 2 * indent));
    int longest = 0;
    for (const auto& argument : grammar.arguments) {
        longest = std::max(longest, static_cast<int>(argument.invocation().size()) + indent);
    }
    const int helpPosition = std::min(longest + 2, maxHelpPosition);
    // At least 11 columns are kept for the help text, even if lines then run past a very narrow
    // terminal.
    const int helpWidth = std::max(width - helpPosition, 11);
    const int actionWidth = helpPosition - indent - 2;

    std::string text = formatUsage(grammar) + "\n";
    for (std::size_t group = 0; group < grammar.groups.size(); ++group) {
        std::string section;
        for (const auto& argument : grammar.arguments) {
            if (argument.group != group) {
                continue;
            }
            const std::string header = argument.invocation();
            section += std::string(indent, ' ') + header;
            int firstIndent = 0;
            // With helpPosition 24, actionWidth is 20. A header of 10 characters gets 12 blanks,
            // and 2 + 10 + 12 puts the help at column 24. A header of 23 characters has its line
            // to itself, and the help begins below it at the same column.
            if (static_cast<int>(header.size()) <= actionWidth) {
                section += std::string(static_cast<std::size_t>(actionWidth) - header.size() + 2, ' ');
            } else {
                section += "\n";
                firstIndent = helpPosition;
            }
            const auto lines = wrapText(argument.help, helpWidth);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                section += std::string(static_cast<std::size_t>(i == 0 ? firstIndent : helpPosition), ' ') +
                           lines[i] + "\n";
            }
        }
        // A group without arguments is left out, caption included.
        if (!section.empty()) {
            text += grammar.groups[group] + ":\n" + section + "\n";
        }
    }
    // Sections end in a blank line; this trims the end of the text to a single newline.
    while (text.ends_with("\n\n")) {
        text.pop_back();
    }
    return text;
}

}  // namespace ikm::argparse
