#pragma once
// The store's plain files: objects at o/xx/<digest>, each written once through a temporary file
// and a rename, and the small files (manifest pair, history) replaced the same way.

#include <brelix/chunks.hpp>
#include <brelix/result.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brelix::publish {

// A file's content as the manifest names it.
struct Content {
    std::string h;  // SHA-256, 64 lower-case hex characters
    std::uint64_t s = 0;
};

// Counters the workers raise and a progress line reads.
struct Progress {
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> bytes{0};
};

// Reads the whole file. Fails with "<path>: " and the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates `path` with `mode`, refusing an existing file, and writes `bytes` to disk.
// Fails with "<path>: " and the system's text.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Writes `bytes` to a temporary file beside `path`, then renames it over `path`, so a reader
// sees the old file or the new one, never a part. Fails with "<path>: " and the system's text.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// replace_file for the manifest pair, whose new version also gets a modification time in a later
// second than the version it replaces: web servers make a file's validators (nginx's ETag and
// Last-Modified) from its time in seconds and its size, and a manifest republished within the
// same second at the same size would otherwise be answered "not modified" to launchers that hold
// the one before.
Status replace_served_file(const std::filesystem::path& path, std::string_view bytes);

// Streams the file through SHA-256, adding what it reads to `progress`.
// Fails with "<path>: " and the system's text.
Result<Content> hash_file(const std::filesystem::path& path, Progress* progress = nullptr);

enum class Stored { written, present };

// Puts `source`, whose content is `content`, at `store`/o/xx/<digest>. An object already there with
// the right size and digest is left alone; anything else there is replaced. Fails with
// "<path>: " and the system's text, or "<source>: changed while it was published".
Result<Stored> put_object(const std::filesystem::path& store, const std::filesystem::path& source,
                          const Content& content);

// Checks that `store`/o/xx/<digest> holds `content`. Fails with "<object path>: " and the system's
// text, "<object path>: N bytes, expected M" or "<object path>: digest does not match".
Status check_object(const std::filesystem::path& store, const Content& content);

// The chunk index of the object at `object`, whose SHA-256 is the hex `h`: the chunks the launcher
// cuts it into. Fails with "<object>: not a digest" or "<object>: " and the system's text.
Result<common::ChunkIndex> cut_stored_object(const std::filesystem::path& object, std::string_view h);

// Writes the chunk index beside an object of chunk_index_threshold bytes or more that has none
// or has one that does not read as its index; smaller objects get none. Answers whether it wrote.
// Fails with "<path>: " and the system's text.
Result<bool> put_chunk_index(const std::filesystem::path& store, const Content& content);

// Checks the chunk index beside `store`/o/xx/<digest>, when there is one: it must be byte for byte
// what put_chunk_index writes for that object. Fails with "<index path>: " and the system's text,
// or "<index path>: does not match its object".
Status check_chunk_index(const std::filesystem::path& store, const Content& content);

// Runs task(0) ... task(count - 1) on one thread per core; the tasks share nothing but what they
// are given. Answers the failure of the lowest index that failed, so the answer does not depend on
// the threads' timing; a failure stops workers from starting later indices.
Status run_on_all_cores(std::size_t count, const std::function<Status(std::size_t)>& task);

}  // namespace brelix::publish
