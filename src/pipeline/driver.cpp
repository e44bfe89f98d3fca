#include "pipeline/driver.h"

#include <iostream>

namespace ikm {

int main(const std::vector<std::string>&) {
    std::cerr << "The converter is not built yet." << std::endl;
    return 1;
}

}  // namespace ikm
