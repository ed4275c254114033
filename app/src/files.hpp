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

// The file's last-modified time in nanoseconds since 1970, 0 when unreadable or earlier.
__extension__ typedef unsigned __int128 FileTime;
FileTime modified_time_ns(const std::filesystem::path& path);

}  // namespace brelix::app
