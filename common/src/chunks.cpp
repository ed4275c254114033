#include <brelix/chunks.hpp>
#include <brelix/encoding.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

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

// Normalized chunking: a harder test (13 bits) before the average length, an easier one (9 bits)
// after it, which narrows the spread of lengths around the average. The high bits of the gear hash
// depend on the last 64 bytes; the low bits on only the last few.
constexpr std::uint64_t mask_hard = 0xfff8000000000000ULL;
constexpr std::uint64_t mask_easy = 0xff80000000000000ULL;
// A chunk ends its group when the top 5 bits of its hash are 0: one chunk in 32.
constexpr int group_shift = 59;
static_assert(std::uint64_t{1} << (64 - group_shift) == chunk_group_avg);

constexpr std::size_t header_size = chunk_index_header_size;
constexpr std::size_t record_size = 4 + 8;
constexpr char magic[8] = {'B', 'R', 'X', 'C', 'H', 'N', 'K', '\n'};
constexpr std::uint32_t format_version = 2;
// Header fields: magic 0, version 8, chunk sizes 12/16/20, group sizes 24/28, object size 32,
// SHA-256 40, group count 72, chunk count 76; then the group table, then the chunk records.
static_assert(header_size == 8 + 4 * 6 + 8 + 32 + 4 + 4);
// What a walk over a file reads at a time; two blocks are held at once.
constexpr std::size_t walk_block_size = 4 << 20;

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

namespace {

// One block of the source, read after the bytes the block before it left uncut, and its chunks
// (hashed later, by the helpers).
struct CutBlock {
    std::unique_ptr<unsigned char[]> bytes = std::make_unique_for_overwrite<unsigned char[]>(walk_block_size);
    std::size_t filled = 0;
    std::uint64_t offset = 0;  // of bytes[0] in the source
    std::size_t cut = 0;       // bytes[0, cut) are in chunks; the rest goes to the next block
    bool at_end = false;
    std::vector<ChunkRef> chunks;
};

// Fills `block` with `carry` (the uncut end of the block before it) and what the source gives next,
// and cuts it up to where a chunk might reach past its bytes.
Status read_and_cut(const ByteSource& source, CutBlock& block, std::span<const unsigned char> carry,
                    std::uint64_t offset) {
    if (!carry.empty()) std::memcpy(block.bytes.get(), carry.data(), carry.size());
    block.filled = carry.size();
    block.offset = offset;
    block.cut = 0;
    block.chunks.clear();
    while (block.filled < walk_block_size && !block.at_end) {
        auto got = source(std::span(block.bytes.get() + block.filled, walk_block_size - block.filled));
        if (!got) return fail(got.error());
        if (*got == 0) block.at_end = true;
        block.filled += *got;
    }
    while (block.cut < block.filled && (block.at_end || block.filled - block.cut >= chunk_max_size)) {
        const std::size_t length = cut_point(std::span(block.bytes.get() + block.cut, block.filled - block.cut));
        block.chunks.push_back({block.offset + block.cut, static_cast<std::uint32_t>(length), 0});
        block.cut += length;
    }
    return {};
}

void hash_chunks(const CutBlock& block, std::span<ChunkRef> chunks) {
    Sha256 state;
    for (ChunkRef& chunk : chunks) {
        chunk.hash = chunk_hash(state, std::span(block.bytes.get() + (chunk.offset - block.offset), chunk.length));
    }
}

// Hashes the block's chunks in `helpers` slices on threads of their own, joined before it
// answers; a thread the system will not give is a slice hashed here.
class BlockHashing {
public:
    BlockHashing(CutBlock& block, unsigned helpers) {
        const std::size_t count = block.chunks.size();
        const std::size_t slice = helpers == 0 ? count : (count + helpers - 1) / helpers;
        for (std::size_t first = 0; first < count; first += slice) {
            const auto chunks = std::span(block.chunks).subspan(first, std::min(slice, count - first));
            if (helpers == 0) {
                hash_chunks(block, chunks);
                continue;
            }
            try {
                threads_.emplace_back([&block, chunks] { hash_chunks(block, chunks); });
            } catch (const std::system_error&) {
                hash_chunks(block, chunks);
            }
        }
    }
    ~BlockHashing() { join(); }
    BlockHashing(const BlockHashing&) = delete;
    BlockHashing& operator=(const BlockHashing&) = delete;
    void join() {
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

}  // namespace

Status for_each_chunk(const ByteSource& source, unsigned helpers,
                      const std::function<Status(const ChunkRef& chunk)>& on_chunk) {
    std::array<CutBlock, 2> blocks;
    std::size_t current = 0;
    if (auto read = read_and_cut(source, blocks[current], {}, 0); !read) return read;
    for (;;) {
        CutBlock& block = blocks[current];
        CutBlock& next = blocks[1 - current];
        Status read_next;
        {
            // The next block is read and cut while this one is hashed: the two touch different
            // bytes, but for the uncut end of this one, which is only read.
            BlockHashing hashing(block, helpers);
            if (!block.at_end) {
                read_next =
                    read_and_cut(source, next, std::span(block.bytes.get() + block.cut, block.filled - block.cut),
                                 block.offset + block.cut);
            }
            hashing.join();
        }
        for (const ChunkRef& chunk : block.chunks) {
            if (auto taken = on_chunk(chunk); !taken) return taken;
        }
        if (!read_next) return read_next;
        if (block.at_end) return {};
        current = 1 - current;
    }
}

unsigned chunk_hash_helpers() { return std::min(std::max(std::thread::hardware_concurrency(), 1u) - 1, 3u); }

Result<ChunkIndex> index_chunks(const ByteSource& source, const Sha256Digest& digest) {
    ChunkIndex index;
    index.digest = digest;
    const Status walked = for_each_chunk(source, chunk_hash_helpers(), [&](const ChunkRef& chunk) -> Status {
        index.chunks.push_back(chunk);
        index.size = chunk.offset + chunk.length;
        return {};
    });
    if (!walked) return fail(walked.error());
    return index;
}

bool ends_group(ChunkHash hash) noexcept { return (hash >> group_shift) == 0; }

ChunkHash group_hash(Sha256& state, std::span<const ChunkRef> chunks) {
    std::string records;
    records.reserve(record_size * chunks.size());
    for (const ChunkRef& chunk : chunks) {
        put_u32(records, chunk.length);
        put_u64(records, chunk.hash);
    }
    return chunk_hash(state, std::span(reinterpret_cast<const unsigned char*>(records.data()), records.size()));
}

std::vector<ChunkGroup> group_chunks(std::span<const ChunkRef> chunks) {
    std::vector<ChunkGroup> groups;
    Sha256 state;
    std::size_t start = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (ends_group(chunks[i].hash) || i + 1 - start == chunk_group_max || i + 1 == chunks.size()) {
            const auto members = chunks.subspan(start, i + 1 - start);
            groups.push_back({static_cast<std::uint32_t>(members.size()), group_hash(state, members)});
            start = i + 1;
        }
    }
    return groups;
}

std::string write_chunk_index(const ChunkIndex& index) {
    const std::vector<ChunkGroup> groups = group_chunks(index.chunks);
    std::string out(magic, sizeof magic);
    out.reserve(header_size + record_size * (groups.size() + index.chunks.size()));
    put_u32(out, format_version);
    put_u32(out, chunk_min_size);
    put_u32(out, chunk_avg_size);
    put_u32(out, chunk_max_size);
    put_u32(out, chunk_group_avg);
    put_u32(out, chunk_group_max);
    put_u64(out, index.size);
    out.append(reinterpret_cast<const char*>(index.digest.data()), index.digest.size());
    put_u32(out, static_cast<std::uint32_t>(groups.size()));
    put_u32(out, static_cast<std::uint32_t>(index.chunks.size()));
    for (const ChunkGroup& group : groups) {
        put_u32(out, group.count);
        put_u64(out, group.hash);
    }
    for (const ChunkRef& chunk : index.chunks) {
        put_u32(out, chunk.length);
        put_u64(out, chunk.hash);
    }
    return out;
}

namespace {
std::uint64_t max_chunks(std::uint64_t size) { return size / chunk_min_size + 1; }
}  // namespace

// Every chunk may end a group, so a group table is at most as long as the chunk records.
std::uint64_t chunk_index_limit(std::uint64_t size) { return header_size + 2 * record_size * max_chunks(size); }

std::uint64_t chunk_index_head_guess(std::uint64_t size) {
    // Random contents give chunks of about 2,340 bytes; a little less here keeps the guess above
    // the table's length nearly always (a short guess costs one more request, no failure).
    constexpr std::uint64_t group_bytes = std::uint64_t{2200} * chunk_group_avg;
    return std::min(chunk_index_limit(size), header_size + record_size * (size / group_bytes + 16));
}

std::uint64_t chunk_index_head_length(std::string_view prefix) {
    if (prefix.size() < header_size) return 0;
    return header_size + record_size * get_le(prefix, 72, 4);
}

Result<ChunkIndexHead> read_chunk_index_head(std::string_view prefix, std::uint64_t size, std::string_view h) {
    if (prefix.size() < header_size) return bad_index("too short");
    if (prefix.substr(0, sizeof magic) != std::string_view(magic, sizeof magic)) return bad_index("not an index");
    if (get_le(prefix, 8, 4) != format_version) return bad_index("unknown version");
    if (get_le(prefix, 12, 4) != chunk_min_size || get_le(prefix, 16, 4) != chunk_avg_size ||
        get_le(prefix, 20, 4) != chunk_max_size || get_le(prefix, 24, 4) != chunk_group_avg ||
        get_le(prefix, 28, 4) != chunk_group_max) {
        return bad_index("other chunk sizes");
    }
    ChunkIndexHead head;
    head.size = get_le(prefix, 32, 8);
    if (head.size != size) return bad_index("for another size");
    std::memcpy(head.digest.data(), prefix.data() + 40, head.digest.size());
    if (encode_hex(head.digest) != h) return bad_index("for another object");
    const std::uint64_t group_count = get_le(prefix, 72, 4);
    head.chunk_count = get_le(prefix, 76, 4);
    // Both counts are below 2^32, so none of this arithmetic wraps.
    head.length = header_size + record_size * (group_count + head.chunk_count);
    if (head.chunk_count > max_chunks(size) || group_count > head.chunk_count || (size > 0 && group_count == 0)) {
        return bad_index("counts out of bounds");
    }
    if (head.length > chunk_index_limit(size)) return bad_index("too large");
    if (prefix.size() < header_size + record_size * group_count) return bad_index("group table cut short");

    head.groups.reserve(group_count);
    head.records_at.reserve(group_count);
    std::uint64_t at = header_size + record_size * group_count, chunks = 0;
    for (std::uint64_t g = 0; g < group_count; ++g) {
        const std::size_t row = header_size + g * record_size;
        const auto count = static_cast<std::uint32_t>(get_le(prefix, row, 4));
        if (count == 0 || count > chunk_group_max) return bad_index("group " + std::to_string(g) + " has a bad count");
        head.groups.push_back({count, get_le(prefix, row + 4, 8)});
        head.records_at.push_back(at);
        at += record_size * count;
        chunks += count;
    }
    if (chunks != head.chunk_count) return bad_index("groups do not cover the chunks");
    return head;
}

Result<std::vector<ChunkRef>> read_chunk_group(const ChunkIndexHead& head, std::size_t g, std::string_view records) {
    const ChunkGroup& group = head.groups[g];
    if (records.size() != record_size * group.count) return bad_index("group " + std::to_string(g) + " cut short");
    std::vector<ChunkRef> chunks(group.count);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        chunks[i].length = static_cast<std::uint32_t>(get_le(records, i * record_size, 4));
        chunks[i].hash = get_le(records, i * record_size + 4, 8);
        // The rule cuts a group after its first chunk that ends one, and nowhere else but at the
        // maximum count and at the object's end: a table that groups otherwise was not made here.
        const bool last = i + 1 == chunks.size();
        const bool may_end = g + 1 == head.groups.size() || group.count == chunk_group_max;
        if (ends_group(chunks[i].hash) != last && !(last && may_end)) {
            return bad_index("group " + std::to_string(g) + " is not cut by the rule");
        }
    }
    Sha256 state;
    if (group_hash(state, chunks) != group.hash) return bad_index("group " + std::to_string(g) + " has another hash");
    return chunks;
}

Result<ChunkIndex> join_chunk_groups(const ChunkIndexHead& head, std::span<const std::span<const ChunkRef>> groups) {
    if (groups.size() != head.groups.size()) return bad_index("groups do not cover the chunks");
    ChunkIndex index;
    index.size = head.size;
    index.digest = head.digest;
    index.chunks.reserve(head.chunk_count);
    std::uint64_t offset = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].size() != head.groups[g].count) return bad_index("groups do not cover the chunks");
        for (ChunkRef chunk : groups[g]) {
            const std::size_t i = index.chunks.size();
            // Only the last chunk may fall short of the minimum: the chunker cuts nowhere else.
            if (chunk.length == 0 || chunk.length > chunk_max_size ||
                (chunk.length < chunk_min_size && i + 1 != head.chunk_count)) {
                return bad_index("chunk " + std::to_string(i) + " has a bad length");
            }
            if (chunk.length > head.size - offset) return bad_index("chunks run past the object's end");
            chunk.offset = offset;
            offset += chunk.length;
            index.chunks.push_back(chunk);
        }
    }
    if (offset != head.size) return bad_index("chunks do not cover the object");
    return index;
}

Result<ChunkIndex> join_chunk_groups(const ChunkIndexHead& head, const std::vector<std::vector<ChunkRef>>& groups) {
    const std::vector<std::span<const ChunkRef>> spans(groups.begin(), groups.end());
    return join_chunk_groups(head, std::span<const std::span<const ChunkRef>>(spans));
}

Result<ChunkIndex> read_chunk_index(std::string_view bytes, std::uint64_t size, std::string_view h) {
    if (bytes.size() > chunk_index_limit(size)) return bad_index("too large");
    auto head = read_chunk_index_head(bytes, size, h);
    if (!head) return fail(head.error());
    if (bytes.size() != head->length) return bad_index("length does not match its counts");
    std::vector<std::vector<ChunkRef>> groups;
    groups.reserve(head->groups.size());
    for (std::size_t g = 0; g < head->groups.size(); ++g) {
        auto group = read_chunk_group(*head, g, bytes.substr(head->records_at[g], record_size * head->groups[g].count));
        if (!group) return fail(group.error());
        groups.push_back(std::move(group).value());
    }
    return join_chunk_groups(*head, groups);
}

}  // namespace brelix::common
