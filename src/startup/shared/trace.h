#pragma once
#include <exception>
#include <string>

#include "startup/shared/errors.h"

namespace ikm {

// Detail text of an exception for error dialogs and failure records: one line
// "Type: message" (type name demangled), then one such line per nested exception
// (std::throw_with_nested), with the build machine's folder prefixes removed.
std::string sanitizeTrace(const std::exception& e);

// Removes from a trace text the project folder of the build and the folder of the running
// program, each in four forms (either slash, either case of a drive letter).
std::string sanitizeTrace(const std::string& traceback);

// The failure record of the exception being handled; call it only inside a catch block.
// A std::exception gives its what() and sanitizeTrace detail, anything else
// "Unknown error" / "unknown exception". Lets a worker task end in `catch (...)`.
FailureRecord failureRecordFromCurrentException();

}  // namespace ikm
