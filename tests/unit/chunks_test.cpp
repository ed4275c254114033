/*
 * Checks how bytes are cut into chunks, how chunks are gathered into groups, and how the index
 * listing them is written, read whole and read in parts. Inputs come from random_bytes with fixed
 * seeds, so the cuts are the same from run to run. cuts_of applies cut_point to bytes in memory
 * and is the yardstick for the index that index_file builds from disk. The later tests start from
 * an index made by index_of, then alter its serialized bytes or its parts to see what the readers
 * accept.
 */
#include "platform/file.hpp"

#include <brelix/chunks.hpp>
#include <brelix/encoding.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace brelix::common;

// Fills the string eight bytes at a time from a generator whose sequence the C++ standard fixes
// for a given seed. The last copy is cut to what is left: for size 11 it writes 8 bytes, then 3.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// The span borrows the string's memory, so the string must outlive it and stay unchanged.
std::span<const unsigned char> as_span(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// The chunks of `bytes` by cut_point alone, as (offset, length).
std::vector<std::pair<std::size_t, std::size_t>> cuts_of(const std::string& bytes) {
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    // The walk moves on by the returned length, so it ends only if cut_point gives a non-zero
    // length for non-empty input.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = cut_point(as_span(bytes).subspan(at));
        cuts.push_back({at, length});
        at += length;
    }
    return cuts;
}

// The folder name carries the process id, so test processes running at the same time do not share
// files.
class IndexedFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("brelix-chunks-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes the bytes to disk and indexes that file under a digest computed here from memory. The
    // same file name is used for each call, so a later call overwrites the earlier content; the
    // returned index does not depend on the file.
    ChunkIndex index_of(const std::string& bytes) {
        const fs::path path = dir_ / "object";
        std::ofstream(path, std::ios::binary) << bytes;
        Sha256 state;
        state.update(bytes);
        auto index = brelix::app::platform::index_file(path, state.finish());
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded
        // here and an empty index goes back to the caller.
        EXPECT_TRUE(index) << index.error();
        return index ? *index : ChunkIndex{};
    }
    fs::path dir_;
};

TEST(CutPoint, LengthsStayInBoundsAndAverageNearTheTarget) {
    const std::string bytes = random_bytes(8 << 20, 1);
    const auto cuts = cuts_of(bytes);
    // The last chunk is left out: it ends where the input ends and may be shorter than the
    // minimum.
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        EXPECT_GE(cuts[i].second, chunk_min_size);
        EXPECT_LE(cuts[i].second, chunk_max_size);
    }
    const double average = static_cast<double>(bytes.size()) / static_cast<double>(cuts.size());
    EXPECT_GT(average, chunk_avg_size * 0.7);
    EXPECT_LT(average, chunk_avg_size * 1.5);
}

TEST(CutPoint, ShortAndUniformInputs) {
    const std::string zeros(1 << 20, '\0');
    EXPECT_EQ(cut_point(as_span(zeros).first(0)), 0u);
    // Input no longer than the minimum is one chunk, whatever its bytes are.
    EXPECT_EQ(cut_point(as_span(zeros).first(chunk_min_size)), chunk_min_size);
    // A run of one byte value never meets the test: every chunk is cut at the maximum.
    EXPECT_EQ(cut_point(as_span(zeros)), chunk_max_size);
    // With no cut found and fewer bytes than the maximum, the chunk ends with the input.
    EXPECT_EQ(cut_point(as_span(zeros).first(chunk_max_size - 1)), chunk_max_size - 1);
}

// The two-bytes-a-round scan must cut exactly where a byte-by-byte gear hash would.
TEST(CutPoint, MatchesTheByteByByteDefinition) {
    const std::string bytes = random_bytes(4 << 20, 7);
    std::array<std::uint64_t, 256> gear{};
    std::uint64_t state = 0;
    // The table is generated here from state 0 instead of being taken from the library, so a
    // changed table entry there shows up as a different cut.
    for (auto& value : gear) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        value = z ^ (z >> 31);
    }
    // Gives the length of the chunk starting at `at`, hashing one byte per step. Hashing begins at
    // the minimum size, so the bytes before it have no influence on the cut, and each chunk starts
    // with a fresh hash.
    const auto reference = [&](std::size_t at) {
        const std::size_t end = std::min<std::size_t>(bytes.size() - at, chunk_max_size);
        if (end <= chunk_min_size) return end;
        std::uint64_t h = 0;
        for (std::size_t i = chunk_min_size; i < end; ++i) {
            h = (h << 1) + gear[static_cast<unsigned char>(bytes[at + i])];
            // The first mask tests the top 13 bits and the second the top 9. A cut therefore has a
            // chance of about 1 in 8192 per byte before the average size and 1 in 512 after it,
            // which draws lengths towards the average.
            const std::uint64_t mask = i < chunk_avg_size ? 0xfff8000000000000ULL : 0xff80000000000000ULL;
            // Byte i belongs to the chunk it ends, hence i + 1.
            if ((h & mask) == 0) return i + 1;
        }
        return end;
    };
    for (const auto& [at, length] : cuts_of(bytes)) ASSERT_EQ(length, reference(at)) << "at " << at;
}

TEST(CutPoint, AnInsertionNearTheStartLeavesLaterChunksAlone) {
    const std::string old_bytes = random_bytes(4 << 20, 3);
    // The 70,000 new bytes go in at offset 10,000, which moves all later content. Cuts depend on
    // nearby bytes and not on the absolute offset, so they should fall into step with the old ones
    // again.
    const std::string new_bytes = old_bytes.substr(0, 10'000) + random_bytes(70'000, 4) + old_bytes.substr(10'000);
    std::set<std::string> old_chunks;
    for (const auto& [at, length] : cuts_of(old_bytes)) old_chunks.insert(old_bytes.substr(at, length));
    std::size_t unmatched = 0;
    for (const auto& [at, length] : cuts_of(new_bytes)) {
        if (!old_chunks.contains(new_bytes.substr(at, length))) unmatched += length;
    }
    // The inserted bytes are new in any case; the four maximum chunks on top allow for the chunks
    // around the insertion before the cuts agree again.
    EXPECT_LT(unmatched, 70'000u + 4 * chunk_max_size);
}

TEST_F(IndexedFile, IndexTilesTheFileAndReadsBack) {
    // The sizes cover an empty file, a single byte, exactly one minimum chunk, and two lengths
    // that do not fit in one 8 MiB read.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{chunk_min_size},
                                   std::size_t{(8 << 20) + 123}, std::size_t{(9 << 20) - 1}}) {
        const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
        const ChunkIndex index = index_of(bytes);
        EXPECT_EQ(index.size, size);
        std::uint64_t offset = 0;
        Sha256 state;
        for (const ChunkRef& chunk : index.chunks) {
            ASSERT_EQ(chunk.offset, offset);
            // One hash state serves all chunks, so chunk_hash has to leave it ready for the next
            // use.
            EXPECT_EQ(chunk.hash, chunk_hash(state, as_span(bytes).subspan(offset, chunk.length)));
            offset += chunk.length;
        }
        EXPECT_EQ(offset, size);
        // The walk over a file across its 8 MiB reads cuts where cut_point cuts on the whole.
        ASSERT_EQ(index.chunks.size(), cuts_of(bytes).size());

        const std::string written = write_chunk_index(index);
        EXPECT_LE(written.size(), chunk_index_limit(size));
        // The reader is told the size and digest from outside and compares them with those in the
        // index, so an index of some other object is refused.
        auto read = read_chunk_index(written, size, encode_hex(index.digest));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, index);
    }
}

TEST_F(IndexedFile, GroupsEndWhereTheRuleEndsThemAndSurviveAnInsertion) {
    const std::string old_bytes = random_bytes(6 << 20, 11);
    const ChunkIndex index = index_of(old_bytes);
    const auto groups = group_chunks(index.chunks);
    // The average and the insertion check below say little with only a few groups.
    ASSERT_GT(groups.size(), 3u);
    std::size_t at = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        at += groups[g].count;
        // `at` is now the end of group g, so at - 1 is its last chunk. A group ends because that
        // chunk's hash says so or because the group is full; the final one may also end because
        // the chunks run out.
        const bool by_rule = ends_group(index.chunks[at - 1].hash) || groups[g].count == chunk_group_max;
        EXPECT_TRUE(by_rule || g + 1 == groups.size()) << "group " << g;
    }
    EXPECT_EQ(at, index.chunks.size());
    const double average = static_cast<double>(at) / static_cast<double>(groups.size());
    EXPECT_GT(average, chunk_group_avg * 0.5);
    EXPECT_LT(average, chunk_group_avg * 2.0);

    // 100 KB inserted near the start: only the groups around it are new.
    const std::string new_bytes = old_bytes.substr(0, 50'000) + random_bytes(100'000, 12) + old_bytes.substr(50'000);
    const auto new_groups = group_chunks(index_of(new_bytes).chunks);
    std::set<ChunkHash> old_hashes;
    for (const ChunkGroup& group : groups) old_hashes.insert(group.hash);
    std::size_t unmatched = 0;
    for (const ChunkGroup& group : new_groups) unmatched += old_hashes.contains(group.hash) ? 0 : 1;
    // Groups are compared by hash, so a group that merely moved still matches.
    EXPECT_LE(unmatched, 3u);
}

// The launcher reads the head, then the records of some groups, then joins: the same index.
TEST_F(IndexedFile, HeadAndGroupsReadApartJoinToTheWholeIndex) {
    const std::string bytes = random_bytes(3 << 20, 13);
    const ChunkIndex index = index_of(bytes);
    const std::string written = write_chunk_index(index);
    const std::string h = encode_hex(index.digest);
    // The guess is made from the object's size alone, before any of the index is read. It must
    // cover the real head, or one read would not be enough.
    ASSERT_GE(chunk_index_head_guess(bytes.size()), chunk_index_head_length(written));
    auto head = read_chunk_index_head(written.substr(0, chunk_index_head_guess(bytes.size())), bytes.size(), h);
    ASSERT_TRUE(head) << head.error();
    // The head's length is that of the whole index, not of the head alone.
    EXPECT_EQ(head->length, written.size());
    std::vector<std::vector<ChunkRef>> groups;
    for (std::size_t g = 0; g < head->groups.size(); ++g) {
        // A record takes 12 bytes, and records_at counts from the start of the index, so a group
        // of 5 chunks is the 60 bytes from its offset.
        auto group = read_chunk_group(
            *head, g, std::string_view(written).substr(head->records_at[g], 12 * head->groups[g].count));
        ASSERT_TRUE(group) << group.error();
        groups.push_back(*group);
    }
    auto joined = join_chunk_groups(*head, groups);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(*joined, index);

    // A group taken from elsewhere with the right count but other lengths does not tile the object.
    groups[0][0].length -= 1;
    // One byte less in group 0 and one more in group 1 leave the sum equal to the object's size.
    groups[1][0].length += 1;
    EXPECT_TRUE(join_chunk_groups(*head, groups));  // still tiles: the whole file's check catches it
    // Now the lengths add up to one byte more than the object.
    groups[1][0].length += 1;
    auto untiled = join_chunk_groups(*head, groups);
    ASSERT_FALSE(untiled);
    EXPECT_EQ(untiled.error(), "chunk index: chunks run past the object's end");
    groups.pop_back();
    EXPECT_FALSE(join_chunk_groups(*head, groups));
}

TEST_F(IndexedFile, ReaderRefusesEveryMalformedIndex) {
    const std::string bytes = random_bytes(2'000'000, 9);
    const ChunkIndex index = index_of(bytes);
    const auto groups = group_chunks(index.chunks);
    // The cases below alter groups 0 and 1 and need a further one after them, so that neither is
    // the last group.
    ASSERT_GE(groups.size(), 3u);
    const std::string good = write_chunk_index(index);
    const std::string h = encode_hex(index.digest);
    const std::uint64_t size = bytes.size();
    // Copies the good index and overwrites four bytes at `at`, lowest byte first: the value 1
    // becomes 01 00 00 00.
    const auto with_u32 = [&](std::size_t at, std::uint32_t value) {
        std::string changed = good;
        for (int i = 0; i < 4; ++i) changed[at + i] = static_cast<char>(value >> (8 * i));
        return changed;
    };
    // The group table starts at byte 80 with rows of 12 bytes, a 4-byte count and an 8-byte hash.
    // With 3 groups the records begin at 80 + 36 = 116.
    const std::size_t table = 80, first_record = 80 + 12 * groups.size();
    ChunkIndex split = index;  // a chunk of the minimum split in two: both halves too short
    split.chunks[0].length = chunk_min_size / 2;
    split.chunks.insert(split.chunks.begin() + 1,
                        ChunkRef{chunk_min_size / 2, index.chunks[0].length - chunk_min_size / 2, 0});
    // This index and the split one go through write_chunk_index, which gives their groups matching
    // hashes. Patching a length in the bytes would fail on the group hash first, as the "zero
    // length" case does.
    ChunkIndex huge = index;  // lengths that add up past 2^64 must not wrap round to the size
    huge.chunks[1].length = chunk_max_size + 1;
    // The first two groups joined into one, with the right count and hash: its first chunk that
    // ends a group is inside it.
    std::string regrouped = with_u32(72, static_cast<std::uint32_t>(groups.size() - 1));
    {
        const std::uint32_t count = groups[0].count + groups[1].count;
        Sha256 state;
        const ChunkHash joined = group_hash(state, std::span(index.chunks).first(count));
        std::string row;
        for (int i = 0; i < 4; ++i) row.push_back(static_cast<char>(count >> (8 * i)));
        for (int i = 0; i < 8; ++i) row.push_back(static_cast<char>(joined >> (8 * i)));
        // Two rows, 24 bytes, become one of 12. The group count was already lowered by one, so the
        // total length still matches the counts and the reader gets as far as the grouping rule.
        regrouped.replace(table, 24, row);
    }
    std::string lying_hash = good;  // the table's hash of group 1 is not that of its records
    // Skips the row of group 0 and the count of group 1, then flips one bit in the hash that
    // follows.
    lying_hash[table + 12 + 4] ^= 1;

    // The exact message is part of each case: it shows that the index was refused for the intended
    // reason and not by some other check.
    const struct {
        const char* name;
        std::string bytes;
        std::uint64_t size;
        std::string h;
        const char* error;
    } cases[] = {
        {"empty", "", size, h, "chunk index: too short"},
        {"header cut short", good.substr(0, 40), size, h, "chunk index: too short"},
        {"table cut short", good.substr(0, first_record - 1), size, h, "chunk index: group table cut short"},
        {"last record cut short", good.substr(0, good.size() - 3), size, h,
         "chunk index: length does not match its counts"},
        {"record appended", good + std::string(12, '\x01'), size, h, "chunk index: length does not match its counts"},
        {"other magic", "X" + good.substr(1), size, h, "chunk index: not an index"},
        {"version 1", with_u32(8, 1), size, h, "chunk index: unknown version"},
        {"other average", with_u32(16, chunk_avg_size * 2), size, h, "chunk index: other chunk sizes"},
        {"other group size", with_u32(24, chunk_group_avg * 2), size, h, "chunk index: other chunk sizes"},
        {"other size", good, size + 1, h, "chunk index: for another size"},
        {"other digest", good, size, std::string(64, '0'), "chunk index: for another object"},
        {"no groups", with_u32(72, 0), size, h, "chunk index: counts out of bounds"},
        {"chunk count past the bound", with_u32(76, 0xffffffff), size, h, "chunk index: counts out of bounds"},
        {"group count zero", with_u32(table, 0), size, h, "chunk index: group 0 has a bad count"},
        {"group count over the maximum", with_u32(table, chunk_group_max + 1), size, h,
         "chunk index: group 0 has a bad count"},
        {"group counts off the chunk count", with_u32(table, groups[0].count + 1), size, h,
         "chunk index: groups do not cover the chunks"},
        {"group hash lies", lying_hash, size, h, "chunk index: group 1 has another hash"},
        {"groups cut off the rule", regrouped, size, h, "chunk index: group 0 is not cut by the rule"},
        {"zero length", with_u32(first_record, 0), size, h, "chunk index: group 0 has another hash"},
        {"over the maximum", write_chunk_index(huge), size, h, "chunk index: chunk 1 has a bad length"},
        {"short chunk inside", write_chunk_index(split), size, h, "chunk index: chunk 0 has a bad length"},
        {"far too large", good + std::string(32 << 20, '\0'), size, h, "chunk index: too large"},
    };
    for (const auto& c : cases) {
        auto read = read_chunk_index(c.bytes, c.size, c.h);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.error) << c.name;
    }
}

}  // namespace
