// Runs a program to its end with an argument vector (never a shell of our
// own making) and collects its standard output and error together.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
    int exit_code = -1;  // -1 when the program could not start or died from a signal
    std::string output;
};

// This process's environment ("NAME=value" entries) with `overrides`
// applied: a value replaces the variable, none removes it.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& overrides);

// `environment` overrides this process's variables; a value of none
// removes the variable.
ProcessResult run_process(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::optional<std::string>>& environment = {});

// Whether a program of that name is on PATH.
bool on_path(const std::string& program);

}  // namespace test_support
