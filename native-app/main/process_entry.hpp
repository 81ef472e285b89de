// The bridge from the C++ entry point to `main::main`. The global `main`
// function and the `main` namespace cannot be named in the same file, so
// entry.cpp sees only this forwarder.
#pragma once

namespace process_entry {

// Runs `main::main` for the flavour code (1 installed, 2 local OAuth,
// 3 offline preview) and returns the exit code.
int run(int build_kind, int& argc, char** argv);

}  // namespace process_entry
