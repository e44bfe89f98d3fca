/*
 * Puts owning C++ classes around the MuPDF C library, to read pages and images out of PDF files
 * and to build new PDFs from image files. MuPDF functions that may fail run through call(), which
 * turns their errors into MuPdfError, and objects that need releasing go into smart pointers whose
 * deleters carry the context. Document opens a file and hands out Page and Image objects;
 * PdfBuilder collects pages in memory until save writes them. These objects hold a plain pointer
 * to the fz_context owned by a Context, so that Context must outlive them. A further thread gets
 * its own Context from clone(), which shares the locks.
 */
#include "sources/mupdf/mupdf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <type_traits>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace ikm::mupdf {

// MuPDF throws with longjmp. Each guarded call runs one short piece of C code inside fz_try
// and raises MuPdfError after the fz_catch. The code inside must keep no C++ object with a
// destructor alive across a MuPDF call (a longjmp would skip it); C++ exceptions thrown
// inside (bad_alloc of a push_back) are caught before they could leave the fz_try frame.
namespace {

// Runs f inside fz_try and reports the outcome only after fz_catch has finished, when throwing a
// C++ exception is harmless to MuPDF's own error stack. A pointer returned by f is not yet owned
// by anything, so callers wrap it at once.
template <class F>
auto call(fz_context* ctx, F&& f) {
    using R = decltype(f());
    constexpr bool returnsValue = !std::is_void_v<R>;
    using Stored = std::conditional_t<returnsValue, R, int>;
    // The result crosses code that may be left by longjmp, where constructors and destructors are
    // not run reliably; a plain value or pointer needs neither.
    static_assert(std::is_trivially_copyable_v<Stored>, "guarded MuPDF code returns plain values only");

    Stored result{};
    std::exception_ptr cppError;
    std::array<char, 512> message{};
    bool failed = false;
    // Marks the variable as changed inside the try block, so the compiler does not keep a stale
    // copy in a register across the longjmp.
    fz_var(result);
    fz_try(ctx) {
        try {
            if constexpr (returnsValue) {
                result = f();
            } else {
                f();
            }
        } catch (...) {
            // An exception flying out of the block would skip the bookkeeping that fz_try does on
            // leaving, so it is parked here and rethrown below.
            cppError = std::current_exception();
        }
    }
    fz_catch(ctx) {
        failed = true;
        // The text belongs to the context and may be overwritten by a later error, hence the copy.
        // At most 511 characters are taken, and the zero-filled array supplies the terminator.
        std::strncpy(message.data(), fz_caught_message(ctx), message.size() - 1);
    }
    if (cppError) {
        std::rethrow_exception(cppError);
    }
    if (failed) {
        throw MuPdfError(message[0] != '\0' ? message.data() : "unknown MuPDF error");
    }
    if constexpr (returnsValue) {
        return result;
    }
}

// MuPDF objects can be released only through a context, so each deleter carries one; it has to be
// alive still when the pointer goes away.
struct PixmapDeleter {
    fz_context* ctx;
    void operator()(fz_pixmap* p) const noexcept { fz_drop_pixmap(ctx, p); }
};
struct BufferDeleter {
    fz_context* ctx;
    void operator()(fz_buffer* b) const noexcept { fz_drop_buffer(ctx, b); }
};
struct ObjDeleter {
    fz_context* ctx;
    void operator()(pdf_obj* o) const noexcept { pdf_drop_obj(ctx, o); }
};
using PixmapPtr = std::unique_ptr<fz_pixmap, PixmapDeleter>;
using BufferPtr = std::unique_ptr<fz_buffer, BufferDeleter>;
using ObjPtr = std::unique_ptr<pdf_obj, ObjDeleter>;
using ImagePtr = std::unique_ptr<fz_image, ImageDeleter>;

void ignoreMessage(void*, const char*) {}

// Keeps MuPDF from printing to stderr. Errors are not lost, as they still reach the caller through
// call().
void silence(fz_context* ctx) {
    fz_set_warning_callback(ctx, ignoreMessage, nullptr);
    fz_set_error_callback(ctx, ignoreMessage, nullptr);
}

ColorKind kindOf(fz_context* ctx, fz_colorspace* cs) {
    // A null colour space is a normal case: image masks have none. It gets its own kind because it
    // cannot be converted like the others.
    if (cs == nullptr) {
        return ColorKind::None;
    }
    switch (fz_colorspace_type(ctx, cs)) {
        case FZ_COLORSPACE_GRAY:
            return ColorKind::Gray;
        case FZ_COLORSPACE_RGB:
            return ColorKind::RGB;
        case FZ_COLORSPACE_CMYK:
            return ColorKind::CMYK;
        default:
            return ColorKind::Other;
    }
}

// A pixmap ready for the PNG writer: grey or RGB, converted when needed.
PixmapPtr toGrayOrRgb(fz_context* ctx, PixmapPtr pix) {
    // Takes ownership and either hands the same pixmap back or returns a new one, in which case
    // the original is released on return. CMYK and the kinds grouped as Other all become RGB.
    const ColorKind kind = kindOf(ctx, fz_pixmap_colorspace(ctx, pix.get()));
    if (kind == ColorKind::Gray || kind == ColorKind::RGB) {
        return pix;
    }
    if (kind == ColorKind::None) {
        throw MuPdfError("image without colour space (a bare mask) cannot be converted");
    }
    fz_pixmap* src = pix.get();
    return PixmapPtr(call(ctx,
                          [&] {
                              // The closing 1 asks MuPDF to keep an alpha channel if the source
                              // has one.
                              return fz_convert_pixmap(ctx, src, fz_device_rgb(ctx), nullptr, nullptr,
                                                       fz_default_color_params, 1);
                          }),
                     PixmapDeleter{ctx});
}

// The pixmap turned clockwise by 90, 180 or 270 degrees (the same one for 0).
PixmapPtr rotated(fz_context* ctx, PixmapPtr pix, int rotation) {
    // Expects 0, 90, 180 or 270, the values Page::rotation() yields; anything else would be
    // handled as 270 by the last branch below.
    if (rotation == 0) {
        return pix;
    }
    const fz_pixmap* src = pix.get();
    const int w = fz_pixmap_width(ctx, src);
    const int h = fz_pixmap_height(ctx, src);
    const bool quarter = rotation != 180;
    PixmapPtr out(call(ctx,
                       [&] {
                           // Same colour space and alpha as the source, so both pixmaps have the
                           // same number of bytes per pixel and a pixel can be copied as it is. A
                           // quarter turn swaps width and height.
                           return fz_new_pixmap(ctx, fz_pixmap_colorspace(ctx, src), quarter ? h : w,
                                                quarter ? w : h, nullptr, fz_pixmap_alpha(ctx, src));
                       }),
                  PixmapDeleter{ctx});
    const int n = fz_pixmap_components(ctx, src);
    // Rows may be padded, so offsets are computed from the stride and not from width times
    // components.
    const std::size_t srcStride = static_cast<std::size_t>(fz_pixmap_stride(ctx, src));
    const std::size_t dstStride = static_cast<std::size_t>(fz_pixmap_stride(ctx, out.get()));
    const unsigned char* from = fz_pixmap_samples(ctx, src);
    unsigned char* to = fz_pixmap_samples(ctx, out.get());
    const int dw = fz_pixmap_width(ctx, out.get());
    const int dh = fz_pixmap_height(ctx, out.get());
    for (int y = 0; y < dh; ++y) {
        unsigned char* row = to + static_cast<std::size_t>(y) * dstStride;
        for (int x = 0; x < dw; ++x) {
            int sx = x;
            int sy = y;
            // Works backwards: for each target pixel it looks up the source pixel. With a 3 x 2
            // source turned by 90, the target is 2 x 3; its top left takes source (0, 1), the
            // bottom left, and its top right takes (0, 0), which is a clockwise turn.
            if (rotation == 90) {
                sx = y;
                sy = h - 1 - x;
            } else if (rotation == 180) {
                sx = w - 1 - x;
                sy = h - 1 - y;
            } else {
                sx = w - 1 - y;
                sy = x;
            }
            const unsigned char* p =
                from + static_cast<std::size_t>(sy) * srcStride + static_cast<std::size_t>(sx) * n;
            std::copy(p, p + n, row + static_cast<std::size_t>(x) * n);
        }
    }
    return out;
}

void checkPixels(double w, double h, const char* what) {
    // The product is formed in double because 100000 x 100000 would overflow an int. Written as a
    // negated "not larger", the test also refuses NaN. Callers run it before MuPDF allocates the
    // pixels.
    if (!(w * h <= MAX_PIXELS)) {
        throw MuPdfError(std::string(what) + " is too large (" + std::to_string(static_cast<long long>(w)) +
                         " x " + std::to_string(static_cast<long long>(h)) + " pixels)");
    }
}

const char* formatName(int type) {
    switch (type) {
        case FZ_IMAGE_RAW:
            return "raw";
        case FZ_IMAGE_FAX:
            return "fax";
        case FZ_IMAGE_FLATE:
            return "flate";
        case FZ_IMAGE_LZW:
            return "lzw";
        case FZ_IMAGE_RLD:
            return "rld";
        case FZ_IMAGE_BMP:
            return "bmp";
        case FZ_IMAGE_GIF:
            return "gif";
        case FZ_IMAGE_JBIG2:
            return "jbig2";
        case FZ_IMAGE_JPEG:
            return "jpeg";
        case FZ_IMAGE_JPX:
            return "jpx";
        case FZ_IMAGE_JXR:
            return "jxr";
        case FZ_IMAGE_PNG:
            return "png";
        case FZ_IMAGE_PNM:
            return "pnm";
        case FZ_IMAGE_TIFF:
            return "tiff";
        // Types without a case of their own are reported like undecorated pixel data.
        default:
            return "raw";
    }
}

// A linear search, used to list an image once even if several names or forms refer to it.
bool containsXref(const std::vector<PageImage>& images, int xref) {
    for (const auto& im : images) {
        if (im.xref == xref) {
            return true;
        }
    }
    return false;
}

// Runs inside a guarded call: plain pointers only across MuPDF calls.
void collectImages(fz_context* ctx, pdf_obj* resources, std::vector<PageImage>& out, std::vector<int>& forms,
                   int depth) {
    // Walks the XObject dictionary and descends into forms, which have resources of their own.
    // Levels 0 to 32 are visited, which bounds the recursion for deeply nested files; forms
    // without resources end it as well.
    constexpr int maxFormDepth = 32;
    if (resources == nullptr || depth > maxFormDepth) {
        return;
    }
    pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
    const int n = pdf_dict_len(ctx, xobjects);
    for (int i = 0; i < n; ++i) {
        pdf_obj* x = pdf_dict_get_val(ctx, xobjects, i);
        if (!pdf_is_dict(ctx, x)) {
            continue;
        }
        // The object number of the reference, or 0 for an object written directly into the
        // dictionary. Document::loadImage finds images by this number, so those without one are
        // left out below.
        const int xref = pdf_to_num(ctx, x);
        pdf_obj* subtype = pdf_dict_get(ctx, x, PDF_NAME(Subtype));
        if (pdf_name_eq(ctx, subtype, PDF_NAME(Image))) {
            if (xref <= 0 || containsXref(out, xref)) {
                continue;
            }
            pdf_obj* cs = pdf_dict_geta(ctx, x, PDF_NAME(ColorSpace), PDF_NAME(CS));
            // Colour spaces with parameters are arrays that start with their name: for [/ICCBased
            // 12 0 R] the name is ICCBased.
            if (pdf_is_array(ctx, cs)) {
                cs = pdf_array_get(ctx, cs, 0);
            }
            pdf_obj* filter = pdf_dict_geta(ctx, x, PDF_NAME(Filter), PDF_NAME(F));
            if (pdf_is_array(ctx, filter)) {
                // Filters are listed in the order they are undone, so the last is the one that
                // holds the picture itself: [/FlateDecode /DCTDecode] is reported as DCTDecode.
                filter = pdf_array_get(ctx, filter, pdf_array_len(ctx, filter) - 1);
            }
            const char* csName = pdf_to_name(ctx, cs);
            const char* filterName = pdf_to_name(ctx, filter);
            const int w = pdf_dict_get_int(ctx, x, PDF_NAME(Width));
            const int h = pdf_dict_get_int(ctx, x, PDF_NAME(Height));
            // The strings of PageImage are built here, after the last MuPDF call for this image,
            // so no longjmp can skip their destructors.
            out.push_back(PageImage{xref, csName, filterName, w, h});
        } else if (pdf_name_eq(ctx, subtype, PDF_NAME(Form))) {
            bool seen = false;
            for (const int f : forms) {
                seen = seen || f == xref;
            }
            if (seen) {
                continue;  // a form that draws itself
            }
            // Recorded before descending, otherwise a form that refers to itself would not be
            // recognised. The list covers the whole page, so a form used in several places is
            // walked once.
            forms.push_back(xref);
            collectImages(ctx, pdf_dict_get(ctx, x, PDF_NAME(Resources)), out, forms, depth + 1);
        }
    }
}

}  // namespace

// ---- deleters ----

void ContextDeleter::operator()(fz_context* ctx) const noexcept { fz_drop_context(ctx); }
// Like the three deleters below, drops one reference through the stored context; MuPDF frees the
// object when the last reference goes.
void DocumentDeleter::operator()(fz_document* doc) const noexcept { fz_drop_document(ctx, doc); }
void PageDeleter::operator()(fz_page* page) const noexcept { fz_drop_page(ctx, page); }
void ImageDeleter::operator()(fz_image* image) const noexcept { fz_drop_image(ctx, image); }
void PdfDocumentDeleter::operator()(pdf_document* doc) const noexcept { pdf_drop_document(ctx, doc); }

// ---- Context ----

struct Context::Locks {
    // One mutex for each lock number MuPDF may pass; the number is used directly as the index.
    std::array<std::mutex, FZ_LOCK_MAX> mutexes;
    fz_locks_context callbacks{};

    Locks() {
        // MuPDF hands this address back with every lock call, so the object must not move or be
        // copied; it is created in place and held through a shared_ptr.
        callbacks.user = this;
        // Lambdas without captures convert to the plain function pointers the C structure needs;
        // the object travels in user instead.
        callbacks.lock = [](void* user, int lock) { static_cast<Locks*>(user)->mutexes[lock].lock(); };
        callbacks.unlock = [](void* user, int lock) { static_cast<Locks*>(user)->mutexes[lock].unlock(); };
    }
};

// Takes ownership of ctx. The locks have to outlive the context, because dropping it still locks
// and unlocks.
Context::Context(std::shared_ptr<Locks> locks, fz_context* ctx) : locks_(std::move(locks)), ctx_(ctx) {}

Context::Context() : locks_(std::make_shared<Locks>()) {
    // Reports failure by returning null instead of throwing, as there is no context yet to throw
    // in; call() can be used only from here on.
    ctx_.reset(fz_new_context(nullptr, &locks_->callbacks, FZ_STORE_DEFAULT));
    if (!ctx_) {
        throw MuPdfError("cannot create a MuPDF context");
    }
    fz_context* ctx = ctx_.get();
    silence(ctx);
    call(ctx, [&] { fz_register_document_handlers(ctx); });
}

Context Context::clone() const {
    // A context must not be used by two threads at once, so each thread needs its own clone.
    // Clones share MuPDF's internal store, which is why they must share the same mutexes too. Null
    // again means failure.
    fz_context* ctx = fz_clone_context(ctx_.get());
    if (ctx == nullptr) {
        throw MuPdfError("cannot create a MuPDF context for a thread");
    }
    silence(ctx);
    return Context(locks_, ctx);
}

// ---- Image ----

std::string Image::format() const {
    fz_image* im = image_.get();
    // The buffer is borrowed from the image and must not be dropped. It is null when MuPDF holds
    // the image without its compressed data, and the format is then "raw".
    fz_compressed_buffer* cb = call(ctx_, [&] { return fz_compressed_image_buffer(ctx_, im); });
    return cb != nullptr ? formatName(cb->params.type) : "raw";
}

std::string Image::colorspaceName() const {
    return image_->colorspace != nullptr ? fz_colorspace_name(ctx_, image_->colorspace) : "";
}

ColorKind Image::colorKind() const { return kindOf(ctx_, image_->colorspace); }

int Image::width() const { return image_->w; }

int Image::height() const { return image_->h; }

std::string Image::rawBytes() const {
    fz_image* im = image_.get();
    // Gives the data as stored, without decoding, for instance the complete bytes of a JPEG. An
    // image without a compressed buffer yields an empty string, so callers need another route for
    // it, such as savePng.
    fz_compressed_buffer* cb = call(ctx_, [&] { return fz_compressed_image_buffer(ctx_, im); });
    if (cb == nullptr || cb->buffer == nullptr) {
        return {};
    }
    unsigned char* data = nullptr;
    // Only points into the buffer, which belongs to the image; the returned string is a copy and
    // may outlive it.
    const size_t len = fz_buffer_storage(ctx_, cb->buffer, &data);
    return std::string(reinterpret_cast<const char*>(data), len);
}

void Image::savePng(const std::filesystem::path& file, int rotation) const {
    // Has to come before the decoding below, which allocates memory for every pixel.
    checkPixels(image_->w, image_->h, "image");
    fz_image* im = image_.get();
    PixmapPtr pix(
        call(ctx_, [&] { return fz_get_pixmap_from_image(ctx_, im, nullptr, nullptr, nullptr, nullptr); }),
        PixmapDeleter{ctx_});
    // Ownership passes from step to step, so each intermediate pixmap is freed as soon as its
    // successor exists.
    pix = rotated(ctx_, toGrayOrRgb(ctx_, std::move(pix)), rotation);
    fz_pixmap* p = pix.get();
    // Built outside the guarded call, because a longjmp out of the PNG writer would skip the
    // string's destructor.
    const std::string name = file.string();
    const char* path = name.c_str();
    call(ctx_, [&] { fz_save_pixmap_as_png(ctx_, p, path); });
}

// ---- Page ----

PageBounds Page::bounds() const {
    fz_page* page = page_.get();
    const fz_rect r = call(ctx_, [&] { return fz_bound_page(ctx_, page); });
    return PageBounds{r.x0, r.y0, r.x1, r.y1};
}

int Page::rotation() const {
    // Null when the page does not come from a PDF; there is then no Rotate entry to read.
    pdf_page* page = pdf_page_from_fz_page(ctx_, page_.get());
    if (page == nullptr) {
        return 0;
    }
    // Rotate may be set on a parent node of the page tree and apply to all pages below it, hence
    // the inheritable lookup. A missing entry reads as 0.
    const int value = call(
        ctx_, [&] { return pdf_to_int(ctx_, pdf_dict_get_inheritable(ctx_, page->obj, PDF_NAME(Rotate))); });
    if (value % 90 != 0) {
        return 0;
    }
    // The remainder of a negative number is negative in C++, so a full turn is added: -90 becomes
    // 270, and 450 becomes 90.
    return ((value % 360) + 360) % 360;
}

std::string Page::text() const {
    fz_page* page = page_.get();
    fz_stext_options options{};
    // Keeps ligatures and white space as they are in the page and leaves out text lying outside
    // the media box.
    options.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
    BufferPtr buf(call(ctx_, [&] { return fz_new_buffer_from_page(ctx_, page, &options); }),
                  BufferDeleter{ctx_});
    unsigned char* data = nullptr;
    const size_t len = fz_buffer_storage(ctx_, buf.get(), &data);
    // Copies the text before buf releases the buffer at the end of the function.
    return std::string(reinterpret_cast<const char*>(data), len);
}

std::vector<PageImage> Page::images() const {
    std::vector<PageImage> out;
    // Both vectors live outside the guarded call, so an error in the middle of the walk cannot
    // skip their destructors.
    std::vector<int> forms;
    pdf_page* page = pdf_page_from_fz_page(ctx_, page_.get());
    if (page == nullptr) {
        return out;
    }
    call(ctx_, [&] { collectImages(ctx_, pdf_page_resources(ctx_, page), out, forms, 0); });
    return out;
}

void Page::renderPng(double zoom, const std::filesystem::path& file) const {
    fz_page* page = page_.get();
    // Page units are 1/72 inch, so zoom 1 gives 72 pixels per inch; at zoom 2 a 612 x 792 page
    // becomes 1224 x 1584 pixels.
    const fz_matrix ctm = fz_scale(static_cast<float>(zoom), static_cast<float>(zoom));
    const fz_rect bounds = call(ctx_, [&] { return fz_bound_page(ctx_, page); });
    const fz_irect box = fz_round_rect(fz_transform_rect(bounds, ctm));
    // The size is checked on the scaled box before the pixmap is allocated. Subtracting in double
    // avoids an int overflow for extreme boxes.
    checkPixels(static_cast<double>(box.x1) - box.x0, static_cast<double>(box.y1) - box.y0, "page rendering");
    // The final 0 asks for no alpha channel, so the page is drawn on a white background.
    PixmapPtr pix(
        call(ctx_, [&] { return fz_new_pixmap_from_page(ctx_, page, ctm, fz_device_rgb(ctx_), 0); }),
        PixmapDeleter{ctx_});
    fz_pixmap* p = pix.get();
    const std::string name = file.string();
    const char* path = name.c_str();
    call(ctx_, [&] { fz_save_pixmap_as_png(ctx_, p, path); });
}

// ---- Document ----

Document::Document(const Context& context, const std::filesystem::path& path) : ctx_(context.raw()) {
    const std::string name = path.string();
    const char* file = name.c_str();
    pdf_document* pdoc = call(ctx_, [&] { return pdf_open_document(ctx_, file); });
    // Ownership is taken right after opening, so the document is closed if a later step throws.
    // super is the generic fz_document at the start of the PDF document.
    doc_ = std::unique_ptr<fz_document, DocumentDeleter>(&pdoc->super, DocumentDeleter{ctx_});
    fz_document* doc = doc_.get();
    const bool locked = call(ctx_, [&] {
        // A document counts as locked only if it asks for a password and refuses the one tried
        // here. PasswordRequired is thrown outside the guarded block, as plain C++ code.
        return fz_needs_password(ctx_, doc) != 0 && fz_authenticate_password(ctx_, doc, "") == 0;
    });
    if (locked) {
        throw PasswordRequired("the PDF file is protected by a password");
    }
}

int Document::pageCount() const {
    fz_document* doc = doc_.get();
    return call(ctx_, [&] { return fz_count_pages(ctx_, doc); });
}

Page Document::loadPage(int index) const {
    fz_document* doc = doc_.get();
    // index counts from 0. An index MuPDF rejects arrives as MuPdfError, and the returned Page
    // owns the loaded page.
    return Page(ctx_, call(ctx_, [&] { return fz_load_page(ctx_, doc, index); }));
}

Image Document::loadImage(int xref) const {
    pdf_document* pdoc = pdf_document_from_fz_document(ctx_, doc_.get());
    // pdf_load_image reads the stream through the reference, so it needs an indirect object.
    ObjPtr obj(call(ctx_, [&] { return pdf_new_indirect(ctx_, pdoc, xref, 0); }), ObjDeleter{ctx_});
    pdf_obj* ref = obj.get();
    fz_image* image = call(ctx_, [&] { return pdf_load_image(ctx_, pdoc, ref); });
    return Image(ctx_, image);
}

DocumentInfo Document::info() const {
    fz_document* doc = doc_.get();
    const auto lookup = [&](const char* key) {
        char probe[1] = {0};
        // The first call only measures: the result counts the terminator, so "Abc" gives 4, and a
        // missing entry gives a negative number. The second call then fills a buffer of sufficient
        // size.
        const int needed = call(ctx_, [&] { return fz_lookup_metadata(ctx_, doc, key, probe, 1); });
        if (needed <= 1) {
            return std::string();
        }
        // Allocated between the two guarded calls, since a vector must not be created inside one.
        std::vector<char> buf(static_cast<size_t>(needed) + 1, '\0');
        char* data = buf.data();
        const int size = static_cast<int>(buf.size());
        call(ctx_, [&] { fz_lookup_metadata(ctx_, doc, key, data, size); });
        return std::string(data);
    };
    return DocumentInfo{lookup(FZ_META_INFO_TITLE), lookup(FZ_META_INFO_AUTHOR)};
}

// ---- PdfBuilder ----

PdfBuilder::PdfBuilder(const Context& context) : ctx_(context.raw()) {
    doc_ = std::unique_ptr<pdf_document, PdfDocumentDeleter>(
        call(ctx_, [&] { return pdf_create_document(ctx_); }), PdfDocumentDeleter{ctx_});
    pdf_document* doc = doc_.get();
    // A new document has no /Info, and fz_set_metadata needs one.
    call(ctx_, [&] {
        // The _drop variant takes over the reference to the new dictionary, so nothing has to be
        // released here.
        pdf_dict_put_drop(ctx_, pdf_trailer(ctx_, doc), PDF_NAME(Info), pdf_add_new_dict(ctx_, doc, 4));
    });
}

void PdfBuilder::setInfo(const std::string& title, const std::string& author) {
    fz_document* doc = &doc_->super;
    const char* t = title.c_str();
    const char* a = author.c_str();
    // The title is set in any case, the author only when there is one, so no blank author entry is
    // created.
    const bool withAuthor = !author.empty();
    call(ctx_, [&] {
        fz_set_metadata(ctx_, doc, FZ_META_INFO_TITLE, t);
        if (withAuthor) {
            fz_set_metadata(ctx_, doc, FZ_META_INFO_AUTHOR, a);
        }
    });
}

ImageSize PdfBuilder::addImagePage(const std::filesystem::path& image) {
    const std::string name = image.string();
    const char* file = name.c_str();
    ImagePtr img(call(ctx_, [&] { return fz_new_image_from_file(ctx_, file); }), ImageDeleter{ctx_});
    const int w = img->w;
    const int h = img->h;
    if (w <= 0 || h <= 0) {
        throw MuPdfError("image has no pixels");
    }
    const ColorKind kind = kindOf(ctx_, img->colorspace);
    // Grey and RGB images are passed on as loaded, without decoding and recompressing them.
    // Everything else is decoded and turned into RGB first; a bare mask fails there with an error.
    if (kind != ColorKind::Gray && kind != ColorKind::RGB) {
        checkPixels(w, h, "image");
        fz_image* src = img.get();
        PixmapPtr pix(
            call(ctx_,
                 [&] { return fz_get_pixmap_from_image(ctx_, src, nullptr, nullptr, nullptr, nullptr); }),
            PixmapDeleter{ctx_});
        pix = toGrayOrRgb(ctx_, std::move(pix));
        fz_pixmap* p = pix.get();
        // The new image keeps its own reference to the pixmap, so pix may go at the end of the
        // block. reset drops the original only after the replacement has been created.
        img.reset(call(ctx_, [&] { return fz_new_image_from_pixmap(ctx_, p, nullptr); }));
    }

    pdf_document* doc = doc_.get();
    fz_image* im = img.get();
    ObjPtr ref(call(ctx_, [&] { return pdf_add_image(ctx_, doc, im); }), ObjDeleter{ctx_});
    ObjPtr resources(call(ctx_, [&] { return pdf_new_dict(ctx_, doc, 1); }), ObjDeleter{ctx_});
    pdf_obj* res = resources.get();
    pdf_obj* imageRef = ref.get();
    call(ctx_, [&] {
        // xobjects is borrowed from res, which owns it; only res needs releasing.
        pdf_obj* xobjects = pdf_dict_put_dict(ctx_, res, PDF_NAME(XObject), 1);
        // The name has to match the one the content stream below draws with.
        pdf_dict_puts(ctx_, xobjects, "Im0", imageRef);
    });
    BufferPtr contents(call(ctx_, [&] { return fz_new_buffer(ctx_, 64); }), BufferDeleter{ctx_});
    fz_buffer* buf = contents.get();
    // PDF draws an image into a 1 x 1 square, so the matrix stretches it to the page: an 800 x
    // 1200 image gives "q 800 0 0 1200 0 0 cm /Im0 Do Q". One pixel becomes one page unit, and the
    // image fills the page box set below.
    call(ctx_, [&] { fz_append_printf(ctx_, buf, "q %d 0 0 %d 0 0 cm /Im0 Do Q", w, h); });
    ObjPtr page(call(ctx_,
                     [&] {
                         return pdf_add_page(ctx_, doc,
                                             fz_make_rect(0, 0, static_cast<float>(w), static_cast<float>(h)),
                                             0, res, buf);
                     }),
                ObjDeleter{ctx_});
    pdf_obj* pageObj = page.get();
    // pdf_add_page only creates the page object; this call links it into the page tree. -1 means
    // at the end, so pages appear in the order they were added.
    call(ctx_, [&] { pdf_insert_page(ctx_, doc, -1, pageObj); });
    return ImageSize{w, h};
}

int PdfBuilder::pageCount() const {
    pdf_document* doc = doc_.get();
    return call(ctx_, [&] { return pdf_count_pages(ctx_, doc); });
}

void PdfBuilder::save(const std::filesystem::path& file) const {
    // Starts from the library's defaults, so options not named here keep their usual values.
    pdf_write_options options = pdf_default_write_options;
    options.do_compress = 1;
    options.do_compress_images = 1;
    options.do_compress_fonts = 1;
    options.do_garbage = 4;
    options.do_clean = 1;
    options.do_sanitize = 1;
    pdf_document* doc = doc_.get();
    const std::string name = file.string();
    const char* path = name.c_str();
    try {
        // options is a plain C structure declared outside the guarded call, so a longjmp has
        // nothing to skip.
        call(ctx_, [&] { pdf_save_document(ctx_, doc, path, &options); });
    } catch (...) {
        std::error_code ignored;
        // A failed save may leave a partial file behind. The error_code overload keeps a failing
        // removal from replacing the original exception, which is rethrown.
        std::filesystem::remove(file, ignored);
        throw;
    }
}

}  // namespace ikm::mupdf
