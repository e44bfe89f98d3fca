#pragma once
#include <string>

namespace ikm {

// The current exception's text as multi-line detail for error dialogs and failure records,
// with the build machine's folder prefixes removed. Call inside a catch block.
std::string sanitizeTrace(const std::exception& e);
std::string sanitizeTrace(const std::string& traceback);

}  // namespace ikm
