#pragma once
namespace ikm {
// Prints "ERROR: ... is not installed!" and ends the process with status 1 when a component
// needed at `level` (1: splitter, 2: converter, 3: GUI) is missing or too old.
void dependencyCheck(int level);
}  // namespace ikm
