#pragma once
// The command line of brelix-publish, apart from `main` so that tests can drive it in-process.

#include <span>

namespace brelix::publish {

// Runs one command line without the program name: `args[0]` is the command, the rest its
// arguments. Prints results to standard output and each error, one line, to standard error.
// Returns the exit status: 0 on success, 1 on any failure or an unknown command.
int run_command_line(std::span<char*> args);

}  // namespace brelix::publish
