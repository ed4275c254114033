#pragma once
// The thin platform layer: every OS-specific call the command layer and the publisher make. POSIX
// today (posix.cpp, posix_file.cpp); a Windows port replaces those units and the window shell,
// nothing else. Files are opened, read, written, renamed and removed through the file layer
// (platform/file.hpp), which this header brings along.
//
// Allowed outside this folder: std::filesystem where it is portable (paths, walking and making
// folders, sizes, removing trees), standard streams and the C++ library. Not allowed: any POSIX
// or Windows call, errno, or a raw descriptor; a failure a caller must classify comes as an
// OsError with its ErrorKind. Kept as they are: tools/embed, a build-time tool that never ships,
// and the publisher's command line asking isatty whether to draw progress (its own main).

#include "platform/file.hpp"

#include <brelix/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelix::app::platform {

// The running executable's path, or none when the system cannot tell.
std::optional<std::filesystem::path> current_exe();

// A command-line program's arguments after its own name, as UTF-8 (on Windows from the system's
// UTF-16 command line, not the code page's `argv`), and its console set to print UTF-8.
std::vector<std::string> console_arguments(int argc, char** argv);

// True when this process's standard error is a terminal (a progress line may then redraw itself).
bool error_output_is_terminal();

// From now on the first interrupt of the process (Ctrl-C, SIGTERM; on Windows Ctrl-C, Ctrl-Break
// and the console closing) only sets `stop`, so that the work in hand can end cleanly; the second
// ends the process at once with status 130. `stop` must live as long as the process.
void stop_on_interrupt(std::atomic<bool>& stop);

// For a short-lived process that builds large tables (a check of a game of many files): every
// thread allocates from the one heap, which grows once by `bytes` and is backed by 2 MiB pages
// where the system allows it. A first touch of a 4 KiB page costs tens of microseconds on a
// virtual machine; the tables of a 100,000-file game touch tens of thousands of them. Call it
// before the process starts its first thread. Memory that is never touched is never taken, but
// each 2 MiB page touched counts whole: not for a long-lived process. Blocks from
// `largest_heap_block` bytes on are mapped apart and handed back when freed, as usual: a process
// held to a small peak keeps its large passing buffers out of the heap.
void use_large_heap_pages(std::size_t bytes, std::size_t largest_heap_block = std::size_t{32} << 20);

// The system's own text for an error number ("No such file or directory").
std::string error_text(int error_number);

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

// Gives `to` the permission bits of `from` (read, write and execute for owner, group and others;
// never set-id bits), so a new build runs for whoever ran the one it replaces. Its owner may
// always execute it. Fails with the system's text.
Status copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to);

// One program to start. Every child starts with default signal dispositions and an empty signal
// mask, whatever this process ignores or blocks (GLib ignores SIGPIPE in the window's process).
struct Launch {
    std::filesystem::path program;       // started as given, never looked up on PATH
    std::vector<std::string> arguments;  // after the program's own name
    std::filesystem::path working_dir;
    // Set on top of this process's environment, replacing a variable of the same name.
    std::vector<std::pair<std::string, std::string>> environment;
    bool quiet = false;  // standard output and error go to /dev/null instead of this process's
    // When set (and not quiet), standard output and error are appended to this file instead.
    std::filesystem::path output;
};

// Starts the program and keeps nothing of it; the child is reaped when it ends.
// Fails with the system's text.
Status spawn(const Launch& launch);

// Starts the program like spawn and waits for it without a time limit; answers its exit code
// (or 128 + the signal that ended it). Fails with the system's text.
Result<int> spawn_and_wait(const Launch& launch);

// Starts the program like spawn_and_wait, in a process group of its own, and waits at most
// `limit`: then the program and whatever it started in its group are killed, and the answer is
// none. Fails with the system's text.
Result<std::optional<int>> spawn_and_wait_for(const Launch& launch, std::chrono::milliseconds limit);

// spawn and spawn_and_wait of `program` with no arguments in `working_dir`, with this process's
// environment and standard handles.
Status spawn(const std::filesystem::path& program, const std::filesystem::path& working_dir);
Result<int> spawn_and_wait(const std::filesystem::path& program, const std::filesystem::path& working_dir);

// This process's id, as the system shows it.
std::uint64_t process_id();

// Every home folder and login name the system tells for this user (its environment and its
// account, which may differ); empty when it tells none.
std::vector<std::filesystem::path> user_homes();
std::vector<std::string> user_names();

// The operating system's name and version ("Debian GNU/Linux 12 (bookworm), Linux 6.1.0 x86_64").
std::string system_description();

// The graphics drivers the system names, one per line ("card0: i915", "card1: nvidia 535.104");
// empty when it names none.
std::string graphics_description();

// The names of this user's running programs ("Brelix.exe", "wineserver") whose environment holds
// `name` with exactly `value`; empty where the system does not tell (Windows).
std::vector<std::string> programs_with_environment(std::string_view name, std::string_view value);

// Whether a Windows program of the game starts through a runner (Wine) on this system; false
// where it starts directly, as every program does.
bool windows_programs_need_runner();

// The first executable file named `name` in the folders of this process's PATH; none when there
// is no such file or PATH is unset.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// An exclusive advisory lock on a folder, so that two processes never work on one launcher
// folder at once. Released when the owner is destroyed.
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(FolderLock&& other) noexcept = default;
    FolderLock& operator=(FolderLock&& other) noexcept = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() = default;

    // Takes the lock without waiting: none when another process holds it. A folder that
    // cannot be opened gives a lock that holds nothing and guards nothing.
    friend std::optional<FolderLock> try_lock_folder(const std::filesystem::path& folder);

private:
    explicit FolderLock(File folder) : folder_(std::move(folder)) {}
    File folder_;  // closing it drops the lock
};

std::optional<FolderLock> try_lock_folder(const std::filesystem::path& folder);

// True when the folder's lock (try_lock_folder) is held, here or in another process; takes nothing.
bool folder_locked(const std::filesystem::path& folder);

// An exclusive advisory lock on a lock file, for short work that processes sharing a folder must
// do one at a time. Released when the owner is destroyed.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() = default;

    [[nodiscard]] bool held() const { return file_.is_open(); }

    // Creates `file` when missing and waits at most `patience` for its lock. The lock holds
    // nothing when the file cannot be opened or the wait runs out.
    friend FileLock lock_file(const std::filesystem::path& file, std::chrono::milliseconds patience);

private:
    explicit FileLock(File file) : file_(std::move(file)) {}
    File file_;  // closing it drops the lock
};

FileLock lock_file(const std::filesystem::path& file, std::chrono::milliseconds patience);

}  // namespace brelix::app::platform
