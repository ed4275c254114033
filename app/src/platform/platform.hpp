#pragma once
// The thin platform layer: every OS-specific call the command layer makes. POSIX today;
// a Windows port replaces this unit and the window shell, nothing else.

#include <brelix/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brelix::app::platform {

// The running executable's path, or none when the system cannot tell.
std::optional<std::filesystem::path> current_exe();

// The system's own text for an error number ("No such file or directory").
std::string error_text(int error_number);

// True for the errors that mean another program holds or protects the file.
bool is_access_denied(int error_number);

// Moves `from` over `to`, replacing it. Fails with the system's text.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Room on the file system that holds a path: the bytes an unprivileged writer may still use,
// and the block size in which files take that room.
struct DiskSpace {
    std::uint64_t available = 0;
    std::uint64_t block_size = 1;
};

// The room on the file system of `path`. Fails with the system's text.
Result<DiskSpace> disk_space(const std::filesystem::path& path);

// Makes sure the file's owner may execute it (the manifest carries no file modes).
// Fails with the system's text.
Status make_owner_executable(const std::filesystem::path& program);

// Starts `program` with no arguments in `working_dir`, with this process's environment and
// standard handles, and keeps nothing of it; the child is reaped when it ends.
// Fails with the system's text.
Status spawn(const std::filesystem::path& program, const std::filesystem::path& working_dir);

// Starts `program` like spawn and waits for it without a time limit; answers its exit code
// (or 128 + the signal that ended it). Fails with the system's text.
Result<int> spawn_and_wait(const std::filesystem::path& program, const std::filesystem::path& working_dir);

// An exclusive advisory lock on a folder, so that two processes never work on one launcher
// folder at once. Released when the owner is destroyed.
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    bool held() const { return descriptor_ >= 0; }

    // Takes the lock without waiting: none when another process holds it. A folder that
    // cannot be opened gives a lock that holds nothing and guards nothing.
    friend std::optional<FolderLock> try_lock_folder(const std::filesystem::path& folder);

private:
    explicit FolderLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

std::optional<FolderLock> try_lock_folder(const std::filesystem::path& folder);

}  // namespace brelix::app::platform
