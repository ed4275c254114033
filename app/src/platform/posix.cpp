#include "platform/archive.hpp"
#include "platform/platform.hpp"

#include <brelix/memory.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

extern char** environ;

namespace brelix::app::platform {

std::optional<std::filesystem::path> current_exe() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

void use_large_heap_pages(std::size_t bytes, std::size_t largest_heap_block) {
    constexpr std::size_t large_page = std::size_t{2} << 20;
    // A second arena would be mapped apart from the heap, without the large pages.
    ::mallopt(M_ARENA_MAX, 1);
    // Buffers up to `largest_heap_block` (by default the most mallopt allows: launcher.json's
    // text, the manifest's) come from the heap too, and the heap keeps what is freed: it is handed
    // back when the process ends.
    constexpr int most_heap_block = 32 << 20;
    ::mallopt(M_MMAP_THRESHOLD, most_heap_block);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes * 2, 1u << 30)));
    ::mallopt(M_TOP_PAD, static_cast<int>(std::min<std::size_t>(bytes, 1u << 30)));
    // One allocation larger than what the heap has left makes it grow by it and the pad at once;
    // freed, it leaves all of that as the heap's free top, advised as one range. It must come from
    // the heap, so the threshold is lowered only after it.
    if (void* first = std::malloc(large_page)) {
        const auto start = reinterpret_cast<std::uintptr_t>(first);
        const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
        if (top > start) common::advise_large_pages(first, top - start);
        std::free(first);
    }
    if (largest_heap_block < most_heap_block) ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largest_heap_block));
}

namespace {

std::atomic<bool>* interrupt_flag = nullptr;  // set once, before the handler can run

void on_interrupt(int) {
    // Async-signal-safe only: a lock-free store, or _exit.
    if (interrupt_flag->exchange(true)) ::_exit(130);
}

}  // namespace

void stop_on_interrupt(std::atomic<bool>& stop) {
    interrupt_flag = &stop;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool error_output_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

std::string error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    return strerror_r(error_number, buffer, sizeof buffer);
}

Result<DiskSpace> disk_space(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return fail(error_text(errno));
    const std::uint64_t block = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return DiskSpace{static_cast<std::uint64_t>(info.f_bavail) * block, block != 0 ? block : 1};
}

Status make_owner_executable(const std::filesystem::path& program) {
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0) return fail(error_text(errno));
    if ((info.st_mode & S_IXUSR) != 0) return {};
    if (::chmod(program.c_str(), (info.st_mode & 07777) | S_IXUSR) != 0) return fail(error_text(errno));
    return {};
}

Status copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0) return fail(error_text(errno));
    if (::chmod(to.c_str(), (info.st_mode & 0777) | S_IXUSR) != 0) return fail(error_text(errno));
    return {};
}

namespace {

// The environment of a child: this process's, with `overrides` replacing or adding variables.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : overrides) {
            replaced = replaced || (text.size() > name.size() && text.compare(0, name.size(), name) == 0 &&
                                    text[name.size()] == '=');
        }
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) entries.push_back(std::string(name).append("=").append(value));
    return entries;
}

Result<pid_t> start(const Launch& launch, bool own_process_group = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir.c_str());
    if (launch.quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (!launch.output.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, launch.output.c_str(),
                                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }

    // A child must not inherit what this process ignores or blocks: a game that finds SIGPIPE
    // ignored, or its signals blocked, behaves unlike one started from a desktop.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_process_group) {
        posix_spawnattr_setpgroup(&attributes, 0);  // the child's own id names its group
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> words;
    words.push_back(launch.program.string());
    words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = child_environment(launch.environment);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no permission) as posix_spawn's own result.
    int status = ::posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return fail(error_text(status));
    return pid;
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(error_text(errno));
    }
    return exit_code(status);
}

}  // namespace

Status spawn(const Launch& launch) {
    auto pid = start(launch);
    if (!pid) return fail(pid.error());
    // A child nobody waits for would stay a zombie for the launcher's lifetime.
    std::thread([child = *pid] { (void)wait_for(child); }).detach();
    return {};
}

Result<int> spawn_and_wait(const Launch& launch) {
    auto pid = start(launch);
    if (!pid) return fail(pid.error());
    return wait_for(*pid);
}

Result<std::optional<int>> spawn_and_wait_for(const Launch& launch, std::chrono::milliseconds limit) {
    auto pid = start(launch, true);
    if (!pid) return fail(pid.error());
    const auto until = std::chrono::steady_clock::now() + limit;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        int status = 0;
        const pid_t ended = ::waitpid(*pid, &status, WNOHANG);
        if (ended == *pid) return std::optional<int>(exit_code(status));
        if (ended < 0 && errno != EINTR) return fail(error_text(errno));
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(pause);
    }
    ::kill(-*pid, SIGKILL);  // the whole group: a runner script's own children too
    (void)wait_for(*pid);
    return std::optional<int>();
}

bool windows_programs_need_runner() { return true; }

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

namespace {

const passwd* own_account() {
    // The answer is the C library's own, good until its next call: read at once.
    return ::getpwuid(::getuid());
}

std::string first_line_of(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return {};
    return text->substr(0, text->find('\n'));
}

}  // namespace

namespace {

template <class T>
void add_once(std::vector<T>& list, T item) {
    if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

std::vector<std::filesystem::path> user_homes() {
    std::vector<std::filesystem::path> homes;
    if (const char* home = std::getenv("HOME"); home != nullptr) add_once(homes, std::filesystem::path(home));
    if (const passwd* account = own_account(); account != nullptr && account->pw_dir != nullptr)
        add_once(homes, std::filesystem::path(account->pw_dir));
    return homes;
}

std::vector<std::string> user_names() {
    std::vector<std::string> names;
    for (const char* variable : {"USER", "LOGNAME"})
        if (const char* name = std::getenv(variable); name != nullptr) add_once(names, std::string(name));
    if (const passwd* account = own_account(); account != nullptr && account->pw_name != nullptr)
        add_once(names, std::string(account->pw_name));
    return names;
}

std::string system_description() {
    std::string text;
    if (auto release = read_file("/etc/os-release")) {
        constexpr std::string_view key = "PRETTY_NAME=";
        for (std::size_t at = 0; at < release->size();) {
            const std::size_t end = std::min(release->find('\n', at), release->size());
            std::string_view line(release->data() + at, end - at);
            if (line.starts_with(key)) {
                line.remove_prefix(key.size());
                if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
                    line = line.substr(1, line.size() - 2);
                text = std::string(line);
            }
            at = end + 1;
        }
    }
    struct utsname names {};
    if (::uname(&names) == 0) {
        if (!text.empty()) text += ", ";
        text += std::string(names.sysname) + " " + names.release + " " + names.machine;
    }
    return text;
}

std::string_view archive_extension() { return ".tar.gz"; }

Result<std::string> archive_bytes(const std::vector<ArchiveEntry>& entries,
                                  std::chrono::system_clock::time_point when) {
    const std::string tar = tar_archive(entries, when);
    z_stream stream{};
    // 15 + 16: the largest window, with gzip's header and trailer.
    if (::deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("gzip: cannot start");
    std::string out(::deflateBound(&stream, static_cast<uLong>(tar.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tar.data()));
    stream.avail_in = static_cast<uInt>(tar.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int ended = ::deflate(&stream, Z_FINISH);
    const std::string failure = stream.msg != nullptr ? stream.msg : "failed";
    out.resize(stream.total_out);
    ::deflateEnd(&stream);
    if (ended != Z_STREAM_END) return fail("gzip: " + failure);
    return out;
}

std::vector<std::string> programs_with_environment(std::string_view name, std::string_view value) {
    std::vector<std::string> found;
    const std::string wanted = std::string(name) + "=" + std::string(value);
    const std::string own = std::to_string(::getpid());
    std::error_code error;
    // Stepped with an error code: a range-for would throw when a step fails.
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == own) continue;
        // Another user's programs cannot be read, and are none of the player's.
        auto environment = read_file(entry.path() / "environ");
        if (!environment) continue;
        bool holds = false;
        for (std::size_t at = 0; at < environment->size() && !holds;) {
            const std::size_t end = std::min(environment->find('\0', at), environment->size());
            holds = std::string_view(environment->data() + at, end - at) == wanted;
            at = end + 1;
        }
        if (holds) found.push_back(first_line_of(entry.path() / "comm"));
    }
    return found;
}

std::string graphics_description() {
    // The kernel names each card's driver; the version where its module tells one.
    std::string text;
    std::error_code error;
    const std::filesystem::path cards = "/sys/class/drm";
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(cards, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("card") && name.find('-') == std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const auto driver = std::filesystem::read_symlink(cards / name / "device" / "driver", error);
        if (error) continue;
        const std::string module = driver.filename().string();
        std::string version = first_line_of("/sys/module/" + module + "/version");
        if (module == "nvidia" && version.empty()) version = first_line_of("/proc/driver/nvidia/version");
        text.append(name).append(": ").append(module);
        if (!version.empty()) text.append(" ").append(version);
        text.append("\n");
    }
    return text;
}

std::vector<std::string> console_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string_view folders(path);
    while (true) {
        const std::size_t end = std::min(folders.find(':'), folders.size());
        // An empty entry means the current folder, as for the shell.
        std::filesystem::path folder =
            end == 0 ? std::filesystem::path(".") : std::filesystem::path(folders.substr(0, end));
        std::filesystem::path candidate = folder / name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == folders.size()) return std::nullopt;
        folders.remove_prefix(end + 1);
    }
}

std::optional<FolderLock> try_lock_folder(const std::filesystem::path& folder) {
    File opened = File::adopt(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.is_open()) return FolderLock{};
    if (::flock(opened.descriptor(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        return FolderLock{};
    }
    return FolderLock{std::move(opened)};
}

bool folder_locked(const std::filesystem::path& folder) {
    File opened = File::adopt(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.is_open()) return false;
    // A shared lock is refused only while someone holds the exclusive one, and holds back nobody
    // but a long command starting at this very instant, which tries again (take_busy).
    return ::flock(opened.descriptor(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

FileLock lock_file(const std::filesystem::path& file, std::chrono::milliseconds patience) {
    // Read-only is enough for flock, and lets a lock file made by another user serve too; a FIFO
    // planted under the name must not block the open.
    auto opened = open_file(file, {Access::read, Create::if_missing, true, true, 0644});
    if (!opened) return FileLock{};
    // flock cannot wait with a limit: poll, briefly at first, since the holder's work is short.
    const auto until = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::microseconds(200);
    while (::flock(opened->descriptor(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) return FileLock{};
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    return FileLock{std::move(opened).value()};
}

}  // namespace brelix::app::platform
