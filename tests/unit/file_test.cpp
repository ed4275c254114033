/*
 * Exercises the file layer on a real folder: ownership of descriptors, error kinds and texts,
 * atomic replacement, positioned access, comparison of contents, and look-ups below an open
 * folder. The fixture creates a folder named after the process id for each test and removes it
 * afterwards, so tests can count its entries and leave files behind. Most expectations are checked
 * through std::filesystem or a second call of the layer, such as text_of after a write.
 */
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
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

}  // namespace
