#pragma once
namespace ikm {
// Appends the folders where KindleGen and 7-Zip are installed by default to PATH,
// after the existing entries.
void extendSearchPath();
}  // namespace ikm
