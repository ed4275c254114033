#pragma once
// Running a real program from a test and keeping what it printed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brelix::test {

// How a program ended: its exit status (-1 when a signal ended it) and what it printed.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs `args` without a shell (args[0] is looked up on PATH unless it names a path) with `env`
// added to the environment (an empty value removes the variable), and waits for it. Standard
// output and error go through the files `scratch`/.stdout and `scratch`/.stderr.
Ran run_captured(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                 const std::map<std::string, std::string>& env = {});

// Many players at once: in every folder, the brelixctl there runs `check` and then, when that
// succeeded, `update`, all folders at the same moment; how each ended, in the folders' order.
std::vector<Ran> check_and_update_each(const std::vector<std::filesystem::path>& folders);

// The loopback port this build's brelixctl dials (its compiled patch URL's), where the tests that
// run the real executable put their server.
std::uint16_t compiled_port();

}  // namespace brelix::test
