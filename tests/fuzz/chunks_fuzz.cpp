// Chunk index reading: the bytes come from the patch server unsigned, so whatever is accepted must
// tile its object exactly with lengths in bounds, and must write back to the very same bytes. The
// launcher reads an index in parts (the header and group table, then the records of some groups),
// so the parts are read on their own too.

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
    // inputs get past the size and digest checks and reach the group table and chunk records.
    std::uint64_t object_size = 0;
    std::string h(64, '0');
    if (size >= chunk_index_header_size) {
        for (int i = 7; i >= 0; --i) object_size = (object_size << 8) | data[32 + i];
        h = encode_hex(std::span(data + 40, 32));
    }

    if (auto head = read_chunk_index_head(bytes, object_size, h)) {
        require(head->length <= chunk_index_limit(object_size), "the index's length is capped");
        require(chunk_index_head_length(bytes) <= size, "the table was all there");
        std::uint64_t at = chunk_index_head_length(bytes), chunks = 0;
        for (std::size_t g = 0; g < head->groups.size(); ++g) {
            const std::uint32_t count = head->groups[g].count;
            require(count > 0 && count <= chunk_group_max, "group counts within bounds");
            require(head->records_at[g] == at, "groups' records follow each other");
            // Each group's records read from wherever the input has them, as a launcher reads a
            // range: whatever is accepted has the count and ends by the rule.
            if (at + 12 * count <= size) {
                if (auto group = read_chunk_group(*head, g, bytes.substr(at, 12 * count))) {
                    require(group->size() == count, "a group has its count of chunks");
                    const bool ends = ends_group(group->back().hash);
                    require(ends || count == chunk_group_max || g + 1 == head->groups.size(),
                            "a group ends by the rule");
                }
            }
            at += 12 * count;
            chunks += count;
        }
        require(chunks == head->chunk_count && at == head->length, "groups tile the chunk records");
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
