#include "support/paths.hpp"

namespace test_support {

const std::string& binary_dir() {
    static const std::string dir = WALKORA_BINARY_DIR;
    return dir;
}

const std::string& test_data_dir() {
    static const std::string dir = WALKORA_TEST_DATA_DIR;
    return dir;
}

}  // namespace test_support
