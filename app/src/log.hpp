#pragma once
// The launcher's log, launcher.log in the launcher folder: one line per event worth knowing, in
// UTC with milliseconds, written by brelixctl and the window alike. Lines are queued in memory and
// written by a thread of the log's own, so no caller waits for the disk; whole lines only, under a
// lock file shared by every process on the folder, which also orders the rotation.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brelix::app {

// How large a log grows before it is rotated, and how many rotated files are kept beside it
// (launcher.log.1 is the newest).
inline constexpr std::uint64_t log_cap_bytes = std::uint64_t{1} << 20;
inline constexpr int logs_kept = 3;

// "2027-01-02T09:46:00.123Z"
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// What a log or a bundle must not show: the launcher folder's absolute path becomes "<launcher>",
// the home folder "<home>" and, where given, the user's name "<user>".
struct Personal {
    std::string launcher_dir;
    std::vector<std::string> homes;
    std::vector<std::string> users;
};

// The places and names of this machine that `without_personal` takes out; the user's name only
// when `with_user` (a short name would eat ordinary words of a line).
Personal personal_of(const std::filesystem::path& launcher_dir, bool with_user);

std::string without_personal(std::string text, const Personal& personal);

// Rotates `file` when it holds `cap` bytes or more: file.2 becomes file.3, file.1 file.2, the
// file file.1; the oldest beyond `kept` goes. The caller holds the file's lock (log_lock_path).
// Failures are ignored: a log that cannot rotate grows.
void rotate_if_full(const std::filesystem::path& file, std::uint64_t cap = log_cap_bytes, int kept = logs_kept);

// The lock file that orders writers and the rotation of `file` across processes.
std::filesystem::path log_lock_path(const std::filesystem::path& file);

// When a log is rotated: after a write that filled it (launcher.log), or before a write that
// heads a new part (game.log, whose program writes on after the heading).
enum class Rotation { after, before };

// Appends whole lines to `file` under its lock and rotates it once it is full. Failures are
// ignored: logging is housekeeping.
void append_to_log(const std::filesystem::path& file, std::string_view lines, std::uint64_t cap = log_cap_bytes,
                   Rotation rotation = Rotation::after);

class Log {
public:
    Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log();

    // Lines go to `file` from now on, each tagged with `source` and this process's id
    // ("brelixctl[4242]"); until then (and with an empty path) they are dropped.
    void open(std::filesystem::path file, std::string source, Personal personal, std::uint64_t cap = log_cap_bytes);

    // Queues one line; never waits for the disk. Line breaks in `text` become spaces, and the
    // personal places are taken out.
    void write(std::string_view text);

    // Waits until every line queued so far is on disk, or `patience` has gone by.
    void flush(std::chrono::milliseconds patience = std::chrono::seconds(2));

private:
    void work();

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> pending_;  // under lock_
    std::uint64_t queued_ = 0;         // lines queued ever; under lock_
    std::uint64_t written_ = 0;        // lines written ever; under lock_
    bool closing_ = false;             // under lock_
    std::filesystem::path file_;       // set by open, before any line
    std::string tag_;
    Personal personal_;
    std::uint64_t cap_ = log_cap_bytes;
    std::thread writer_;  // started with the first line
};

}  // namespace brelix::app
