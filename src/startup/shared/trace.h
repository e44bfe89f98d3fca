#pragma once
#include <exception>
#include <string>

namespace ikm {

// Detail text of an exception for error dialogs and failure records: one line
// "Type: message" (type name demangled), then one such line per nested exception
// (std::throw_with_nested), with the build machine's folder prefixes removed.
std::string sanitizeTrace(const std::exception& e);

// Removes from a trace text the project folder of the build and the folder of the running
// program, each in four forms (either slash, either case of a drive letter).
std::string sanitizeTrace(const std::string& traceback);

}  // namespace ikm
