#pragma once
#include <string>
#include <string_view>

namespace ikm {

// Lenient HTML reader that keeps only the text content of a fragment: tags, comments,
// declarations and processing instructions are dropped; character references and the
// common named entities become characters; unknown entities stay as written. Malformed
// markup is not an error. A construct cut at the end of one feed() waits for the next one;
// if none comes it is dropped.
class HTMLStripper {
public:
    void feed(std::string_view html);
    // The collected text runs, joined without separators.
    std::string get_data() const { return data_; }
    // Collects one run of text (already decoded).
    void handle_data(std::string_view text) { data_ += text; }

private:
    std::string data_;
    std::string pending_;  // unfinished markup or entity from the last feed
};

// Index just past the '>' that closes the start tag whose '<' is at `open`; a '>' inside a
// quoted attribute value does not close it. npos when the tag is not closed.
std::size_t startTagEnd(std::string_view markup, std::size_t open);

// Decodes character references (&#65; &#x41;) and common named entities (&amp; &eacute;...).
std::string htmlUnescape(std::string_view text);

// Escapes &, <, >, " and ' for XML/XHTML text and attributes.
std::string htmlEscape(std::string_view text);

}  // namespace ikm
