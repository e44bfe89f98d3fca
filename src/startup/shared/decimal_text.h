#pragma once
// Numbers as text for documents, file names and protocols, whatever the process locale: a GUI
// application switches to the user's locale at start, and printf-family "%f" would then write
// "12,5" into a style sheet.
#include <string>

namespace ikm {

// value in fixed notation with exactly decimals fraction digits ("12.5", "-0.0", "3.250000"),
// rounded from the exact binary value, ties to even; never the exponent form. The sign of a
// negative value that rounds to zero is kept, as printf does.
std::string fixedText(double value, int decimals);

}  // namespace ikm
