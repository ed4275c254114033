/*
 * Works out how much of an object can be rebuilt from chunks in local files and how much must be
 * requested, moving no bytes itself. Local chunks are first gathered into groups and matched
 * against the index's group table through a GroupFinder; a match justifies looking at single
 * chunks, which WantedChunks then pairs by hash and length. What stays unfilled becomes byte
 * ranges, with near neighbours merged. plan_chunk_fetch runs these steps in order over a complete
 * index and adds up requests and bytes, falling back to the whole object when nothing local
 * matches.
 */
#include <brelix/chunk_plan.hpp>

#include <algorithm>

namespace brelix::common {
namespace {

constexpr std::uint64_t give_up_scan_after = 4 << 20;
constexpr std::uint64_t give_up_scan_fraction = 64;
// One record is a 4-byte length and an 8-byte hash; this must equal the record size the index is
// written with, or the computed ranges miss the records.
constexpr std::uint64_t record_size = 12;

using ByHash = std::vector<std::pair<ChunkHash, std::uint32_t>>;

// Index 0 is the smallest possible second member, so the search lands on the first of several
// equal hashes. An absent hash gives the next greater entry or end(), which is why callers compare
// the hash again.
ByHash::const_iterator first_of(const ByHash& sorted, ChunkHash hash) {
    return std::lower_bound(sorted.begin(), sorted.end(), std::pair<ChunkHash, std::uint32_t>{hash, 0});
}

// Ends the local group now open (chunks from group_start to the last) and notes the table's groups
// it holds: same hash, same count, not held already.
void end_group(GroupFinder& finder, std::size_t source, LocalChunks& local, Sha256& state) {
    const auto members = std::span(local.chunks).subspan(local.group_start);
    const ChunkHash hash = group_hash(state, members);
    // The table may hold the same group several times, so the walk covers the whole run of equal
    // hashes and marks each entry. The first local place found is kept.
    for (auto it = first_of(finder.table, hash); it != finder.table.end() && it->first == hash; ++it) {
        HeldGroup& held = finder.held[it->second];
        if (held.held || finder.counts[it->second] != members.size()) continue;
        held = {source, local.group_start, true};
        ++finder.found;
    }
    local.group_start = local.chunks.size();
}

// Adds [first, end) to `ranges`, merged into the last one when at most `gap` bytes lie between.
void add_range(std::vector<ByteRange>& ranges, std::uint64_t first, std::uint64_t end, std::uint64_t gap) {
    // Ranges must arrive in ascending order without overlap: the subtraction is unsigned, and a
    // start below the last end would wrap to a huge gap.
    if (!ranges.empty() && first - ranges.back().end <= gap) {
        ranges.back().end = end;
    } else {
        ranges.push_back({first, end, 0});
    }
}

std::uint64_t bytes_of(const std::vector<ByteRange>& ranges) {
    std::uint64_t sum = 0;
    for (const ByteRange& range : ranges) sum += range.end - range.first;
    return sum;
}

}  // namespace

std::uint64_t scan_give_up_offset(std::uint64_t object_size) {
    // The two limits meet at 256 MiB: a 100 MiB object gives 4 MiB, a 1 GiB object gives 16 MiB.
    return std::max<std::uint64_t>(give_up_scan_after, object_size / give_up_scan_fraction);
}

GroupFinder group_finder(const ChunkIndexHead& head) {
    GroupFinder finder;
    finder.table.reserve(head.groups.size());
    finder.counts.reserve(head.groups.size());
    for (std::size_t g = 0; g < head.groups.size(); ++g) {
        finder.table.push_back({head.groups[g].hash, static_cast<std::uint32_t>(g)});
        finder.counts.push_back(head.groups[g].count);
    }
    std::sort(finder.table.begin(), finder.table.end());
    finder.held.assign(head.groups.size(), {});
    return finder;
}

void add_local_chunk(GroupFinder& finder, std::size_t source, LocalChunks& local, const ChunkRef& chunk,
                     Sha256& state) {
    // The chunk is added before the test because the chunk that ends a group belongs to it.
    local.chunks.push_back(chunk);
    if (ends_group(chunk.hash) || local.chunks.size() - local.group_start == chunk_group_max)
        end_group(finder, source, local, state);
}

void end_local_file(GroupFinder& finder, std::size_t source, LocalChunks& local, Sha256& state) {
    // Chunks left after the last cut form a final, shorter group, as at the end of an indexed
    // object. An empty remainder makes no group.
    if (local.group_start < local.chunks.size()) end_group(finder, source, local, state);
}

std::vector<ByteRange> record_ranges(const ChunkIndexHead& head, std::span<const HeldGroup> held,
                                     std::uint64_t received) {
    std::vector<ByteRange> ranges;
    for (std::size_t g = 0; g < head.groups.size(); ++g) {
        const std::uint64_t first = head.records_at[g];
        const std::uint64_t end = first + record_size * head.groups[g].count;
        // A group only partly received is requested whole: with records at 1000 to 1384 and 1200
        // bytes received, the range still starts at 1000.
        if (held[g].held || end <= received) continue;
        add_range(ranges, first, end, record_merge_gap);
    }
    return ranges;
}

WantedChunks wanted_chunks(const ChunkIndex& index, std::vector<char> filled) {
    WantedChunks wanted;
    wanted.filled = std::move(filled);
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        // by_hash is not updated later; the filled flags tell which of its entries are still open,
        // and missing counts them.
        if (!wanted.filled[i]) wanted.by_hash.push_back({index.chunks[i].hash, static_cast<std::uint32_t>(i)});
    }
    wanted.missing = wanted.by_hash.size();
    std::sort(wanted.by_hash.begin(), wanted.by_hash.end());
    return wanted;
}

Status take_local_chunks(WantedChunks& wanted, const ChunkIndex& index, std::span<const ChunkRef> local,
                         const std::function<Status(const ChunkRef& local, std::size_t chunk)>& take) {
    for (const ChunkRef& have : local) {
        if (wanted.missing == 0) break;
        // One local chunk fills every open place with its hash and length, so content repeated in
        // the object calls take once per place.
        for (auto it = first_of(wanted.by_hash, have.hash); it != wanted.by_hash.end() && it->first == have.hash;
             ++it) {
            if (wanted.filled[it->second] || index.chunks[it->second].length != have.length) continue;
            wanted.filled[it->second] = 1;
            --wanted.missing;
            if (auto taken = take(have, it->second); !taken) return taken;
        }
    }
    return {};
}

std::vector<ByteRange> chunk_ranges(const ChunkIndex& index, std::span<const char> filled) {
    std::vector<ByteRange> ranges;
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        if (filled[i]) continue;
        const ChunkRef& chunk = index.chunks[i];
        add_range(ranges, chunk.offset, chunk.offset + chunk.length, chunk_merge_gap);
        // The range also spans held chunks bridged by a merge, while missing counts only the
        // needed ones: lengths 3000, 2500 and 3000 with the middle one held, if merged, give a
        // range of 8500 and missing 6000.
        ranges.back().missing += chunk.length;
    }
    return ranges;
}

Result<ChunkFetch> plan_chunk_fetch(std::string_view index, std::uint64_t size, std::string_view h,
                                    std::span<const std::span<const ChunkRef>> sources) {
    auto whole = read_chunk_index(index, size, h);
    if (!whole) return fail(whole.error());
    auto head = read_chunk_index_head(index, size, h);
    if (!head) return fail(head.error());
    ChunkFetch plan;

    // 1. The header and the table as long as the guess; the rest of the table when it runs past.
    const std::uint64_t guess = chunk_index_head_guess(size);
    std::uint64_t received = std::min<std::uint64_t>(guess, index.size());
    plan.requests = 1;
    // When the index is shorter than the guess, all of it has been received and no second request
    // is needed.
    if (const std::uint64_t head_length = chunk_index_head_length(index); received == guess && head_length > received) {
        received = head_length;
        ++plan.requests;
    }
    plan.index_bytes = received;

    // 2. Each local file cut and grouped, read no further than the give-up offset while no group
    // of the table has shown.
    GroupFinder finder = group_finder(*head);
    std::vector<std::span<const ChunkRef>> local;  // what was read of each source
    local.reserve(sources.size());
    const std::uint64_t give_up_at = scan_give_up_offset(size);
    Sha256 state;
    LocalChunks cut;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        cut.chunks.clear();
        cut.group_start = 0;
        bool walked = true;
        for (const ChunkRef& chunk : sources[s]) {
            // found is shared by all sources, so after one match every later file is read to its
            // end.
            if (finder.found == 0 && chunk.offset >= give_up_at) {
                walked = false;
                break;
            }
            add_local_chunk(finder, s, cut, chunk, state);
        }
        // A walk that stopped early leaves its open group unhashed, since that group's real end
        // was not seen.
        if (walked) end_local_file(finder, s, cut, state);
        local.push_back(sources[s].first(cut.chunks.size()));
    }
    const auto fetch_whole = [&] {
        // Index bytes and requests counted so far stay in the plan; the object adds one request.
        plan.reused = false;
        plan.object_bytes = size;
        plan.reused_bytes = 0;
        ++plan.requests;
        return plan;
    };
    if (finder.found == 0) return fetch_whole();

    // 3. The records of the groups neither held nor in the bytes already fetched.
    const auto records = record_ranges(*head, finder.held, received);
    plan.index_bytes += bytes_of(records);
    plan.requests += records.size();

    // 4. Every wanted chunk found in a local file is taken from it.
    WantedChunks wanted = wanted_chunks(*whole, std::vector<char>(whole->chunks.size(), 0));
    for (const auto& chunks : local) {
        if (wanted.missing == 0) break;
        (void)take_local_chunks(wanted, *whole, chunks, [&](const ChunkRef& have, std::size_t) -> Status {
            // Counted per place filled, so a local chunk used three times adds its length three
            // times.
            plan.reused_bytes += have.length;
            return {};
        });
    }
    if (plan.reused_bytes == 0) return fetch_whole();

    // 5. The rest as ranges.
    const auto ranges = chunk_ranges(*whole, wanted.filled);
    plan.reused = true;
    // Bridged chunks count here as well as in reused_bytes, so the two can add up to more than the
    // object's size.
    plan.object_bytes = bytes_of(ranges);
    plan.requests += ranges.size();
    return plan;
}

}  // namespace brelix::common
