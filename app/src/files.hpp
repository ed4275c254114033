#pragma once
// Whole-file reads and writes for the launcher's small files (state, kept pair, music).

#include <brelix/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace brelix::app {

// The file's bytes, or the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to `path` through a temporary file beside it and a rename, so a reader finds
// the old content or the new, never half of it. Fails with the system's text.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Opens `path` as an empty file for writing. A plain file there (regular, one name) is emptied in
// place; anything else (a link, a FIFO, a device, a file with a second name) is unlinked first and
// the new file is created exclusively, so no write ever goes through a link or another name of a
// file, and nothing blocks on a special file. Answers the descriptor, or fails with the system's
// text (a folder there: "Is a directory").
Result<int> create_fresh_file(const std::filesystem::path& path);

// Opens an existing file with `flags` (O_RDONLY, or O_WRONLY | O_APPEND), without following a
// link and without blocking, and only when it is a regular file with no other name. Fails with
// the system's text, or "not a regular file" for anything else that was found there.
Result<int> open_plain_file(const std::filesystem::path& path, int flags);

// Removes a link, a special file or a file with other names at `path`, so that what is found
// there next is the launcher's own; a regular file or a folder stays. Failures are ignored: the
// next open is refused instead.
void remove_unless_plain_file(const std::filesystem::path& path);

// Copies the plain file `from` into a fresh file `to` (as create_fresh_file). Fails with the
// system's text.
Status copy_to_fresh_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The file's last-modified time in nanoseconds since 1970, 0 when unreadable or earlier.
__extension__ typedef unsigned __int128 FileTime;
FileTime modified_time_ns(const std::filesystem::path& path);

}  // namespace brelix::app
