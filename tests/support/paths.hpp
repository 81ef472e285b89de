#pragma once

#include <string>

namespace test_support {

// The build folder (where the built programs are), the checkout, and the
// folder of the tests' data files. Kept out of the compile flags of every
// test file, so objects do not depend on where the checkout is.
const std::string& binary_dir();
const std::string& source_dir();
const std::string& test_data_dir();

// The authority file `walkora-stand-in-client` of this build trusts; empty
// in a build without the stand-in. The client's test builds take the
// stand-in's port from WALKORA_STAND_IN_PORT.
const std::string& stand_in_ca_file();

}  // namespace test_support
