#include <brelix/chunks.hpp>
#include <brelix/encoding.hpp>

#include <array>
#include <cstring>
#include <memory>

namespace brelix::common {
namespace {

// splitmix64 from state 0: a fixed table every publisher and launcher must share forever,
// since it decides where chunks are cut.
constexpr std::array<std::uint64_t, 256> make_gear() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0;
    for (auto& value : table) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        value = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> gear = make_gear();

constexpr std::array<std::uint64_t, 256> make_gear_shifted() {
    std::array<std::uint64_t, 256> table{};
    for (std::size_t i = 0; i < 256; ++i) table[i] = gear[i] << 1;
    return table;
}

// gear[b] << 1, so that two bytes roll in with one shift on the hash's dependency chain.
constexpr std::array<std::uint64_t, 256> gear_shifted = make_gear_shifted();

// Normalized chunking: a harder test (16 bits) before the average length, an easier one (12 bits)
// after it, which narrows the spread of lengths around the average. The high bits of the gear hash
// depend on the last 64 bytes; the low bits on only the last few.
constexpr std::uint64_t mask_hard = 0xffff000000000000ULL;
constexpr std::uint64_t mask_easy = 0xfff0000000000000ULL;

constexpr std::size_t header_size = 8 + 4 * 4 + 8 + 32 + 4;
constexpr std::size_t record_size = 4 + 8;
constexpr char magic[8] = {'B', 'R', 'X', 'C', 'H', 'N', 'K', '\n'};
constexpr std::uint32_t format_version = 1;
constexpr std::size_t read_size = 8 << 20;

// Scans data[from, to) for a cut with `mask`; answers the chunk length or 0. Two bytes per round:
// the hash after both is computed from the hash before them, so the chain is one shift and one
// add per two bytes, while the hash between them is checked off that chain.
inline std::size_t scan(const unsigned char* data, std::size_t from, std::size_t to, std::uint64_t& hash,
                        std::uint64_t mask) noexcept {
    std::uint64_t h = hash;
    std::size_t i = from;
    for (; i + 2 <= to; i += 2) {
        const std::uint64_t first = (h << 1) + gear[data[i]];
        h = (h << 2) + gear_shifted[data[i]] + gear[data[i + 1]];
        if ((first & mask) == 0) return i + 1;
        if ((h & mask) == 0) return i + 2;
    }
    if (i < to) {
        h = (h << 1) + gear[data[i]];
        if ((h & mask) == 0) return i + 1;
    }
    hash = h;
    return 0;
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

Error bad_index(const std::string& what) { return fail("chunk index: " + what); }

}  // namespace

std::size_t cut_point(std::span<const unsigned char> data) noexcept {
    std::size_t end = data.size();
    if (end <= chunk_min_size) return end;
    if (end > chunk_max_size) end = chunk_max_size;
    const std::size_t normal = end < chunk_avg_size ? end : chunk_avg_size;
    std::uint64_t hash = 0;
    if (const std::size_t cut = scan(data.data(), chunk_min_size, normal, hash, mask_hard)) return cut;
    if (const std::size_t cut = scan(data.data(), normal, end, hash, mask_easy)) return cut;
    return end;
}

ChunkHash chunk_hash(Sha256& state, std::span<const unsigned char> bytes) {
    state.update(bytes);
    const Sha256Digest digest = state.finish();
    ChunkHash hash = 0;
    for (int i = 7; i >= 0; --i) hash = (hash << 8) | digest[static_cast<std::size_t>(i)];
    return hash;
}

Status for_each_chunk(const ByteSource& source,
                      const std::function<Status(std::uint64_t offset, std::span<const unsigned char>)>& on_chunk) {
    // Not zero-filled: it is always written before it is read.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(read_size);
    std::size_t start = 0, filled = 0;
    std::uint64_t offset = 0;
    bool at_end = false;
    for (;;) {
        if (filled - start < chunk_max_size && !at_end) {
            std::memmove(buffer.get(), buffer.get() + start, filled - start);
            filled -= start;
            start = 0;
            while (filled < read_size) {
                auto got = source(std::span(buffer.get() + filled, read_size - filled));
                if (!got) return fail(got.error());
                if (*got == 0) {
                    at_end = true;
                    break;
                }
                filled += *got;
            }
        }
        if (start == filled) return {};
        const std::span<const unsigned char> rest(buffer.get() + start, filled - start);
        const std::size_t length = cut_point(rest);
        if (auto taken = on_chunk(offset, rest.first(length)); !taken) return taken;
        start += length;
        offset += length;
    }
}

Result<ChunkIndex> index_chunks(const ByteSource& source, const Sha256Digest& digest) {
    ChunkIndex index;
    index.digest = digest;
    Sha256 state;
    const Status walked =
        for_each_chunk(source, [&](std::uint64_t offset, std::span<const unsigned char> bytes) -> Status {
            index.chunks.push_back({offset, static_cast<std::uint32_t>(bytes.size()), chunk_hash(state, bytes)});
            index.size = offset + bytes.size();
            return {};
        });
    if (!walked) return fail(walked.error());
    return index;
}

std::string write_chunk_index(const ChunkIndex& index) {
    std::string out(magic, sizeof magic);
    out.reserve(header_size + record_size * index.chunks.size());
    put_u32(out, format_version);
    put_u32(out, chunk_min_size);
    put_u32(out, chunk_avg_size);
    put_u32(out, chunk_max_size);
    put_u64(out, index.size);
    out.append(reinterpret_cast<const char*>(index.digest.data()), index.digest.size());
    put_u32(out, static_cast<std::uint32_t>(index.chunks.size()));
    for (const ChunkRef& chunk : index.chunks) {
        put_u32(out, chunk.length);
        put_u64(out, chunk.hash);
    }
    return out;
}

std::uint64_t chunk_index_limit(std::uint64_t size) { return header_size + record_size * (size / chunk_min_size + 1); }

Result<ChunkIndex> read_chunk_index(std::string_view bytes, std::uint64_t size, std::string_view h) {
    if (bytes.size() > chunk_index_limit(size)) return bad_index("too large");
    if (bytes.size() < header_size) return bad_index("too short");
    if (bytes.substr(0, sizeof magic) != std::string_view(magic, sizeof magic)) return bad_index("not an index");
    if (get_le(bytes, 8, 4) != format_version) return bad_index("unknown version");
    if (get_le(bytes, 12, 4) != chunk_min_size || get_le(bytes, 16, 4) != chunk_avg_size ||
        get_le(bytes, 20, 4) != chunk_max_size) {
        return bad_index("other chunk sizes");
    }
    ChunkIndex index;
    index.size = get_le(bytes, 24, 8);
    if (index.size != size) return bad_index("for another size");
    std::memcpy(index.digest.data(), bytes.data() + 32, index.digest.size());
    if (encode_hex(index.digest) != h) return bad_index("for another object");
    const std::uint64_t count = get_le(bytes, 64, 4);
    if (bytes.size() - header_size != count * record_size) return bad_index("length does not match its chunk count");

    index.chunks.reserve(count);
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = header_size + i * record_size;
        const auto length = static_cast<std::uint32_t>(get_le(bytes, at, 4));
        // Only the last chunk may fall short of the minimum: the chunker cuts nowhere else.
        if (length == 0 || length > chunk_max_size || (length < chunk_min_size && i + 1 != count)) {
            return bad_index("chunk " + std::to_string(i) + " has a bad length");
        }
        if (length > size - offset) return bad_index("chunks run past the object's end");
        index.chunks.push_back({offset, length, get_le(bytes, at + 4, 8)});
        offset += length;
    }
    if (offset != size) return bad_index("chunks do not cover the object");
    return index;
}

}  // namespace brelix::common
