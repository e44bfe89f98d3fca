#include "sources/metadata.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "sources/comic_archive.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/xml_text.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr const char* XSD_NAMESPACE = "http://www.w3.org/2001/XMLSchema";
constexpr const char* XSI_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* CREATOR_SEPARATOR = ", ";
// A real ComicInfo.xml is a few kilobytes; anything this large is not one.
constexpr std::uintmax_t MAX_LOOSE_FILE_SIZE = 64u << 20;

bool endsWithXml(const fs::path& source) { return endsWithNoCase(source.filename().string(), ".xml"); }

// The first element of that name anywhere in the document, in document order.
pugi::xml_node findElement(const pugi::xml_node& top, const char* name) {
    return top.find_node([name](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
    });
}

// Removes one level of escaping left in the text after the parser's own decoding:
// files written from pre-escaped editor texts hold "&amp;amp;" for "&".
std::string unescapeOnce(std::string_view text) {
    constexpr std::array<std::pair<std::string_view, char>, 3> references{
        {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}}};
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto hit = std::find_if(references.begin(), references.end(), [&](const auto& reference) {
            return text.starts_with(reference.first);
        });
        if (hit != references.end()) {
            out += hit->second;
            text.remove_prefix(hit->first.size());
        } else {
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// The element's text (its first text child). An empty element (<Title/>) counts as empty text:
// real files carry them and the rest of the file is still good.
std::string elementText(const pugi::xml_node& element) { return element.text().get(); }

std::vector<std::string> readCreators(const pugi::xml_node& doc, const char* name) {
    std::vector<std::string> names;
    if (const pugi::xml_node element = findElement(doc, name)) {
        const std::string text = elementText(element);
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find(CREATOR_SEPARATOR, start);
            std::string part = trimmed(unescapeOnce(text.substr(start, end - start)));
            if (!part.empty()) {
                names.push_back(std::move(part));
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + std::strlen(CREATOR_SEPARATOR);
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// A page number as written in the Image attribute: optional blanks and sign, decimal digits.
int pageNumber(const char* value) {
    const std::string text = trimmed(value);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
    }
    int number = 0;
    const auto [end, ec] = std::from_chars(first, last, number);
    if (first == last || ec != std::errc{} || end != last) {
        throw std::runtime_error("ComicInfo.xml: page Image \"" + std::string(value) +
                                 "\" is not an integer");
    }
    return number;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) {
            text += CREATOR_SEPARATOR;
        }
        text += name;
    }
    return text;
}

void setText(pugi::xml_node element, const std::string& value) {
    while (element.first_child()) {
        element.remove_child(element.first_child());
    }
    // Values come from users' files and the editor: keep the document well-formed.
    element.append_child(pugi::node_pcdata).set_value(xmlCharacters(value).c_str());
}

std::string serialized(const pugi::xml_document& document) {
    std::ostringstream out;
    out << XML_DECLARATION;
    document.document_element().print(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

}  // namespace

MetadataParser::MetadataParser(const fs::path& source) : source_(source) {
    if (endsWithXml(source_)) {
        std::error_code ec;
        if (!fs::exists(source_, ec)) {
            return;  // a save creates the file
        }
        const std::uintmax_t size = fs::file_size(source_, ec);
        if (ec || size > MAX_LOOSE_FILE_SIZE) {
            throw std::runtime_error("Cannot read " + source_.string());
        }
        pugi::xml_document& document = rawdata_.emplace();
        const pugi::xml_parse_result parsed = document.load_file(source_.c_str(), COMICINFO_PARSE_OPTIONS);
        if (!parsed || !document.document_element()) {
            rawdata_.reset();
            throw std::runtime_error(source_.filename().string() + ": " + parsed.description() +
                                     " at offset " + std::to_string(parsed.offset));
        }
    } else {
        try {
            ComicArchive archive(source_);
            rawdata_ = archive.extractMetadata();
            format = archive.type();
        } catch (const IoError& e) {
            throw UserWarning(e.what());
        }
    }
    if (rawdata_) {
        parseXML();
    }
}

void MetadataParser::parseXML() {
    if (!rawdata_) {
        return;
    }
    const pugi::xml_document& doc = *rawdata_;
    ComicInfoData parsed;
    const std::array<std::pair<const char*, std::string*>, 5> texts{{
        {"Series", &parsed.Series},
        {"Volume", &parsed.Volume},
        {"Number", &parsed.Number},
        {"Summary", &parsed.Summary},
        {"Title", &parsed.Title},
    }};
    for (const auto& [name, field] : texts) {
        if (const pugi::xml_node element = findElement(doc, name)) {
            const bool escaped = std::strcmp(name, "Volume") != 0 && std::strcmp(name, "Number") != 0;
            *field = escaped ? unescapeOnce(elementText(element)) : elementText(element);
        }
    }
    parsed.Writers = readCreators(doc, "Writer");
    parsed.Pencillers = readCreators(doc, "Penciller");
    parsed.Inkers = readCreators(doc, "Inker");
    parsed.Colorists = readCreators(doc, "Colorist");
    for (const pugi::xpath_node& hit : doc.select_nodes("//Page[@Image and @Bookmark]")) {
        const pugi::xml_node page = hit.node();
        parsed.Bookmarks.emplace_back(pageNumber(page.attribute("Image").value()),
                                      page.attribute("Bookmark").value());
    }
    data = std::move(parsed);
}

void MetadataParser::saveXML() {
    const std::array<std::pair<const char*, std::string>, 9> rows{{
        {"Series", data.Series},
        {"Volume", data.Volume},
        {"Number", data.Number},
        {"Writer", joined(data.Writers)},
        {"Penciller", joined(data.Pencillers)},
        {"Inker", joined(data.Inkers)},
        {"Colorist", joined(data.Colorists)},
        {"Summary", data.Summary},
        {"Title", data.Title},
    }};
    // Edit a copy, so that a failure leaves both the file and the parsed document as they were.
    pugi::xml_document document;
    if (rawdata_) {
        document.reset(*rawdata_);
        pugi::xml_node root = document.document_element();
        for (const auto& [name, value] : rows) {
            const pugi::xml_node element = findElement(document, name);
            if (element) {
                if (!value.empty()) {
                    setText(element, value);
                } else if (element.parent() != root || !root.remove_child(element)) {
                    throw std::runtime_error(std::string("ComicInfo.xml: cannot remove the nested element ") +
                                             name);
                }
            } else if (!value.empty()) {
                setText(root.append_child(name), value);
            }
        }
    } else {
        pugi::xml_node root = document.append_child("ComicInfo");
        root.append_attribute("xmlns:xsd").set_value(XSD_NAMESPACE);
        root.append_attribute("xmlns:xsi").set_value(XSI_NAMESPACE);
        for (const auto& [name, value] : rows) {
            if (!value.empty()) {
                setText(root.append_child(name), value);
            }
        }
    }
    const std::string text = serialized(document);

    if (endsWithXml(source_)) {
        std::ofstream out(source_, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            throw IoError("Failed to write " + source_.string());
        }
    } else {
        const TempFolder folder;
        const fs::path file = folder.path() / "ComicInfo.xml";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            throw UserWarning("Failed to write " + file.string());
        }
        try {
            ComicArchive archive(source_);
            archive.addFile(file);
        } catch (const IoError& e) {
            throw UserWarning(e.what());
        }
    }
    if (!rawdata_) {
        rawdata_.emplace();
    }
    rawdata_->reset(document);
}

}  // namespace ikm
