#pragma once
// The archives a diagnostics bundle is written as: a gzip-compressed tar on Linux, a zip on
// Windows (what each system's file manager opens). Both are made in memory: a bundle holds a few
// logs of at most a few MiB.

#include <brelix/result.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::app::platform {

struct ArchiveEntry {
    std::string name;  // "/"-separated, relative; at most 99 bytes
    std::string bytes;
};

// ".tar.gz" or ".zip": the form archive_bytes makes on this system.
std::string_view archive_extension();

// The archive of `entries`, each a regular file dated `when`. Fails with the compressor's text.
Result<std::string> archive_bytes(const std::vector<ArchiveEntry>& entries, std::chrono::system_clock::time_point when);

// The two forms, for either system: a POSIX ustar archive (uncompressed), and a zip whose entries
// are stored (uncompressed, CRC-32 checked, names in UTF-8).
std::string tar_archive(const std::vector<ArchiveEntry>& entries, std::chrono::system_clock::time_point when);
std::string zip_archive(const std::vector<ArchiveEntry>& entries, std::chrono::system_clock::time_point when);

}  // namespace brelix::app::platform
