#include "platform/platform.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

}  // namespace brelix::app::platform
