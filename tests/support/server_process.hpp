#pragma once
// What the server harnesses share: a probe of a loopback port, a server as a child process that
// dies with the test, and reading a log that its server writes after the answers have gone out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brelix::test {

// True when something accepts a TCP connection on 127.0.0.1:`port` now.
bool accepts_connections(std::uint16_t port);

// Starts `program` with `args` (args[0] is its name) as a child process that the kernel kills
// when the thread that started it ends, its standard output and error in `output`. Answers its pid.
int spawn_child(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& output);

// True once the child has exited (and is reaped); the pid is then no longer ours.
bool child_exited(int pid);

// Ends the child: SIGTERM, then SIGKILL after 10 s. Sets `pid` to -1.
void stop_child(int& pid);

// The file's text once it has stopped growing for `quiet` (at most `patience` in all): servers
// write a request's log line only after its answer, and some buffer their lines for a while.
std::string settled_text(const std::filesystem::path& path, std::chrono::milliseconds quiet,
                         std::chrono::milliseconds patience);

}  // namespace brelix::test
