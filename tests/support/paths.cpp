/*
 * The functions here return references to function-local statics, filled from compile-time macros
 * on the first call, so callers may keep the references while the program runs.
 */
#include "support/paths.hpp"

namespace test_support {

const std::string& binary_dir() {
    static const std::string dir = WALKORA_BINARY_DIR;
    return dir;
}

const std::string& source_dir() {
    static const std::string dir = WALKORA_SOURCE_DIR;
    return dir;
}

const std::string& test_data_dir() {
    static const std::string dir = WALKORA_TEST_DATA_DIR;
    return dir;
}

const std::string& stand_in_ca_file() {
    static const std::string file = WALKORA_STAND_IN_CA_FILE;
    return file;
}

}  // namespace test_support
