#pragma once
#include <string>
#include <string_view>

namespace ikm {

// Lenient HTML reader that keeps only text content (entities decoded, tags dropped).
class HTMLStripper {
public:
    void feed(std::string_view html);
    std::string get_data() const { return data_; }

private:
    std::string data_;
};

// Escapes &, <, >, " and ' for XML/XHTML text and attributes.
std::string htmlEscape(std::string_view text);

}  // namespace ikm
