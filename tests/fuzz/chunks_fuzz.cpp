// Chunk index reading: the bytes come from the patch server unsigned, so whatever is accepted must
// tile its object exactly with lengths in bounds, and must write back to the very same bytes.

#include "fuzz_check.hpp"

#include <brelix/chunks.hpp>
#include <brelix/encoding.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace brelix::common;
using brelix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The object the launcher expects: taken from the header itself where there is one, so that
    // inputs get past the size and digest checks and reach the chunk records.
    std::uint64_t object_size = 0;
    std::string h(64, '0');
    if (size >= 64) {
        for (int i = 7; i >= 0; --i) object_size = (object_size << 8) | data[24 + i];
        h = encode_hex(std::span(data + 32, 32));
    }
    auto index = read_chunk_index(bytes, object_size, h);
    if (!index) return 0;

    require(index->size == object_size, "the index is for the object asked about");
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < index->chunks.size(); ++i) {
        const ChunkRef& chunk = index->chunks[i];
        require(chunk.offset == offset, "chunks follow each other");
        require(chunk.length > 0 && chunk.length <= chunk_max_size, "chunk lengths within the maximum");
        require(chunk.length >= chunk_min_size || i + 1 == index->chunks.size(), "only the last chunk is short");
        offset += chunk.length;
    }
    require(offset == object_size, "chunks cover the object");
    require(write_chunk_index(*index) == bytes, "an accepted index writes back to the same bytes");
    return 0;
}
