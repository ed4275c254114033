#pragma once
// What chunk reuse fetches of a changed large file, decided from the object's chunk index and the
// chunks of the files already on disk: which groups of the index a local file holds, which index
// records and which object ranges are still to fetch. The launcher plans its transfers with these
// pieces as its files are read and its answers come in; plan_chunk_fetch runs the same pieces in one
// go for the publisher, which tells an operator what an update will cost before launchers pay it.
// docs/delta.md ("The launcher's side") describes the steps.

#include <brelix/chunks.hpp>
#include <brelix/digest.hpp>
#include <brelix/result.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace brelix::common {

// Two missing chunks this close are fetched as one range, gap included: a request costs more than
// the few bytes fetched again. The same for the records of two missing groups of the index.
inline constexpr std::uint64_t chunk_merge_gap = 1024;
inline constexpr std::uint64_t record_merge_gap = 1024;

// [first, end) of the object (or of the index), of which `missing` bytes were not on disk.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::uint64_t missing = 0;
    bool operator==(const ByteRange&) const = default;
};

// A local file that has shown no group of the index by this offset is taken for entirely new
// contents and not read further: its first 1/64, and at least its first 4 MiB (some 60 groups).
std::uint64_t scan_give_up_offset(std::uint64_t object_size);

// Where one group of the index's table is held on disk, when it is.
struct HeldGroup {
    std::size_t source = 0;  // which local file
    std::size_t first = 0;   // its first chunk in that file's chunk list
    bool held = false;
};

// The groups of an index's table found so far in the local files, as they are cut.
struct GroupFinder {
    std::vector<std::pair<ChunkHash, std::uint32_t>> table;  // (group hash, group number), sorted
    std::vector<std::uint32_t> counts;                       // each group's chunk count
    std::vector<HeldGroup> held;                             // per group of the table
    std::size_t found = 0;                                   // how many groups are held
};

GroupFinder group_finder(const ChunkIndexHead& head);

// A local file as it is cut: its chunks so far and where its group now open began.
struct LocalChunks {
    std::vector<ChunkRef> chunks;
    std::size_t group_start = 0;
};

// Adds the next chunk of local file `source` and ends its group where the group rule does (the
// chunk's hash, or the maximum count), noting in `finder` every table group with that group's hash
// and count not held yet. `state` is any SHA-256 state, left fresh.
void add_local_chunk(GroupFinder& finder, std::size_t source, LocalChunks& local, const ChunkRef& chunk, Sha256& state);

// The end of a local file read to its end: its last group ends there, as an object's does.
void end_local_file(GroupFinder& finder, std::size_t source, LocalChunks& local, Sha256& state);

// The ranges of the index to fetch for the records of every group neither held nor inside the
// first `received` bytes already fetched, neighbours merged across record_merge_gap.
std::vector<ByteRange> record_ranges(const ChunkIndexHead& head, std::span<const HeldGroup> held,
                                     std::uint64_t received);

// The chunks of the new object still wanted, by hash, for finding them in local files.
struct WantedChunks {
    std::vector<std::pair<ChunkHash, std::uint32_t>> by_hash;  // (hash, chunk number), sorted
    std::vector<char> filled;                                  // per chunk of the index
    std::size_t missing = 0;
};

// What is wanted of `index` once the chunks already marked in `filled` (one per chunk) are in.
WantedChunks wanted_chunks(const ChunkIndex& index, std::vector<char> filled);

// Walks the chunks of one local file and, for each wanted chunk of the same hash and length not yet
// filled, marks it filled and calls take(local chunk, chunk number): a chunk repeated in the new
// object is found once and taken for every place that wants it. Stops early once nothing is missing,
// and with the first failed take.
Status take_local_chunks(WantedChunks& wanted, const ChunkIndex& index, std::span<const ChunkRef> local,
                         const std::function<Status(const ChunkRef& local, std::size_t chunk)>& take);

// The ranges of the object to fetch for the chunks not filled, in offset order, neighbours merged
// across chunk_merge_gap.
std::vector<ByteRange> chunk_ranges(const ChunkIndex& index, std::span<const char> filled);

// What one chunked attempt costs on the wire, from a server that answers ranges as asked.
struct ChunkFetch {
    bool reused = false;             // false: the attempt ends early and the object is fetched whole
    std::uint64_t index_bytes = 0;   // of the index: its head, the rest of its table, the records
    std::uint64_t object_bytes = 0;  // of the object: the ranges, gaps included, or its whole size
    std::uint64_t reused_bytes = 0;  // taken from the local files
    std::size_t requests = 0;
};

// The launcher's chunked attempt for the object of `size` bytes with SHA-256 `h`, whose whole index
// is `index`, when its local files (in the order the launcher finds them: the installed files at
// the object's paths, in manifest order) cut into `sources`, and no earlier attempt left anything.
// Fails with "chunk index: " and what is wrong with `index`.
Result<ChunkFetch> plan_chunk_fetch(std::string_view index, std::uint64_t size, std::string_view h,
                                    std::span<const std::span<const ChunkRef>> sources);

}  // namespace brelix::common
