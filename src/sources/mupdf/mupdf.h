#pragma once
// The one wrapper around MuPDF. Nothing else includes MuPDF's headers.
//
// Threads: make one base Context per job, then one clone() per thread; a Context and every
// object made with it (documents, pages, images, new PDFs) belong to one thread at a time and
// must not outlive it. MuPDF's own errors arrive here as MuPdfError.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct fz_context;
struct fz_document;
struct fz_page;
struct fz_image;
struct pdf_document;

namespace ikm::mupdf {

// An error reported by MuPDF (its own message) or a limit of this wrapper.
class MuPdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The document is encrypted and the empty user password does not open it.
class PasswordRequired : public MuPdfError {
public:
    using MuPdfError::MuPdfError;
};

// Decoded images and rendered pages are refused beyond this many pixels, so that a hostile
// size in a PDF cannot exhaust memory.
inline constexpr double MAX_PIXELS = 1 << 28;

// Deleters keep the context their handle was made with.
struct ContextDeleter {
    void operator()(fz_context* ctx) const noexcept;
};
struct DocumentDeleter {
    fz_context* ctx = nullptr;
    void operator()(fz_document* doc) const noexcept;
};
struct PageDeleter {
    fz_context* ctx = nullptr;
    void operator()(fz_page* page) const noexcept;
};
struct ImageDeleter {
    fz_context* ctx = nullptr;
    void operator()(fz_image* image) const noexcept;
};
struct PdfDocumentDeleter {
    fz_context* ctx = nullptr;
    void operator()(pdf_document* doc) const noexcept;
};

class Document;
class Page;
class Image;
class PdfBuilder;

// A MuPDF context: the base one (with the locks that make clones thread-safe) or a clone.
// MuPDF's warnings and error printouts are silenced: errors reach callers as exceptions.
class Context {
public:
    Context();
    // A context for another thread, sharing this one's caches and locks.
    Context clone() const;

    Context(Context&&) noexcept = default;
    Context& operator=(Context&&) noexcept = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() = default;

private:
    struct Locks;
    Context(std::shared_ptr<Locks> locks, fz_context* ctx);
    fz_context* raw() const { return ctx_.get(); }
    // Declared first so that the locks outlive the context that uses them.
    std::shared_ptr<Locks> locks_;
    std::unique_ptr<fz_context, ContextDeleter> ctx_;

    friend class Document;
    friend class PdfBuilder;
};

// Page rectangle in points, after the page's rotation.
struct PageBounds {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float width() const { return x1 - x0; }
    float height() const { return y1 - y0; }
};

// An image XObject that a page (or a form drawn on it) references, as its dictionary says.
struct PageImage {
    int xref = 0;
    std::string colorspace;  // the /ColorSpace name, or an array's family ("ICCBased"); "" when absent
    std::string filter;      // the last /Filter of the chain (the image's own coding); "" when none
    int width = 0;
    int height = 0;
};

// How a decoded image's colours are held.
enum class ColorKind { None, Gray, RGB, CMYK, Other };

// One embedded image, loaded from its cross-reference number.
class Image {
public:
    // "jpeg", "jpx", "jbig2", "fax", "flate", ... or "raw" (MuPDF's compressed-buffer type).
    std::string format() const;
    // MuPDF's name of the decoded colour space ("DeviceRGB", "DeviceCMYK", "DeviceGray", ...).
    std::string colorspaceName() const;
    ColorKind colorKind() const;
    int width() const;
    int height() const;
    // The stored bytes as they are in the file (for "jpeg": a complete JPEG file). Empty when
    // MuPDF keeps no compressed form.
    std::string rawBytes() const;
    // Decodes the image and writes it as PNG, converted to RGB unless it is grey or RGB,
    // turned clockwise by `rotation` degrees (0, 90, 180 or 270), as a page's /Rotate says.
    void savePng(const std::filesystem::path& file, int rotation = 0) const;

private:
    Image(fz_context* ctx, fz_image* image) : ctx_(ctx), image_(image, ImageDeleter{ctx}) {}
    fz_context* ctx_;
    std::unique_ptr<fz_image, ImageDeleter> image_;
    friend class Document;
};

// One loaded page of a Document.
class Page {
public:
    PageBounds bounds() const;
    // The page's /Rotate (its own or inherited): how far viewers turn it clockwise, as 0, 90,
    // 180 or 270; a value that is not a multiple of 90 counts as 0, as viewers treat it.
    int rotation() const;
    // The page's text, lines separated by '\n'.
    std::string text() const;
    // Image XObjects of the page's resources and of the forms they hold, each xref once,
    // in resource order.
    std::vector<PageImage> images() const;
    // Renders at zoom (pixels per point) into RGB without alpha and writes a PNG.
    void renderPng(double zoom, const std::filesystem::path& file) const;

private:
    Page(fz_context* ctx, fz_page* page) : ctx_(ctx), page_(page, PageDeleter{ctx}) {}
    fz_context* ctx_;
    std::unique_ptr<fz_page, PageDeleter> page_;
    friend class Document;
};

// Title and author of the document information ("" when missing).
struct DocumentInfo {
    std::string title;
    std::string author;
};

// An open PDF file.
class Document {
public:
    // Opens path as a PDF. Throws MuPdfError when it cannot be read, PasswordRequired when it
    // needs a password (an empty user password is tried first).
    Document(const Context& ctx, const std::filesystem::path& path);

    int pageCount() const;
    Page loadPage(int index) const;  // index from 0
    Image loadImage(int xref) const;
    DocumentInfo info() const;

private:
    fz_context* ctx_;
    std::unique_ptr<fz_document, DocumentDeleter> doc_;
};

// Pixel size of an image placed on a page.
struct ImageSize {
    int width = 0;
    int height = 0;
};

// A new PDF built page by page.
class PdfBuilder {
public:
    explicit PdfBuilder(const Context& ctx);

    // Sets /Info Title and Author (UTF-8); an empty author is left out.
    void setInfo(const std::string& title, const std::string& author);
    // Appends a page of the image's pixel size in points with the image filling it. JPEG data
    // is embedded as it is; CMYK images are converted to RGB first (MuPDF would store an
    // inverted Adobe CMYK JPEG without its /Decode and show it inverted).
    ImageSize addImagePage(const std::filesystem::path& image);
    int pageCount() const;
    // Writes with Deflate, garbage collection 4 (compact, merge duplicates) and clean content
    // streams, replacing an existing file. A half-written file is removed on failure.
    void save(const std::filesystem::path& file) const;

private:
    fz_context* ctx_;
    std::unique_ptr<pdf_document, PdfDocumentDeleter> doc_;
};

}  // namespace ikm::mupdf
