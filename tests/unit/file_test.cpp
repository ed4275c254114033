#include "platform/file.hpp"

#include "test_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

namespace {

namespace fs = std::filesystem;
using namespace brelix::app::platform;

static_assert(!std::is_copy_constructible_v<File> && !std::is_copy_assignable_v<File>,
              "a copied owner would close its file twice");

class FileLayer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("brelix-file-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // A failed read comes back as its message in angle brackets, so a comparison with the expected
    // text fails and shows the reason.
    std::string text_of(const fs::path& path) {
        auto bytes = read_file(path);
        return bytes ? *bytes : "<" + bytes.error() + ">";
    }
    // Counts the names directly in the folder, not those in its subfolders; a temporary left
    // behind raises the number.
    std::size_t entries() { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    fs::path dir_;
};

TEST_F(FileLayer, AMovedOwnerClosesOnceAndTheLastOwnerCloses) {
    const fs::path path = dir_ / "f";
    std::ofstream(path) << "abc";
    auto opened = open_file(path);
    ASSERT_TRUE(opened) << opened.error();
    File first = std::move(opened).value();
    // The number is noted before the move, because `first` no longer has it afterwards.
    const int descriptor = first.descriptor();
    File second = std::move(first);
    EXPECT_FALSE(first.is_open());
    EXPECT_TRUE(first.close());  // owns nothing: nothing to close, nothing to fail
    {
        File third;
        // Move assignment is tested apart from move construction. `third` is the last owner, so
        // the end of this block closes the file.
        third = std::move(second);
        EXPECT_EQ(third.descriptor(), descriptor);
    }
    // The descriptor is free again: the next open gets it back.
    auto again = open_file(path);
    // POSIX gives out the lowest free descriptor, so getting the same number back shows that it
    // was closed; had it leaked, the new one would differ.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->descriptor(), descriptor);
}

TEST_F(FileLayer, FailuresCarryTheirKindAndTheSystemText) {
    const fs::path missing = dir_ / "missing";
    auto open_missing = open_file(missing);
    ASSERT_FALSE(open_missing);
    EXPECT_EQ(open_missing.kind(), ErrorKind::not_found);
    EXPECT_EQ(open_missing.error(), "No such file or directory");
    EXPECT_EQ(kind_text(ErrorKind::not_found), "No such file or directory");

    auto removed = remove_file(missing);
    EXPECT_EQ(removed.kind(), ErrorKind::not_found);

    std::ofstream(dir_ / "there") << "x";
    // Exclusive creation must fail on an existing name instead of opening the file.
    auto exclusive = open_file(dir_ / "there", {Access::write, Create::exclusive});
    ASSERT_FALSE(exclusive);
    EXPECT_EQ(exclusive.kind(), ErrorKind::exists);

    fs::create_directories(dir_ / "full" / "inner");
    auto not_empty = remove_empty_folder(dir_ / "full");
    ASSERT_FALSE(not_empty);
    EXPECT_EQ(not_empty.kind(), ErrorKind::not_empty);
    // The inner folder is empty and can go, so the refusal above was about the content.
    EXPECT_TRUE(remove_empty_folder(dir_ / "full" / "inner"));

    auto folder = read_file(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Is a directory");
}

TEST_F(FileLayer, AtomicWritesReplaceWholeAndLeaveNoTemporaryBehind) {
    // Both naming schemes must give the same visible result: the new text under the name and no
    // other entry.
    for (TemporaryName name : {TemporaryName::fixed, TemporaryName::unique}) {
        const fs::path path = dir_ / "state.json";
        std::ofstream(path) << "old";
        std::ofstream(dir_ / "state.json.tmp") << "a longer leftover of a crashed write";  // reused, then gone
        ASSERT_TRUE(write_file_atomically(
            path, "new", name, name == TemporaryName::unique ? Durability::for_others : Durability::own_checked));
        EXPECT_EQ(text_of(path), "new");
        if (name == TemporaryName::unique) {
            // Served files must be readable by the web server, whatever mkostemp's 0600.
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
            // A unique temporary has another name and does not touch the leftover, so the test
            // removes it for the count below to hold in both rounds.
            fs::remove(dir_ / "state.json.tmp");
        }
        EXPECT_EQ(entries(), 1u) << static_cast<int>(name);
        // The next round has to start from an empty folder, or its count would be off.
        fs::remove(path);
    }
}

TEST_F(FileLayer, AFailedAtomicWriteKeepsTheOldFile) {
    const fs::path path = dir_ / "launcher.json";
    std::ofstream(path) << "good";
    // A folder at the fixed temporary name blocks the write before the target is touched.
    fs::create_directory(dir_ / "launcher.json.tmp");  // the temporary cannot be made
    EXPECT_FALSE(write_file_atomically(path, "new", TemporaryName::fixed, Durability::own_checked));
    EXPECT_EQ(text_of(path), "good");

    // A rename that cannot happen (a folder holding something stands at the name) removes the
    // temporary it would have moved.
    const fs::path blocked = dir_ / "blocked";
    // A rename can replace an empty folder with nothing but another folder, and a filled one not
    // at all, so the failure comes after the temporary has been written.
    fs::create_directories(blocked / "inside");
    auto written = write_file_atomically(blocked, "new", TemporaryName::unique, Durability::for_others);
    ASSERT_FALSE(written);
    // A temporary left by the failed rename would be a fourth entry.
    EXPECT_EQ(entries(), 3u);  // launcher.json, its .tmp folder, the blocked folder
}

TEST_F(FileLayer, PositionedReadsAndWritesAndTheIndexOfAFile) {
    const fs::path path = dir_ / "assembly";
    auto opened = open_file(path, {Access::read_write, Create::if_missing, false});
    ASSERT_TRUE(opened);
    File& file = *opened;
    ASSERT_TRUE(file.resize(8));
    const std::string bytes = "wxyz";
    // The four bytes land at offsets 2 to 5 of the eight, leaving two bytes before and two after
    // them.
    ASSERT_TRUE(file.write_all_at(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), 4), 2));
    unsigned char got[4] = {};
    auto read = file.read_exactly_at(got, 2);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), bytes);
    // Four bytes from offset 6 would end at 10, past the size of 8. That is an answer of false,
    // not an error, so callers must look at the value as well as at the result.
    auto past_end = file.read_exactly_at(got, 6);
    ASSERT_TRUE(past_end);
    EXPECT_FALSE(*past_end);  // only two bytes are left there
    auto info = file.info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 8u);
    EXPECT_EQ(info->type, FileType::regular);
    ASSERT_TRUE(file.close());

    brelix::common::Sha256 state;
    // The digest covers all eight bytes, including the zeros that resize put around "wxyz".
    state.update(text_of(path));
    const brelix::common::Sha256Digest digest = state.finish();
    auto index = index_file(path, digest);
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->size, 8u);
    // The index carries the digest it was given, which is why the caller computes it first.
    EXPECT_EQ(index->digest, digest);
    EXPECT_FALSE(index_file(dir_ / "missing", digest));
}

// file_holds compares piece by piece: a difference in any piece, or in the length, is found, and
// what is not a readable regular file holds nothing (a FIFO without hanging). read_file reads a
// file larger than its first guess and one that fills exactly its size.
TEST_F(FileLayer, FileHoldsExactlyTheBytesAndReadFileReadsThemWhole) {
    std::string big(200000, 'x');  // more than one piece
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    const fs::path path = dir_ / "big";
    std::ofstream(path, std::ios::binary) << big;
    EXPECT_TRUE(file_holds(path, big));
    EXPECT_EQ(text_of(path), big);
    // The changed byte stands at the very start, at 70,000 and at the very end, so a comparison
    // that stopped after its first piece would miss the later ones.
    for (std::size_t at : {std::size_t{0}, std::size_t{70000}, big.size() - 1}) {
        std::string other = big;
        other[at] = '!';
        EXPECT_FALSE(file_holds(path, other)) << at;
    }
    EXPECT_FALSE(file_holds(path, big.substr(1)));
    // The file is a true prefix of this text, so the length alone decides.
    EXPECT_FALSE(file_holds(path, big + "y"));
    std::ofstream(dir_ / "empty");
    EXPECT_TRUE(file_holds(dir_ / "empty", ""));
    EXPECT_EQ(text_of(dir_ / "empty"), "");
    // Comparing with an empty text is the telling case: something that cannot be read must not
    // pass for an empty file.
    EXPECT_FALSE(file_holds(dir_ / "missing", ""));
    fs::create_directory(dir_ / "folder");
    EXPECT_FALSE(file_holds(dir_ / "folder", ""));
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(file_holds(dir_ / "fifo", ""));
}

// Names are looked up below an open folder as by full path: links followed, failures reported.
TEST_F(FileLayer, LookUpsBelowAnOpenFolder) {
    fs::create_directories(dir_ / "a/b");
    std::ofstream(dir_ / "a/b/file") << "12345";
    fs::create_directory_symlink("a", dir_ / "via");
    auto top = open_folder(dir_);
    ASSERT_TRUE(top) << top.error();
    // The link stands in the middle of the path, so it has to be followed to reach `b`.
    auto inner = open_folder_at(*top, "via/b");
    ASSERT_TRUE(inner) << inner.error();
    auto info = file_info_at(*inner, "file");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->type, FileType::regular);
    EXPECT_EQ(info->size, 5u);
    // Equal inode numbers show that the look-up through the link reached the same file as the full
    // path.
    EXPECT_EQ(info->inode, file_info(dir_ / "a/b/file")->inode);
    EXPECT_EQ(file_info_at(*inner, "none").kind(), ErrorKind::not_found);
    EXPECT_FALSE(open_folder_at(*top, "a/b/file"));  // no folder
    EXPECT_EQ(open_folder_at(*top, "none").kind(), ErrorKind::not_found);

    // A listing tells each name's type as the name itself is: a link to a folder is a link.
    auto listed = list_folder(dir_);
    ASSERT_TRUE(listed) << listed.error();
    std::map<std::string, FileType> types;
    // A folder is listed in no fixed order; the map sorts the names, so the comparison does not
    // depend on it.
    for (const auto& entry : *listed) types[entry.name] = entry.type;
    EXPECT_EQ(types, (std::map<std::string, FileType>{{"a", FileType::folder}, {"via", FileType::link}}));
    listed = list_folder(dir_ / "a/b");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].type, FileType::regular);
    EXPECT_EQ(list_folder(dir_ / "none").kind(), ErrorKind::not_found);
    EXPECT_FALSE(list_folder(dir_ / "a/b/file"));
}

TEST_F(FileLayer, ALinkIsRefusedWhenLinksAreNotFollowed) {
    std::ofstream(dir_ / "target") << "outside";
    fs::create_symlink(dir_ / "target", dir_ / "link");
    // The last member turns off following links. The target exists and could be written, so the
    // refusal comes from the link itself.
    EXPECT_FALSE(open_file(dir_ / "link", {Access::write, Create::never, false}));
    auto info = link_info(dir_ / "link");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, FileType::link);
    // link_info describes the link, while file_info goes on to the file behind it.
    auto followed = file_info(dir_ / "link");
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->type, FileType::regular);
}

// The bytes of `path` from `offset`, `length` of them.
std::string bytes_at(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A source of random bytes and a target of zeros, both open, for copy_range.
struct CopyPair {
    File from;
    File to;
    std::string source;
};

std::optional<CopyPair> copy_pair(const fs::path& from, const fs::path& to, std::size_t size) {
    CopyPair pair{{}, {}, brelix::test::pseudo_random_bytes(size, 7)};
    brelix::test::write_file(from, pair.source);
    brelix::test::write_file(to, std::string(size + 65536, '\0'));
    auto source = open_file(from, {Access::read_write});
    auto target = open_file(to, {Access::read_write});
    if (!source || !target) return std::nullopt;
    pair.from = std::move(*source);
    pair.to = std::move(*target);
    return pair;
}

// Offsets alike within a block (the whole blocks between them may be shared) and offsets that are
// not, through every way copy_range may be left to take: the target holds the source's bytes
// there and nothing else changed, each byte counted by the way that took it. A range that runs
// past the source's end answers false.
TEST_F(FileLayer, CopyRangeCopiesTheSameBytesWhicheverWayItTakes) {
    const struct {
        const char* name;
        bool share_blocks, kernel_copy;
    } ways[] = {{"every way", true, true}, {"no block sharing", false, true}, {"the plain copy only", false, false}};
    const struct {
        std::uint64_t from, to, length;
    } ranges[] = {{5'000, 5'000 + 3 * 4096, 200'000}, {100, 7, 150'000}, {0, 0, 4096}, {4095, 4095, 2}};
    for (const auto& way : ways) {
        for (const auto& range : ranges) {
            SCOPED_TRACE(std::string(way.name) + " from " + std::to_string(range.from) + " to " +
                         std::to_string(range.to));
            auto pair = copy_pair(dir_ / "from", dir_ / "to", 300'000);
            ASSERT_TRUE(pair);
            RangeCopy copy;
            copy.share_blocks = way.share_blocks;
            copy.kernel_copy = way.kernel_copy;
            auto copied = copy_range(pair->from, range.from, pair->to, range.to, range.length, copy);
            ASSERT_TRUE(copied) << copied.error();
            EXPECT_TRUE(*copied);
            EXPECT_EQ(copy.shared + copy.kernel_copied + copy.plain_copied, range.length);
            if (!way.kernel_copy) {
                EXPECT_EQ(copy.plain_copied, range.length);
            }
            const std::string target = text_of(dir_ / "to");
            EXPECT_TRUE(target.substr(range.to, range.length) == pair->source.substr(range.from, range.length));
            EXPECT_EQ(target.find_first_not_of('\0', range.to + range.length), std::string::npos);
            EXPECT_EQ(target.substr(0, range.to), std::string(range.to, '\0'));
            EXPECT_EQ(target.size(), 300'000u + 65536);
        }
        auto pair = copy_pair(dir_ / "from", dir_ / "to", 10'000);
        ASSERT_TRUE(pair);
        RangeCopy copy;
        copy.share_blocks = way.share_blocks;
        copy.kernel_copy = way.kernel_copy;
        auto past_end = copy_range(pair->from, 8'000, pair->to, 8'000, 4'000, copy);
        ASSERT_TRUE(past_end) << past_end.error();
        EXPECT_FALSE(*past_end);
    }
}

// A source on another kind of file system (tmpfs): the kernel refuses both block sharing and its
// copy there, and the plain copy takes every byte; the refused ways stay off for the next copies.
TEST_F(FileLayer, CopyRangeFallsBackToThePlainCopyWhereTheKernelRefuses) {
    const fs::path other = "/dev/shm";
    struct statfs here {
    }, there{};
    if (::statfs(dir_.c_str(), &here) != 0 || ::statfs(other.c_str(), &there) != 0 || here.f_type == there.f_type) {
        GTEST_SKIP() << "no file system of another kind at " << other;
    }
    const fs::path from = other / ("brelix-copy-" + std::to_string(::getpid()));
    auto pair = copy_pair(from, dir_ / "to", 100'000);
    ASSERT_TRUE(pair);
    RangeCopy copy;
    auto copied = copy_range(pair->from, 4096, pair->to, 8192, 90'000, copy);
    fs::remove(from);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_TRUE(*copied);
    EXPECT_EQ(copy.plain_copied, 90'000u);
    EXPECT_FALSE(copy.share_blocks);
    EXPECT_FALSE(copy.kernel_copy);
    EXPECT_TRUE(bytes_at(dir_ / "to", 8192, 90'000) == pair->source.substr(4096, 90'000));
}

// On a file system that shares blocks, the whole blocks of a range are shared and only its ends
// copied; a write to the source afterwards leaves the target's bytes as they were copied.
TEST_F(FileLayer, CopyRangeSharesWholeBlocksWhereTheFileSystemCan) {
    brelix::test::SharingDisk disk(dir_ / "xfs");
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    auto pair = copy_pair(dir_ / "xfs/from", dir_ / "xfs/to", 1 << 20);
    ASSERT_TRUE(pair);
    RangeCopy copy;
    const std::uint64_t from = 1000, to = 1000 + 16 * 4096, length = 600'000;
    auto copied = copy_range(pair->from, from, pair->to, to, length, copy);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_TRUE(*copied);
    EXPECT_EQ(copy.shared, (length - (4096 - from)) / 4096 * 4096);
    EXPECT_EQ(copy.shared + copy.kernel_copied, length);
    const std::string overwrite(length, 'x');
    ASSERT_TRUE(
        pair->from.write_all_at(std::span(reinterpret_cast<const unsigned char*>(overwrite.data()), length), from));
    ASSERT_TRUE(pair->from.close());
    ASSERT_TRUE(pair->to.close());
    EXPECT_TRUE(bytes_at(dir_ / "xfs/to", to, length) == pair->source.substr(from, length));
    EXPECT_EQ(bytes_at(dir_ / "xfs/to", to - 1, 1), std::string(1, '\0'));
}

}  // namespace
