#include "webtoon/splitter_options.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string_view>

namespace ikm::webtoon {

namespace {

enum class Kind { Height, Width, InPlace, Merge, Debug, Help };

struct Argument {
    const char* group;
    const char* shortFlag;
    const char* longFlag;
    const char* metavar;  // empty for flags
    Kind kind;
    const char* help;

    bool takesValue() const { return kind == Kind::Height || kind == Kind::Width; }
    std::string displayName() const { return std::string(shortFlag) + "/" + longFlag; }
    // "-y HEIGHT, --height HEIGHT" or "-i, --in-place", as the help lists it.
    std::string invocation() const {
        const std::string value = takesValue() ? std::string(" ") + metavar : "";
        return shortFlag + value + ", " + longFlag + value;
    }
};

constexpr const char* PROG = "ikm-c2p";
constexpr const char* INPUT_HELP =
    "Full path to comic folder(s) to be processed. Separate multiple inputs with spaces.";

// Help order; the positional input is listed first under "MANDATORY".
constexpr Argument ARGUMENTS[] = {
    {"MAIN", "-y", "--height", "HEIGHT", Kind::Height, "Height of the target device screen"},
    {"MAIN", "-x", "--width", "WIDTH", Kind::Width, "Width of the target device screen"},
    {"MAIN", "-i", "--in-place", "", Kind::InPlace, "Overwrite source directory"},
    {"MAIN", "-m", "--merge", "", Kind::Merge,
     "Combine every directory into a single image before splitting"},
    {"OTHER", "-d", "--debug", "", Kind::Debug, "Create debug file for every split image"},
    {"OTHER", "-h", "--help", "", Kind::Help, "Show this help message and exit"},
};
constexpr std::size_t ARGUMENT_COUNT = sizeof(ARGUMENTS) / sizeof(ARGUMENTS[0]);

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whole numbers as the converter and users pass them: blanks around, an optional sign,
// digits with single underscores between them. Values beyond int are refused.
std::optional<int> parseInt(std::string_view text) {
    text = trimmed(text);
    std::string digits;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') {
            digits += '-';
        }
        text.remove_prefix(1);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_' && i > 0 && i + 1 < text.size() && isDigit(text[i - 1]) && isDigit(text[i + 1])) {
            continue;
        }
        if (!isDigit(c)) {
            return std::nullopt;
        }
        digits += c;
    }
    int value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// "-5", "-1.5": read as values, not options, since no option looks like a number.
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
        return i == word.size() && i > fractionStart;
    }
    return intPart && i == word.size();
}

std::string quoted(const std::string& text) {
    const char quote =
        text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        if (c == quote || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += quote;
    return out;
}

std::optional<std::size_t> exactFlag(std::string_view word) {
    for (std::size_t i = 0; i < ARGUMENT_COUNT; ++i) {
        if (word == ARGUMENTS[i].shortFlag || word == ARGUMENTS[i].longFlag) {
            return i;
        }
    }
    return std::nullopt;
}

struct Token {
    enum class Type { Positional, Unknown, Option, EndOfOptions };
    Type type = Type::Positional;
    std::size_t argument = 0;
    std::string optionString;
    std::optional<std::string> attached;  // "--height=1448", "-y1448", "-y 1448"
};

// Classifies one word before anything is consumed; an error text for an ambiguous prefix.
std::optional<std::string> classify(const std::string& word, Token& token) {
    using Type = Token::Type;
    token = Token{};
    if (word.empty() || word[0] != '-' || word.size() == 1 || looksLikeNegativeNumber(word)) {
        return std::nullopt;
    }
    if (const auto index = exactFlag(word)) {
        token = Token{Type::Option, *index, word, std::nullopt};
        return std::nullopt;
    }
    std::vector<Token> matches;
    if (word[1] == '-') {
        const std::size_t eq = word.find('=');
        const std::string prefix = word.substr(0, eq);
        const std::optional<std::string> attached =
            eq == std::string::npos ? std::nullopt : std::optional<std::string>(word.substr(eq + 1));
        if (const auto index = exactFlag(prefix)) {
            token = Token{Type::Option, *index, prefix, attached};
            return std::nullopt;
        }
        for (std::size_t i = 0; i < ARGUMENT_COUNT; ++i) {
            if (std::string_view(ARGUMENTS[i].longFlag).starts_with(prefix)) {
                matches.push_back(Token{Type::Option, i, ARGUMENTS[i].longFlag, attached});
            }
        }
    } else if (const auto index = exactFlag(word.substr(0, 2))) {
        matches.push_back(Token{Type::Option, *index, word.substr(0, 2), word.substr(2)});
    }
    if (matches.size() > 1) {
        std::string names;
        for (const auto& match : matches) {
            names += (names.empty() ? "" : ", ") + match.optionString;
        }
        return "ambiguous option: " + word + " could match " + names;
    }
    if (matches.size() == 1) {
        token = matches.front();
    } else if (word.find(' ') == std::string::npos) {
        token.type = Type::Unknown;
    }
    return std::nullopt;
}

// Greedy filling of whole words into lines of at most `width` characters (longer words
// stand alone on their line).
std::vector<std::string> wrapWords(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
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
            const std::string_view word = text.substr(i, end - i);
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                lines.push_back(std::move(line));
                line.clear();
            }
            line += (line.empty() ? "" : " ") + std::string(word);
        }
        i = end;
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

SplitterParse parseSplitterArgs(const std::vector<std::string>& args) {
    using Type = Token::Type;
    SplitterParse result;
    const auto failed = [&](std::string message) {
        result.error = std::move(message);
        return result;
    };

    std::vector<Token> tokens;
    for (const auto& word : args) {
        if (word == "--") {
            tokens.push_back(Token{Type::EndOfOptions});
            break;
        }
        Token token;
        if (auto error = classify(word, token)) {
            return failed(std::move(*error));
        }
        tokens.push_back(std::move(token));
    }

    SplitterOptions& o = result.options;
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i >= tokens.size() || tokens[i].type == Type::Positional) {
            o.input.push_back(args[i]);  // also everything after "--"
            continue;
        }
        if (tokens[i].type == Type::EndOfOptions) {
            continue;
        }
        if (tokens[i].type == Type::Unknown) {
            unknown.push_back(args[i]);
            continue;
        }
        // Walks a cluster of short options: "-im" is -i then -m, "-my1448" is -m then -y 1448.
        std::size_t index = tokens[i].argument;
        std::string optionString = tokens[i].optionString;
        std::optional<std::string> attached = tokens[i].attached;
        for (;;) {
            const Argument& argument = ARGUMENTS[index];
            if (argument.takesValue()) {
                std::string value;
                if (attached) {
                    value = *attached;
                } else if (i + 1 < tokens.size() && tokens[i + 1].type == Type::Positional) {
                    value = args[++i];
                } else {
                    return failed("argument " + argument.displayName() + ": expected one argument");
                }
                const auto number = parseInt(value);
                if (!number) {
                    return failed("argument " + argument.displayName() +
                                  ": invalid int value: " + quoted(value));
                }
                (argument.kind == Kind::Height ? o.height : o.width) = *number;
                break;
            }
            switch (argument.kind) {
                case Kind::InPlace:
                    o.inPlace = true;
                    break;
                case Kind::Merge:
                    o.merge = true;
                    break;
                case Kind::Debug:
                    o.debug = true;
                    break;
                default:
                    result.help = true;
                    return result;
            }
            if (!attached) {
                break;
            }
            const bool isShort = optionString.size() == 2;
            const auto next = isShort && !attached->empty() ? exactFlag(std::string("-") + attached->front())
                                                            : std::nullopt;
            if (!next) {
                return failed("argument " + argument.displayName() + ": ignored explicit argument " +
                              quoted(*attached));
            }
            index = *next;
            optionString = std::string("-") + attached->front();
            attached = attached->size() > 1 ? std::optional<std::string>(attached->substr(1)) : std::nullopt;
        }
    }
    if (!unknown.empty()) {
        std::string list;
        for (const auto& word : unknown) {
            list += (list.empty() ? "" : " ") + word;
        }
        return failed("unrecognized arguments: " + list);
    }
    return result;
}

std::string formatSplitterUsage() { return std::string("usage: ") + PROG + " [options] [input]\n"; }

std::string formatSplitterError(const std::string& message) {
    return formatSplitterUsage() + PROG + ": error: " + message + "\n";
}

std::string formatSplitterHelp() {
    constexpr std::size_t indent = 2;
    constexpr std::size_t helpPosition = 24;
    constexpr std::size_t helpWidth = 78 - helpPosition;
    const auto entry = [&](const std::string& invocation, const char* help) {
        std::string text = std::string(indent, ' ') + invocation;
        const auto lines = wrapWords(help, helpWidth);
        if (indent + invocation.size() + 2 <= helpPosition) {
            text += std::string(helpPosition - indent - invocation.size(), ' ');
        } else {
            text += "\n" + std::string(helpPosition, ' ');
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text += (i ? std::string(helpPosition, ' ') : "") + lines[i] + "\n";
        }
        return text;
    };

    std::string text = formatSplitterUsage() + "\nMANDATORY:\n" + entry("input", INPUT_HELP);
    std::string_view group;
    for (const Argument& argument : ARGUMENTS) {
        if (group != argument.group) {
            group = argument.group;
            text += "\n" + std::string(group) + ":\n";
        }
        text += entry(argument.invocation(), argument.help);
    }
    return text;
}

}  // namespace ikm::webtoon
