#pragma once
// Text that enters an XML document: names from archives and file systems and metadata from
// users' files can hold any bytes, and one bad byte makes a whole book unreadable.
#include <string>
#include <string_view>

namespace ikm {

// The characters of `text` that XML 1.0 allows, as UTF-8: every ill-formed UTF-8 sequence
// (stray continuation bytes, overlong forms, surrogates, values past U+10FFFF, sequences cut
// short) becomes one U+FFFD per maximal bad subpart; C0 controls other than tab, line feed and
// carriage return, DEL, the C1 controls and the noncharacters U+FFFE/U+FFFF and U+FDD0..U+FDEF
// are dropped. No escaping.
std::string xmlCharacters(std::string_view text);

// xmlCharacters(text) with &, <, >, " and ' escaped: safe as element text and as the value of
// an attribute in double or single quotes.
std::string xmlText(std::string_view text);

}  // namespace ikm
