#include "test_process.hpp"

#include <brelix/config.hpp>

#include <future>
#include <string_view>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brelix::test {
namespace {

// What the program printed; nothing when it printed nothing, or its file is missing.
std::string printed(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Ran run_captured(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                 const std::map<std::string, std::string>& env) {
    const std::filesystem::path out = scratch / ".stdout", err = scratch / ".stderr";
    // Everything the child needs is made before the fork: with other threads running (a test
    // starting many players at once), an allocation in the child can wait forever for a lock
    // that a thread of the parent held at the fork (the sanitizers' allocators show it).
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view line(*entry);
        const auto named = env.find(std::string(line.substr(0, line.find('='))));
        if (named == env.end()) environment.emplace_back(line);
    }
    for (const auto& [name, value] : env) {
        if (!value.empty()) environment.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed(out), printed(err)};
}

std::vector<Ran> check_and_update_each(const std::vector<std::filesystem::path>& folders) {
    std::vector<std::future<Ran>> runs;
    for (const std::filesystem::path& folder : folders) {
        runs.push_back(std::async(std::launch::async, [folder] {
            auto checked = run_captured({(folder / "brelixctl").string(), "check"}, folder);
            if (checked.status != 0) return checked;
            return run_captured({(folder / "brelixctl").string(), "update"}, folder);
        }));
    }
    std::vector<Ran> ended;
    for (auto& run : runs) ended.push_back(run.get());
    return ended;
}

std::uint16_t compiled_port() {
    const std::string_view url = config::patch_url;
    return static_cast<std::uint16_t>(std::stoi(std::string(url.substr(url.rfind(':') + 1))));
}

}  // namespace brelix::test
