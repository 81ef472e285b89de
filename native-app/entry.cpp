// The process entry of every build flavour. WALKORA_BUILD_KIND is set per
// executable: 1 installed, 2 local sign-in, 3 offline preview.
#include "native-app/main/process_entry.hpp"

int main(int argc, char** argv) {
    return process_entry::run(WALKORA_BUILD_KIND, argc, argv);
}
