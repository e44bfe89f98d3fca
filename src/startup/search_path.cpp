#include "startup/search_path.h"
namespace ikm {
void extendSearchPath() {}
}  // namespace ikm
