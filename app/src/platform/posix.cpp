#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brelix::app::platform {

std::optional<std::filesystem::path> current_exe() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

std::string error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    return strerror_r(error_number, buffer, sizeof buffer);
}

bool is_access_denied(int error_number) {
    return error_number == EACCES || error_number == EPERM || error_number == EBUSY ||
           error_number == ETXTBSY;
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(error_text(errno));
    return {};
}

Status make_owner_executable(const std::filesystem::path& program) {
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0) return fail(error_text(errno));
    if ((info.st_mode & S_IXUSR) != 0) return {};
    if (::chmod(program.c_str(), (info.st_mode & 07777) | S_IXUSR) != 0) return fail(error_text(errno));
    return {};
}

namespace {

Result<pid_t> start(const std::filesystem::path& program, const std::filesystem::path& working_dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    std::string program_text = program.string();
    char* argv[] = {program_text.data(), nullptr};
    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no permission) as posix_spawn's own result.
    int status = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return fail(error_text(status));
    return pid;
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(error_text(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

}  // namespace

Status spawn(const std::filesystem::path& program, const std::filesystem::path& working_dir) {
    auto pid = start(program, working_dir);
    if (!pid) return fail(pid.error());
    // A child nobody waits for would stay a zombie for the launcher's lifetime.
    std::thread([child = *pid] { (void)wait_for(child); }).detach();
    return {};
}

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::filesystem::path& working_dir) {
    auto pid = start(program, working_dir);
    if (!pid) return fail(pid.error());
    return wait_for(*pid);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (descriptor_ >= 0) ::close(descriptor_);  // closing drops the flock
}

std::optional<FolderLock> try_lock_folder(const std::filesystem::path& folder) {
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return FolderLock{};
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK) return std::nullopt;
        return FolderLock{};
    }
    return FolderLock{descriptor};
}

bool folder_locked(const std::filesystem::path& folder) {
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    // A shared lock is refused only while someone holds the exclusive one, and holds back nobody
    // but a long command starting at this very instant, which tries again (take_busy).
    const bool locked = ::flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return locked;
}

FileLock::FileLock(FileLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

FileLock lock_file(const std::filesystem::path& file, std::chrono::milliseconds patience) {
    // Read-only is enough for flock, and lets a lock file made by another user serve too; a FIFO
    // planted under the name must not block the open.
    int descriptor = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (descriptor < 0) return FileLock{};
    // flock cannot wait with a limit: poll, briefly at first, since the holder's work is short.
    const auto until = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::microseconds(200);
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
            ::close(descriptor);
            return FileLock{};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    return FileLock{descriptor};
}

}  // namespace brelix::app::platform
