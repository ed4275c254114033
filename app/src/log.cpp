/*
 * Builds time-stamped log lines with personal places taken out, and gets them to disk from a
 * background thread. Log::write queues a line under the mutex; Log::work takes the whole queue,
 * lets go of the mutex and passes the joined text to append_to_log, which holds a lock file while
 * it writes and rotates. One condition variable serves both sides: new lines and closing wake the
 * writer, finished batches wake Log::flush. Log::open has to come first, as lines without a file
 * are dropped.
 */
#include "log.hpp"

#include "platform/platform.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

namespace brelix::app {

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern is found at every position, so the loop would never end.
    if (from.empty()) return;
    // The search goes on behind the inserted text, so a replacement is never searched again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

fs::path numbered(const fs::path& file, int n) {
    fs::path path = file;
    path += "." + std::to_string(n);
    return path;
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so a time before 1970 still gets a valid time of day: 1 ms
    // before it is 23:59:59.999 of the day before.
    const auto ms = floor<milliseconds>(when);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

namespace {

std::string without_trailing_separators(std::string text) {
    while (text.size() > 1 && (text.ends_with('/') || text.ends_with('\\'))) text.pop_back();
    return text;
}

}  // namespace

Personal personal_of(const fs::path& launcher_dir, bool with_user) {
    Personal personal;
    std::error_code ignored;
    // On failure this is an empty path, and the folder is then used as it was given.
    const fs::path absolute = fs::absolute(launcher_dir, ignored);
    personal.launcher_dir = without_trailing_separators(
        platform::path_text((absolute.empty() ? launcher_dir : absolute).lexically_normal()));
    for (const auto& home : platform::user_homes()) {
        std::string text = without_trailing_separators(platform::path_text(home));
        if (text.size() > 1) personal.homes.push_back(std::move(text));  // not "/": every path would lose it
    }
    if (with_user) {
        for (auto& name : platform::user_names())
            if (name.size() >= 2) personal.users.push_back(std::move(name));
    }
    return personal;
}

std::string without_personal(std::string text, const Personal& personal) {
    // The launcher folder first: it usually lies in the home folder, and reads better as itself.
    if (personal.launcher_dir.size() > 1) replace_all(text, personal.launcher_dir, "<launcher>");
    for (const auto& home : personal.homes) replace_all(text, home, "<home>");
    // Users come last: with "ann" replaced first, "/home/ann" would read "/home/<user>" and no
    // longer match as a home folder.
    for (const auto& user : personal.users) replace_all(text, user, "<user>");
    return text;
}

fs::path log_lock_path(const fs::path& file) {
    fs::path path = file;
    path += ".lock";
    return path;
}

void rotate_if_full(const fs::path& file, std::uint64_t cap, int kept) {
    const auto info = platform::file_info(file);
    if (!info || info->size < cap) return;
    (void)platform::remove_file(numbered(file, kept));  // the oldest goes; missing is fine
    // From the highest number down, so each target name has already been vacated: with 3 kept, .2
    // moves to .3 before .1 moves to .2.
    for (int n = kept - 1; n >= 1; --n) (void)platform::replace_file(numbered(file, n), numbered(file, n + 1));
    (void)platform::replace_file(file, numbered(file, 1));
}

void append_to_log(const fs::path& file, std::string_view lines, std::uint64_t cap, Rotation rotation) {
    // Every process opens, writes and closes under the lock, so no one holds the file open while
    // another renames it (which Windows would refuse), and no line lands in a rotated file.
    const platform::FileLock held = platform::lock_file(log_lock_path(file), std::chrono::seconds(2));
    if (rotation == Rotation::before) rotate_if_full(file, cap);
    platform::OsResult<platform::File> opened =
        platform::open_file(file, {platform::Access::append, platform::Create::if_missing, false, true, 0644});
    if (!opened) return;
    (void)opened->write_all(lines);
    (void)opened->close();
    // The size is checked only after the write, so a file may pass the cap by the last batch.
    if (rotation == Rotation::after) rotate_if_full(file, cap);
}

Log::~Log() {
    {
        // The lock is released before the join, because the writer needs it to finish.
        const std::lock_guard held(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void Log::open(fs::path file, std::string source, Personal personal, std::uint64_t cap) {
    const std::lock_guard held(lock_);
    file_ = std::move(file);
    tag_ = std::move(source) + "[" + std::to_string(platform::process_id()) + "]";
    personal_ = std::move(personal);
    cap_ = cap;
}

void Log::write(std::string_view text) {
    // Taken before the lock, so the line carries the time of the call, not of a wait for the
    // mutex.
    std::string line = utc_timestamp(std::chrono::system_clock::now());
    {
        const std::lock_guard held(lock_);
        if (file_.empty() || closing_) return;
        line.append(" ").append(tag_).append(" ");
        const std::size_t body = line.size();
        line.append(text);
        for (std::size_t i = body; i < line.size(); ++i)
            if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
        line = without_personal(std::move(line), personal_);
        line.push_back('\n');
        pending_.push_back(std::move(line));
        // queued_ minus written_ is what still waits in pending_ plus the batch being appended.
        ++queued_;
        if (!writer_.joinable()) {
            try {
                writer_ = std::thread([this] { work(); });
            } catch (const std::system_error&) {
                // The line is already queued, and the next write tries again to start a thread.
                return;  // no thread to spare: the lines wait for a flush
            }
        }
    }
    changed_.notify_all();
}

void Log::flush(std::chrono::milliseconds patience) {
    std::unique_lock held(lock_);
    if (!writer_.joinable()) {
        // No writer thread could be had: the caller writes what waits.
        std::string lines;
        for (auto& line : pending_) lines += line;
        written_ += pending_.size();
        pending_.clear();
        const fs::path file = file_;
        const std::uint64_t cap = cap_;
        held.unlock();
        if (!lines.empty()) append_to_log(file, lines, cap);
        return;
    }
    // Fixed here, so lines queued during the wait do not prolong it.
    const std::uint64_t wanted = queued_;
    changed_.wait_for(held, patience, [&] { return written_ >= wanted; });
}

void Log::work() {
    std::unique_lock held(lock_);
    for (;;) {
        changed_.wait(held, [this] { return !pending_.empty() || closing_; });
        // An empty queue here means closing; lines left at closing are written first.
        if (pending_.empty()) return;
        // Everything waiting goes in one write: an event that brings many lines costs one append.
        std::string lines;
        const std::size_t count = pending_.size();
        for (auto& line : pending_) lines += line;
        pending_.clear();
        // Copied under the lock, since open may change them during the append.
        const fs::path file = file_;
        const std::uint64_t cap = cap_;
        held.unlock();
        append_to_log(file, lines, cap);
        held.lock();
        // Counted after the append, even a failed one, so flush never waits for lost lines.
        written_ += count;
        changed_.notify_all();
    }
}

}  // namespace brelix::app
