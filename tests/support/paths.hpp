#pragma once

#include <string>

namespace test_support {

// The build folder (where the built programs are) and the folder of the
// tests' data files. Kept out of the compile flags of every test file, so
// objects do not depend on where the checkout is.
const std::string& binary_dir();
const std::string& test_data_dir();

}  // namespace test_support
