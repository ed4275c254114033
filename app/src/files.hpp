#pragma once
// The launcher's rules for the files it writes in folders a player can reach (the game folder and
// its staging folder), over the file layer (platform/file.hpp): never write through a link or onto
// a special file, and never into a file that has another name.

#include "platform/file.hpp"

#include <brelix/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace brelix::app {

using platform::FileTime;
using platform::read_file;

// Opens `path` as an empty file for writing. A plain file there (regular, one name) is emptied in
// place; anything else (a link, a FIFO, a device, a file with a second name) is unlinked first and
// the new file is created exclusively, so no write ever goes through a link or another name of a
// file, and nothing blocks on a special file. Fails with the system's text (a folder there:
// "Is a directory").
Result<platform::File> create_fresh_file(const std::filesystem::path& path);

// Opens an existing file for `access` (read, or append), without following a link and without
// blocking, and only when it is a regular file with no other name. Fails with the system's text,
// or "not a regular file" for anything else that was found there.
Result<platform::File> open_plain_file(const std::filesystem::path& path, platform::Access access);

// Removes a link, a special file or a file with other names at `path`, so that what is found
// there next is the launcher's own; a regular file or a folder stays. Answers the size of the
// plain file that stays, if one does. Failures are ignored: the next open is refused instead.
std::optional<std::uint64_t> remove_unless_plain_file(const std::filesystem::path& path);

// Copies the plain file `from` into a fresh file `to` (as create_fresh_file). Fails with the
// system's text.
Status copy_to_fresh_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The names of the entries of `folder`: none when there is no such folder, nothing when it
// cannot be read (the caller then looks at each path itself).
std::optional<std::unordered_set<std::string>> names_in_folder(const std::filesystem::path& folder);

// True when both paths name one file (not following links): two spellings of a path on a folder
// that tells no letter case apart, or two names of one file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The file at the "/"-separated game path `p` under `game_dir` in whatever letter case it has on
// disk (the exact spelling first); none when there is no regular file of that name.
std::optional<std::filesystem::path> find_any_spelling(const std::filesystem::path& game_dir, std::string_view p);

// Whether `path` names a regular file itself, not through a link.
bool is_plain_file(const std::filesystem::path& path);

// The file's last-modified time in nanoseconds since 1970, 0 when unreadable or earlier.
FileTime modified_time_ns(const std::filesystem::path& path);

}  // namespace brelix::app
