// A stand-in for Amazon's KindleGen, for tests. It answers like KindleGen V2.9 on the command
// line and turns FILE.epub into FILE.mobi: a small dual file (an older MOBI part, a BOUNDARY
// record, a KF8 part) whose header records end in zero padding and carry EXTH blocks without
// 501 and 113, EXTH 121 in the first one only. The title comes from the EPUB's package
// document, or from the file name when the EPUB cannot be read.
//
// The environment chooses a behaviour: IKM_FAKE_KINDLEGEN holds one mode for every file, or a
// comma-separated list of STEM=MODE pairs (STEM: the EPUB's name without extension; a bare
// MODE applies to the rest). Modes:
//   ok (default)      MOBI written, ":I1036: Mobi file built successfully", status 0
//   warnings          MOBI written, ":I1037: Mobi file built with WARNINGS!", status 1
//   successnonzero    MOBI written, ":I1036: Mobi file built successfully", status 1
//   error             an "Error(" line, no MOBI, status 2
//   errorthensuccess  an "Error(" line, then the success line, MOBI written, status 1
//   e23026            an "Error(...):E23026:" line, no MOBI, status 2
//   fail              ordinary lines only, no MOBI, status 3
//   crash             some output (with a byte that is not UTF-8), then abort()
//   hang              some output, then sleeps for five minutes (for kill tests)
//   nomobi            the success line and status 0, but no MOBI file
// IKM_FAKE_KINDLEGEN_VERSION replaces "2.9" in the banner.
#include <zip.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void printBanner() {
    const char* version = std::getenv("IKM_FAKE_KINDLEGEN_VERSION");
    std::cout << "*************************************************************\n"
              << " Amazon kindlegen(Linux) V" << (version != nullptr ? version : "2.9")
              << " build 1028-0897292 \n"
              << " A command line e-book compiler \n"
              << " Copyright Amazon.com and its Affiliates 2014 \n"
              << "*************************************************************\n\n";
}

void printUsage() {
    std::cout << "Usage : kindlegen [filename.opf/.htm/.html/.epub/.zip or directory] [-c0 or -c1 or c2] "
                 "[-verbose] [-western] [-o <file name>]\n"
                 "Options:\n"
                 "   -c0: no compression\n"
                 "   -dont_append_source: Disables source file addition\n"
                 "   -locale <locale option> : To display messages in selected language\n";
}

std::string modeFor(const fs::path& epub) {
    const char* env = std::getenv("IKM_FAKE_KINDLEGEN");
    if (env == nullptr) {
        return "ok";
    }
    const std::string stem = epub.stem().string();
    std::string fallback = "ok";
    std::string_view rest(env);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            fallback = std::string(item);
        } else if (item.substr(0, eq) == stem) {
            return std::string(item.substr(eq + 1));
        }
    }
    return fallback;
}

// ---- reading the EPUB -------------------------------------------------------------------

std::optional<std::string> readEntry(zip_t* archive, const std::string& name) {
    zip_stat_t st;
    if (zip_stat(archive, name.c_str(), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
        st.size > (1u << 24)) {
        return std::nullopt;
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen(archive, name.c_str(), 0), zip_fclose);
    if (!f) {
        return std::nullopt;
    }
    std::string data(st.size, '\0');
    if (st.size > 0 && zip_fread(f.get(), data.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
        return std::nullopt;
    }
    return data;
}

struct BookInfo {
    std::string title;
    std::string author;
};

BookInfo readBookInfo(const fs::path& epub) {
    BookInfo info{epub.stem().string(), {}};
    int error = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(epub.c_str(), ZIP_RDONLY, &error),
                                                           zip_discard);
    if (!archive) {
        return info;
    }
    const auto container = readEntry(archive.get(), "META-INF/container.xml");
    pugi::xml_document doc;
    if (!container || !doc.load_buffer(container->data(), container->size())) {
        return info;
    }
    const std::string opfName =
        doc.select_node("//*[local-name()='rootfile']").node().attribute("full-path").value();
    const auto opf = readEntry(archive.get(), opfName);
    pugi::xml_document package;
    if (!opf || !package.load_buffer(opf->data(), opf->size())) {
        return info;
    }
    const std::string title =
        package.select_node("//*[local-name()='metadata']/*[local-name()='title']").node().child_value();
    if (!title.empty()) {
        info.title = title;
    }
    info.author =
        package.select_node("//*[local-name()='metadata']/*[local-name()='creator']").node().child_value();
    return info;
}

// ---- writing the MOBI -------------------------------------------------------------------

void put(Bytes& b, std::size_t offset, std::uint32_t value, int width = 4) {
    for (int i = width - 1; i >= 0; --i) {
        b[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

void append(Bytes& b, std::uint32_t value, int width = 4) {
    b.resize(b.size() + static_cast<std::size_t>(width));
    put(b, b.size() - static_cast<std::size_t>(width), value, width);
}

void append(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }

void padTo4(Bytes& b) {
    while (b.size() % 4 != 0) {
        b.push_back(0);
    }
}

struct Exth {
    std::uint32_t type;
    Bytes data;
};

Exth exthText(std::uint32_t type, std::string_view text) { return {type, Bytes(text.begin(), text.end())}; }
Exth exthInt(std::uint32_t type, std::uint32_t value) {
    Bytes b;
    append(b, value);
    return {type, b};
}

constexpr std::uint32_t NOT_SET = 0xFFFFFFFF;
constexpr std::uint32_t MOBI_HEADER_LENGTH = 264;

// A header record: PalmDOC header, MOBI header, EXTH block, full name, zero padding.
Bytes headerRecord(std::uint32_t version, std::uint32_t textLength, const std::string& title,
                   const std::vector<Exth>& exth, std::uint32_t uniqueId) {
    Bytes r;
    append(r, 1, 2);  // no compression
    append(r, 0, 2);
    append(r, textLength);
    append(r, 1, 2);     // one text record
    append(r, 4096, 2);  // record size
    append(r, 0, 2);     // not encrypted
    append(r, 0, 2);
    const std::size_t base = r.size();
    r.resize(base + MOBI_HEADER_LENGTH, 0);
    std::copy_n("MOBI", 4, r.begin() + static_cast<std::ptrdiff_t>(base));
    put(r, 20, MOBI_HEADER_LENGTH);
    put(r, 24, 2);  // a book
    put(r, 28, 65001);
    put(r, 32, uniqueId);
    put(r, 36, version);
    for (std::size_t off = 40; off < 80; off += 4) {
        put(r, off, NOT_SET);  // dictionary indices
    }
    put(r, 80, 2);  // first record after the text
    put(r, 92, 9);  // English
    put(r, 104, version);
    put(r, 108, NOT_SET);  // no images
    put(r, 128, 0x50);     // an EXTH block follows
    put(r, 164, NOT_SET);
    put(r, 168, NOT_SET);  // no DRM
    if (version == 8) {
        put(r, 192, NOT_SET);  // no FDST
        put(r, 196, 0);
    } else {
        put(r, 192, 1, 2);  // first and last content record
        put(r, 194, 1, 2);
        put(r, 196, 1);
    }
    put(r, 200, NOT_SET);  // FCIS
    put(r, 208, NOT_SET);  // FLIS
    put(r, 224, NOT_SET);
    put(r, 232, NOT_SET);
    put(r, 236, NOT_SET);
    for (std::size_t off = 244; off < 16 + MOBI_HEADER_LENGTH; off += 4) {
        put(r, off, NOT_SET);  // NCX, fragment, skeleton, DATP, guide and later indices
    }

    Bytes block;
    append(block, "EXTH");
    append(block, 0);
    append(block, static_cast<std::uint32_t>(exth.size()));
    for (const Exth& e : exth) {
        append(block, e.type);
        append(block, static_cast<std::uint32_t>(8 + e.data.size()));
        block.insert(block.end(), e.data.begin(), e.data.end());
    }
    padTo4(block);
    put(block, 4, static_cast<std::uint32_t>(block.size()));
    r.insert(r.end(), block.begin(), block.end());

    put(r, 84, static_cast<std::uint32_t>(r.size()));
    put(r, 88, static_cast<std::uint32_t>(title.size()));
    append(r, title);
    r.resize(r.size() + 2, 0);
    padTo4(r);
    r.resize(r.size() + 4096, 0);  // room for later EXTH records, as KindleGen leaves
    return r;
}

std::string pdbName(const std::string& title) {
    std::string name;
    for (const char c : title) {
        const auto u = static_cast<unsigned char>(c);
        name += (u < 0x80 && std::isalnum(u)) ? c : '_';
        if (name.size() == 31) {
            break;
        }
    }
    return name;
}

Bytes buildMobi(const BookInfo& info) {
    std::vector<Exth> common;
    if (!info.author.empty()) {
        common.push_back(exthText(100, info.author));
    }
    common.push_back(exthText(524, "en"));
    common.push_back(exthInt(204, 201));  // kindlegen (Linux)
    common.push_back(exthInt(205, 2));
    common.push_back(exthInt(206, 9));
    common.push_back(exthText(535, "1028-0897292"));
    constexpr std::uint32_t KF8_HEADER = 3;  // records: header, text, BOUNDARY, KF8 header, text, EOF
    std::vector<Exth> first = common;
    first.push_back(exthInt(121, KF8_HEADER));

    const std::string text7 =
        "<html><head><guide></guide></head><body><p>" + info.title + "</p></body></html>";
    const std::string text8 = "<?xml version=\"1.0\"?><html><body><p>" + info.title + "</p></body></html>";
    std::vector<Bytes> records;
    records.push_back(
        headerRecord(6, static_cast<std::uint32_t>(text7.size()), info.title, first, 0x1C0FFEE));
    records.emplace_back(text7.begin(), text7.end());
    records.push_back(Bytes{'B', 'O', 'U', 'N', 'D', 'A', 'R', 'Y'});
    records.push_back(
        headerRecord(8, static_cast<std::uint32_t>(text8.size()), info.title, common, 0x1C0FFEE));
    records.emplace_back(text8.begin(), text8.end());
    records.push_back(Bytes{0xE9, 0x8E, 0x0D, 0x0A});

    Bytes file(78, 0);
    const std::string name = pdbName(info.title);
    std::copy(name.begin(), name.end(), file.begin());
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    put(file, 36, now);
    put(file, 40, now);
    std::copy_n("BOOKMOBI", 8, file.begin() + 60);
    const auto count = static_cast<std::uint32_t>(records.size());
    put(file, 68, 2 * count - 1);
    put(file, 76, count, 2);
    std::size_t offset = 78 + 8 * records.size() + 2;
    for (std::uint32_t i = 0; i < count; ++i) {
        append(file, static_cast<std::uint32_t>(offset));
        append(file, 2 * i);  // attributes 0, unique id 2 * i
        offset += records[i].size();
    }
    file.resize(file.size() + 2, 0);
    for (const Bytes& r : records) {
        file.insert(file.end(), r.begin(), r.end());
    }
    return file;
}

bool writeMobi(const fs::path& epub, const BookInfo& info) {
    fs::path mobi = epub;
    mobi.replace_extension(".mobi");
    const Bytes bytes = buildMobi(info);
    std::ofstream out(mobi, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> input;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-locale" || arg == "-o") {
            ++i;  // takes a value
        } else if (!arg.starts_with("-") && !input) {
            input = fs::path(arg);
        }
    }
    printBanner();
    if (!input) {
        printUsage();
        return 0;
    }
    std::cout << "Info(prcgen):I1047: Added metadata dc:Title        \"" << input->stem().string() << "\"\n";
    const std::string mode = modeFor(*input);
    const std::string success = "Info(prcgen):I1036: Mobi file built successfully\n";
    if (mode == "error") {
        std::cout << "Error(prcgen):E21018: Enhanced Mobi building failed!\n";
        return 2;
    }
    if (mode == "e23026") {
        std::cout << "Error(prcgen):E23026: Mobi file could not be built: the book is too large.\n";
        return 2;
    }
    if (mode == "fail") {
        std::cout << "Info(prcgen):I1049: Building the file\n";
        return 3;
    }
    if (mode == "crash") {
        std::cout << "Info(prcgen):I1049: Building \xff the file\n" << std::flush;
        std::abort();
    }
    if (mode == "hang") {
        std::cout << "Info(prcgen):I1049: Building the file\n" << std::flush;
        std::this_thread::sleep_for(std::chrono::minutes(5));
        return 0;
    }
    if (mode == "nomobi") {
        std::cout << success;
        return 0;
    }
    if (!fs::exists(*input)) {
        std::cout << "Error(kindlegen):E30005: Could not find file  " << input->string() << "\n";
        return 2;
    }
    if (!writeMobi(*input, readBookInfo(*input))) {
        std::cout << "Error(prcgen):E21019: Cannot write the Mobi file\n";
        return 2;
    }
    if (mode == "warnings") {
        std::cout << "Warning(prcgen):W14001: Hyperlink not resolved\n"
                  << "Info(prcgen):I1037: Mobi file built with WARNINGS!\n";
        return 1;
    }
    if (mode == "errorthensuccess") {
        std::cout << "Error(prcgen):E24010: Hyperlink not resolved\n" << success;
        return 1;
    }
    std::cout << success;
    return mode == "successnonzero" ? 1 : 0;
}
