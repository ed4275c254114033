/*
 * Runs a test server as a child process and watches it from outside. A harness spawns the child,
 * then alternates child_exited and accepts_connections until one is true, as NginxServer::start
 * does, and finally calls stop_child. The pid is the only state passed between these calls, and
 * reaping the child ends its validity. settled_text stands apart and only polls a file.
 */
#include "server_process.hpp"

#include "test_files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace brelix::test {

bool accepts_connections(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

int spawn_child(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& output) {
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string output_path = output.string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(program + ": fork failed");
    if (pid == 0) {
        // A server must not outlive a test process that dies without running destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, no death signal would ever come; a changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(127);
        const int log = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing >= 0) ::dup2(nothing, 0);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // A failed execv isn't reported here: the child exits with 127, which the caller sees through
    // child_exited.
    return pid;
}

bool child_exited(int pid) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. Its pid comes back only once, so the caller must then
    // drop it, or a later stop_child could signal a reused pid.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

void stop_child(int& pid) {
    // A pid of -1 must not reach kill, where it means every process we may signal.
    if (pid < 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

std::string settled_text(const std::filesystem::path& path, std::chrono::milliseconds quiet,
                         std::chrono::milliseconds patience) {
    const auto read = [&] { return std::filesystem::exists(path) ? file_text(path) : std::string(); };
    const auto step = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string text = read();
    auto unchanged_since = std::chrono::steady_clock::now();
    // With quiet at 100 ms and steps of 50 ms, about two unchanged reads in a row end the loop;
    // each change restarts the count. At the deadline the latest text is returned even if still
    // growing.
    while (std::chrono::steady_clock::now() - unchanged_since < quiet && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(step);
        std::string again = read();
        if (again != text) unchanged_since = std::chrono::steady_clock::now();
        text = std::move(again);
    }
    return text;
}

}  // namespace brelix::test
