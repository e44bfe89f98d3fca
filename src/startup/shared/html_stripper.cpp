/*
 * Turns a stream of HTML fragments into plain text and also supplies the escaping and unescaping
 * used for markup. The feed method joins what the last call left over with the new input, cuts it
 * at each '<', sends the text between tags through htmlUnescape to handle_data, and lets markupEnd
 * say where to resume. A tag, comment or reference cut off at the end of the input goes into
 * pending_, so results do not depend on where the caller splits the input. Nothing flushes
 * pending_, so text still held there after the last feed never reaches get_data.
 */
#include "startup/shared/html_stripper.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace ikm {

namespace {

// The cast matters here and below: std::isalpha is undefined for negative values, which plain char
// can give for UTF-8 bytes of 0x80 and above.
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Picks one to four bytes by the size of cp. 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3 and
// 0x80 | 0x29 gives A9. Zero, surrogates and values above 0x10FFFF have no valid form here and
// become U+FFFD, so callers may pass any number.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

struct Entity {
    std::string_view name;
    std::uint32_t cp;
};

// Names are stored without '&' and ';' and match case-sensitively, since "Agrave" and "agrave" are
// different characters. The table is searched from the front, so its order has no effect on
// results as long as names stay unique.
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"iexcl", 0xA1},    {"cent", 0xA2},    {"pound", 0xA3},   {"yen", 0xA5},
    {"sect", 0xA7},    {"copy", 0xA9},     {"laquo", 0xAB},   {"shy", 0xAD},     {"reg", 0xAE},
    {"deg", 0xB0},     {"plusmn", 0xB1},   {"para", 0xB6},    {"middot", 0xB7},  {"raquo", 0xBB},
    {"iquest", 0xBF},  {"Agrave", 0xC0},   {"Aacute", 0xC1},  {"Acirc", 0xC2},   {"Auml", 0xC4},
    {"Aring", 0xC5},   {"Ccedil", 0xC7},   {"Egrave", 0xC8},  {"Eacute", 0xC9},  {"Ecirc", 0xCA},
    {"Iacute", 0xCD},  {"Ntilde", 0xD1},   {"Oacute", 0xD3},  {"Ouml", 0xD6},    {"times", 0xD7},
    {"Uuml", 0xDC},    {"szlig", 0xDF},    {"agrave", 0xE0},  {"aacute", 0xE1},  {"acirc", 0xE2},
    {"auml", 0xE4},    {"aring", 0xE5},    {"ccedil", 0xE7},  {"egrave", 0xE8},  {"eacute", 0xE9},
    {"ecirc", 0xEA},   {"euml", 0xEB},     {"iacute", 0xED},  {"iuml", 0xEF},    {"ntilde", 0xF1},
    {"oacute", 0xF3},  {"ocirc", 0xF4},    {"ouml", 0xF6},    {"divide", 0xF7},  {"oslash", 0xF8},
    {"uacute", 0xFA},  {"uuml", 0xFC},     {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"sbquo", 0x201A},  {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bdquo", 0x201E},
    {"bull", 0x2022},  {"hellip", 0x2026}, {"euro", 0x20AC},  {"trade", 0x2122}, {"larr", 0x2190},
    {"rarr", 0x2192},  {"uarr", 0x2191},   {"darr", 0x2193},  {"ensp", 0x2002},
};

// Names that browsers also accept without the closing semicolon.
bool legacyWithoutSemicolon(std::string_view name) {
    return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "nbsp" ||
           name == "copy" || name == "reg";
}

// Decodes the reference at text[at] == '&'; returns the characters consumed (0: not a
// reference, the '&' stays as written).
std::size_t decodeReference(std::string_view text, std::size_t at, std::string& out) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) {
            ++i;
        }
        // Remembered so that "&#;" or "&#x" with no digits is refused and stays as written.
        const std::size_t digitsStart = i;
        std::uint32_t cp = 0;
        bool overflow = false;
        while (i < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0
                                       : std::isdigit(static_cast<unsigned char>(text[i])) != 0)) {
            const char c = text[i];
            const std::uint32_t d =
                std::isdigit(static_cast<unsigned char>(c)) != 0
                    ? static_cast<std::uint32_t>(c - '0')
                    : static_cast<std::uint32_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
            // Testing before the multiplication keeps cp within 32 bits: the largest value let
            // through, 0x10FFFF, times 16 plus 15 still fits. Further digits are consumed but no
            // longer counted. A last digit that passes the limit leaves overflow false, and
            // appendUtf8 then replaces the value.
            if (cp > 0x10FFFF) {
                overflow = true;
            } else {
                cp = cp * (hex ? 16 : 10) + d;
            }
            ++i;
        }
        if (i == digitsStart) {
            return 0;
        }
        if (i < text.size() && text[i] == ';') {
            ++i;
        }
        // "&#x41;" arrives with cp = 4 * 16 + 1 = 65, appends "A" and reports 6 characters. The
        // semicolon is optional for numeric references.
        appendUtf8(out, overflow ? 0xFFFD : cp);
        return i - at;
    }
    while (i < text.size() && isAlnum(text[i])) {
        ++i;
    }
    // The whole alphanumeric run must match a name. "&copy 2" yields "copy" and uses 5 characters,
    // while "&copyx;" yields "copyx", which is not in the table, and stays unchanged.
    const std::string_view name = text.substr(at + 1, i - at - 1);
    const bool semicolon = i < text.size() && text[i] == ';';
    for (const auto& e : kEntities) {
        if (e.name == name && (semicolon || legacyWithoutSemicolon(name))) {
            appendUtf8(out, e.cp);
            return i - at + (semicolon ? 1 : 0);
        }
    }
    return 0;
}

// End of the markup that starts at html[at] == '<' (one past its '>'); npos when the markup
// is not complete yet; `at` itself when the '<' is plain text.
std::size_t markupEnd(std::string_view html, std::size_t at) {
    const std::size_t n = html.size();
    const auto closeAt = [&](std::string_view terminator, std::size_t from) {
        const std::size_t end = html.find(terminator, from);
        return end == std::string_view::npos ? std::string_view::npos : end + terminator.size();
    };
    // A '<' at the very end could still start a tag or be plain text, so the decision waits for
    // the next character.
    if (at + 1 >= n) {
        return std::string_view::npos;
    }
    const char next = html[at + 1];
    if (next == '!') {
        // Comments are tested before other declarations because they may contain '>', and only
        // "-->" ends them.
        if (html.substr(at, 4) == "<!--") {
            return closeAt("-->", at + 4);
        }
        if (n < at + 4 && std::string_view("<!--").starts_with(html.substr(at))) {
            return std::string_view::npos;  // may still become a comment
        }
        return closeAt(">", at + 2);
    }
    if (next == '?') {
        return closeAt(">", at + 2);
    }
    if (next == '/') {
        if (at + 2 >= n) {
            return std::string_view::npos;
        }
        return closeAt(">", at + 2);  // end tag, or a bogus comment such as "</ x>"
    }
    // A tag name starts with a letter, so the '<' in "a < b" or "1<2" is text; returning `at`
    // tells feed so.
    if (!isAlpha(next)) {
        return at;
    }
    return startTagEnd(html, at);
}

// Length of the text that may be emitted now: a trailing '&' reference that a later feed
// could still complete is held back.
std::size_t completeTextLength(std::string_view text) {
    // Only the last '&' matters, as an earlier one is already followed by text that cannot change.
    // "Tom &am" gives 4, so "Tom " goes out and "&am" waits. The limit of 32 bytes, counted from
    // the '&', stops a lone ampersand from holding back a long text.
    const std::size_t amp = text.rfind('&');
    if (amp == std::string_view::npos || text.size() - amp > 32) {
        return text.size();
    }
    for (std::size_t i = amp + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ';' || std::isspace(static_cast<unsigned char>(c)) != 0) {
            return text.size();
        }
    }
    return amp;
}

}  // namespace

// Tracks the open quote character, so an apostrophe inside double quotes does not end the value.
// In <a title="x>y"> the '>' at index 11 is skipped and the one at index 14 closes the tag, giving
// 15.
std::size_t startTagEnd(std::string_view markup, std::size_t open) {
    char quote = 0;
    for (std::size_t i = open + 1; i < markup.size(); ++i) {
        const char c = markup[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Decodes in a single pass and never rereads its output: "&amp;lt;" becomes "&lt;" and not "<". A
// '&' that decodeReference refuses is copied like other characters.
std::string htmlUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            const std::size_t used = decodeReference(text, i, out);
            if (used > 0) {
                i += used;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

void HTMLStripper::feed(std::string_view html) {
    std::string buffer = std::move(pending_);
    // A moved-from string has an unspecified value, so it is cleared explicitly; the paths that
    // run to the end of the buffer rely on pending_ being empty.
    pending_.clear();
    buffer.append(html);
    const std::string_view b(buffer);
    std::size_t i = 0;
    while (i < b.size()) {
        const std::size_t lt = b.find('<', i);
        if (lt == std::string_view::npos) {
            const std::string_view rest = b.substr(i);
            const std::size_t ready = completeTextLength(rest);
            if (ready > 0) {
                handle_data(htmlUnescape(rest.substr(0, ready)));
            }
            pending_ = std::string(rest.substr(ready));
            return;
        }
        // Text in front of a '<' is decoded whole, without holding anything back, because the '<'
        // already ends any reference.
        if (lt > i) {
            handle_data(htmlUnescape(b.substr(i, lt - i)));
        }
        const std::size_t end = markupEnd(b, lt);
        if (end == std::string_view::npos) {
            // Copied into its own string, since b only views the local buffer. The next feed scans
            // this markup again from its '<'.
            pending_ = std::string(b.substr(lt));
            return;
        }
        if (end == lt) {
            handle_data("<");
            i = lt + 1;
        } else {
            i = end;
        }
    }
}

// Looks at each input character once, so the '&' of an inserted entity is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". Text that is already escaped gets escaped a second time.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace ikm
