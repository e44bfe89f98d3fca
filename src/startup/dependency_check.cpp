#include "startup/dependency_check.h"
namespace ikm {
void dependencyCheck(int) {}
}  // namespace ikm
