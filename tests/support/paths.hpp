#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// The build folder (where the built programs are) and the folder of the
// tests' data files. Kept out of the compile flags of every test file, so
// objects do not depend on where the checkout is.
const std::string& binary_dir();
const std::string& test_data_dir();

// Where `walkora-stand-in-client` of this build finds the service stand-in:
// its 127.0.0.1 port and the authority file it trusts. 0 and empty in a
// build without the stand-in.
std::uint16_t stand_in_port();
const std::string& stand_in_ca_file();

}  // namespace test_support
