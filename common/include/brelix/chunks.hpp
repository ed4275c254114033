#pragma once
// Content-defined chunks of an object and the chunk index published beside it (o/xx/<digest>.chunks),
// which lets a launcher reuse the chunks it already holds and fetch only the others. The index is
// not signed: it only says where to look, and what it helps to assemble is installed only when the
// whole file's size and SHA-256 match the signed manifest entry. docs/delta.md has the format.

#include <brelix/digest.hpp>
#include <brelix/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::common {

// Chunk lengths: every chunk but an object's last is at least chunk_min_size; none exceeds
// chunk_max_size; cut points fall about chunk_avg_size apart.
inline constexpr std::uint32_t chunk_min_size = 512;
inline constexpr std::uint32_t chunk_avg_size = 2 * 1024;
inline constexpr std::uint32_t chunk_max_size = 8 * 1024;
// Groups of chunks: a group ends after a chunk whose hash ends_group accepts (one in
// chunk_group_avg), or at chunk_group_max chunks, or at the object's end. The launcher fetches
// only the chunk records of the groups it does not already hold.
inline constexpr std::uint32_t chunk_group_avg = 32;
inline constexpr std::uint32_t chunk_group_max = 1024;
// Objects below this size have no index: whole transfers of them cost little.
inline constexpr std::uint64_t chunk_index_threshold = std::uint64_t{1024} * 1024;
// The index's name beside its object: object_path(h) + chunk_index_suffix.
inline constexpr std::string_view chunk_index_suffix = ".chunks";

// A chunk's identity: the first 8 bytes of its SHA-256, read little-endian. Enough to find
// candidates; never trusted, since the assembled file is checked whole against the manifest.
using ChunkHash = std::uint64_t;

struct ChunkRef {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    ChunkHash hash = 0;
    bool operator==(const ChunkRef&) const = default;
};

// A run of consecutive chunks: how many, and the hash of their records in the index.
struct ChunkGroup {
    std::uint32_t count = 0;
    ChunkHash hash = 0;
    bool operator==(const ChunkGroup&) const = default;
};

// The chunks of one object, in order, tiling it exactly.
struct ChunkIndex {
    std::uint64_t size = 0;
    Sha256Digest digest{};  // the object's SHA-256
    std::vector<ChunkRef> chunks;
    bool operator==(const ChunkIndex&) const = default;
};

// The length of the chunk that starts at data[0]. `data` holds the rest of the object, or at
// least chunk_max_size bytes of it. Answers data.size() when that is at most chunk_min_size.
std::size_t cut_point(std::span<const unsigned char> data) noexcept;

// The identity of a chunk's bytes; `state` is any SHA-256 state, left fresh.
ChunkHash chunk_hash(Sha256& state, std::span<const unsigned char> bytes);

// Where for_each_chunk reads: fills the start of the buffer and answers how many bytes it put
// there, 0 at the end, or fails with its own text. (The file layer opens files; this stays free of
// the operating system.)
using ByteSource = std::function<Result<std::size_t>(std::span<unsigned char> buffer)>;

// Reads `source` to its end and calls on_chunk for every chunk, in order, with its offset, length
// and chunk_hash; a failed call stops the walk with its text. The calling thread reads and cuts
// each block of the source while up to `helpers` other threads hash the chunks of the block
// before it (0: all on the calling thread), so the hashes cost little more than the cuts where
// cores are free; on_chunk always runs on the calling thread. Fails with the source's text for a
// failed read.
Status for_each_chunk(const ByteSource& source, unsigned helpers,
                      const std::function<Status(const ChunkRef& chunk)>& on_chunk);

// Helper threads worth giving for_each_chunk on this machine: the cores beyond the calling
// thread's, at most 3 (the cuts, on one thread, cannot go faster than that keeps up with).
unsigned chunk_hash_helpers();

// The index of the bytes of `source`, whose SHA-256 is `digest`; the size is what it reads.
// Fails with the source's text.
Result<ChunkIndex> index_chunks(const ByteSource& source, const Sha256Digest& digest);

// Whether a chunk of this hash is the last of its group (the content-defined part of the rule).
bool ends_group(ChunkHash hash) noexcept;

// The hash of a group's chunk records, as the index stores them (lengths and hashes; offsets are
// not part of it).
ChunkHash group_hash(Sha256& state, std::span<const ChunkRef> chunks);

// The groups of `chunks` by the group rule, in order, tiling them exactly.
std::vector<ChunkGroup> group_chunks(std::span<const ChunkRef> chunks);

// The index's bytes: a fixed header, one record per group, one record per chunk (docs/delta.md).
std::string write_chunk_index(const ChunkIndex& index);

// The most bytes an index of an object of `size` bytes can take.
std::uint64_t chunk_index_limit(std::uint64_t size);

// The header and group table of an index, read before any chunk record.
struct ChunkIndexHead {
    std::uint64_t size = 0;
    Sha256Digest digest{};
    std::vector<ChunkGroup> groups;
    std::vector<std::uint64_t> records_at;  // where each group's chunk records start in the index
    std::uint64_t chunk_count = 0;
    std::uint64_t length = 0;  // of the whole index, in bytes
};

// How many leading bytes of an index of an object of `size` bytes to ask for first: the header and
// the group table as large as the chunker makes it for random contents, with room to spare.
std::uint64_t chunk_index_head_guess(std::uint64_t size);

// How many leading bytes of an index hold its header and whole group table, once the first
// chunk_index_header_size bytes are known (0 when fewer are given). Not validated.
inline constexpr std::size_t chunk_index_header_size = 80;
std::uint64_t chunk_index_head_length(std::string_view prefix);

// Reads the header and group table from `prefix`, the index's first bytes (at least the head;
// more are ignored), for the object of `size` bytes whose SHA-256 is `h`. Accepts only the known
// header, this build's chunk and group sizes, group counts in bounds, and a length inside
// chunk_index_limit. Fails with "chunk index: " and what is wrong.
Result<ChunkIndexHead> read_chunk_index_head(std::string_view prefix, std::uint64_t size, std::string_view h);

// Reads the chunk records of group `g` of `head` (exactly its bytes): their hash must be the
// table's, and the group must end exactly where the group rule ends it. Offsets are left 0.
// Fails with "chunk index: " and what is wrong.
Result<std::vector<ChunkRef>> read_chunk_group(const ChunkIndexHead& head, std::size_t g, std::string_view records);

// The index from every group's chunks, in order (read with read_chunk_group, or cut from a local
// file whose group had the table's hash): sets the offsets and accepts only chunks with lengths in
// bounds that tile the object exactly. Fails with "chunk index: " and what is wrong.
Result<ChunkIndex> join_chunk_groups(const ChunkIndexHead& head, std::span<const std::span<const ChunkRef>> groups);
Result<ChunkIndex> join_chunk_groups(const ChunkIndexHead& head, const std::vector<std::vector<ChunkRef>>& groups);

// Reads a whole index, accepting it only when it is exactly well formed for the object of `size`
// bytes whose SHA-256 is `h` (64 hexadecimal characters): read_chunk_index_head, exactly its
// length, every group by read_chunk_group, then join_chunk_groups. Fails with "chunk index: " and
// what is wrong.
Result<ChunkIndex> read_chunk_index(std::string_view bytes, std::uint64_t size, std::string_view h);

}  // namespace brelix::common
