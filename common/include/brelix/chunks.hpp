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
inline constexpr std::uint32_t chunk_min_size = 4 * 1024;
inline constexpr std::uint32_t chunk_avg_size = 16 * 1024;
inline constexpr std::uint32_t chunk_max_size = 64 * 1024;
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

// Reads `source` to its end and calls on_chunk(offset, bytes) for every chunk, in order; a failed
// call stops the walk with its text. Fails with the source's text for a failed read.
Status for_each_chunk(const ByteSource& source,
                      const std::function<Status(std::uint64_t offset, std::span<const unsigned char>)>& on_chunk);

// The index of the bytes of `source`, whose SHA-256 is `digest`; the size is what it reads.
// Fails with the source's text.
Result<ChunkIndex> index_chunks(const ByteSource& source, const Sha256Digest& digest);

// The index's bytes: a fixed header and one record per chunk (docs/delta.md).
std::string write_chunk_index(const ChunkIndex& index);

// The most bytes an index of an object of `size` bytes can take.
std::uint64_t chunk_index_limit(std::uint64_t size);

// Reads an index, accepting it only when it is exactly well formed for the object of `size` bytes
// whose SHA-256 is `h` (64 hexadecimal characters): the known header, the same chunk sizes as this
// build, and chunks that tile the object in order with lengths inside the bounds. Fails with
// "chunk index: " and what is wrong.
Result<ChunkIndex> read_chunk_index(std::string_view bytes, std::uint64_t size, std::string_view h);

}  // namespace brelix::common
