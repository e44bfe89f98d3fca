/*
 * Turns an exception into text for error dialogs: a line with readable type and message for the
 * exception and for those nested in it, from which known folder prefixes are then erased. The
 * exception overload of sanitizeTrace collects the lines through describe and appendNested, then
 * passes the joined text to the string overload, which does the erasing.
 * failureRecordFromCurrentException rethrows the exception in flight to learn its type and sends
 * it down the same path. No state is shared; the folders are worked out anew on each call.
 */
#include "startup/shared/trace.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "startup/shared/system_info.h"

namespace ikm {

namespace {

std::string demangle(const char* mangled) {
    int status = 0;
    // Given a null buffer, __cxa_demangle allocates the result with malloc, so it has to be
    // released with free, not delete.
    const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// The project folder of the build machine: this file is <root>/src/startup/shared/trace.cpp.
std::string projectFolder() {
    std::filesystem::path p(__FILE__);
    // For /w/src/startup/shared/trace.cpp the four steps pass shared, startup and src and stop at
    // /w, which then gets its slash: /w/. Moving this source to another depth means changing the
    // 4.
    for (int i = 0; i < 4 && p.has_parent_path(); ++i) {
        p = p.parent_path();
    }
    std::string root = p.string();
    if (!root.empty() && root.back() != '/') {
        root += '/';
    }
    return root;
}

// The folder of the running program, the counterpart of a runtime installation folder.
std::string runtimeFolder() {
    const std::filesystem::path exe = executableFolder();
    // Must come before back() below, which is undefined on an empty string.
    if (exe.empty()) {
        return {};
    }
    std::string folder = exe.string();
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

// The four spellings of a folder prefix: either slash, either case of a drive letter.
std::vector<std::string> prefixForms(const std::string& prefix) {
    std::string forward = prefix;
    std::string backward = prefix;
    for (char& c : forward) {
        if (c == '\\') {
            c = '/';
        }
    }
    for (char& c : backward) {
        if (c == '/') {
            c = '\\';
        }
    }
    std::vector<std::string> forms;
    for (const std::string& base : {forward, backward}) {
        for (const bool upper : {true, false}) {
            std::string form = base;
            if (form.size() >= 2 && form[1] == ':' && std::isalpha(static_cast<unsigned char>(form[0]))) {
                form[0] = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(form[0]))
                                                  : std::tolower(static_cast<unsigned char>(form[0])));
            }
            if (std::find(forms.begin(), forms.end(), form) == forms.end()) {
                forms.push_back(form);
            }
        }
    }
    return forms;
}

void eraseAll(std::string& text, const std::string& what) {
    if (what.empty()) {
        return;
    }
    // The search resumes at the erased position, not after it, because the rest of the text has
    // moved there; two adjacent copies both go.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
    }
}

std::string describe(const std::exception& e) {
    std::string type = demangle(typeid(e).name());
    // std::throw_with_nested wraps the thrown type in a library class: show the thrown one.
    const std::string_view wrapper = "std::_Nested_exception<";
    // std::_Nested_exception<std::runtime_error> has 42 characters; dropping the 23 of the wrapper
    // and the closing bracket leaves the 18 of std::runtime_error.
    if (type.starts_with(wrapper) && type.ends_with(">")) {
        type = type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
    }
    return type + ": " + e.what();
}

// Exceptions nested with std::throw_with_nested add one line per level, outermost first.
void appendNested(const std::exception& e, std::string& detail, int depth) {
    // Bounds the recursion: depths 0 to 15 add a line each, so at most 16 nested exceptions are
    // listed.
    if (depth >= 16) {
        return;
    }
    try {
        // Returns normally when nothing is nested, which ends the chain.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        detail += "\n" + describe(inner);
        appendNested(inner, detail, depth + 1);
    } catch (...) {
        detail += "\nunknown exception";
    }
}

}  // namespace

std::string sanitizeTrace(const std::string& traceback) {
    std::string text = traceback;
    // Longer prefixes first, so that a folder inside another is removed whole.
    std::vector<std::string> prefixes{projectFolder(), runtimeFolder()};
    std::sort(prefixes.begin(), prefixes.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& prefix : prefixes) {
        if (prefix.size() <= 1) {
            continue;  // never strip a bare "/"
        }
        for (const auto& form : prefixForms(prefix)) {
            eraseAll(text, form);
        }
    }
    return text;
}

std::string sanitizeTrace(const std::exception& e) {
    std::string detail = describe(e);
    appendNested(e, detail, 0);
    // Prefixes are erased after joining, so paths inside the messages lose them too.
    return sanitizeTrace(detail);
}

FailureRecord failureRecordFromCurrentException() {
    try {
        // A bare throw outside a handler would call std::terminate.
        throw;
    } catch (const std::exception& e) {
        return FailureRecord{e.what(), sanitizeTrace(e)};
    } catch (...) {
        return FailureRecord{"Unknown error", "unknown exception"};
    }
}

}  // namespace ikm
