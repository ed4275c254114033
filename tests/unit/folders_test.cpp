// Making, listing and removing folders through the file layer, on both systems: the game's folders
// go deeper than Windows' plain path calls reach, and hold names in any script.
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace brelix::app::platform;

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = fs::temp_directory_path() / ("brelix-folders-" + std::to_string(stamp));
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // folder.
        ASSERT_TRUE(make_folder(dir_));
    }
    void TearDown() override { (void)remove_tree(dir_); }
    // The ASSERT leaves only this helper, not the test that called it. The test is marked failed
    // but runs on, so later checks may fail as well.
    static void put(const fs::path& path, const std::string& bytes) {
        ASSERT_TRUE(write_file_atomically(path, bytes, TemporaryName::fixed, Durability::own_checked)) << path;
    }
    // Sorted, so that tests do not depend on the order in which the system lists a folder. A
    // listing that fails comes back as one name in angle brackets, which makes the comparison fail
    // and print the error.
    static std::vector<std::string> names_in(const fs::path& folder) {
        auto entries = list_folder(folder);
        std::vector<std::string> names;
        if (!entries) return {"<" + entries.error() + ">"};
        for (const FolderEntry& entry : *entries) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
};

TEST_F(Folders, MadeAndRemovedPastTheShortPathLimit) {
    // Five levels of 60 characters: past 260 in all, as a game folder in a deep profile can be.
    fs::path deep = dir_;
    // Each level adds 61 characters with its separator, so the five of them ('a' to 'e') add 305
    // to whatever dir_ already has.
    for (char level = 'a'; level < 'f'; ++level) deep /= std::string(60, level);
    ASSERT_GT(deep.native().size(), 300u);
    ASSERT_TRUE(make_folders(deep));
    EXPECT_TRUE(make_folders(deep)) << "a folder already there is no failure";
    put(deep / "file.pak", "deep inside");
    EXPECT_EQ(names_in(deep), std::vector<std::string>{"file.pak"});
    auto read = read_file(deep / "file.pak");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "deep inside");

    // Removal starts at the topmost long name, so it has to go down through every level to reach
    // the file before the folders can go.
    ASSERT_TRUE(remove_tree(dir_ / std::string(60, 'a')));
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{});
    // Removing what is not there counts as success, so a caller need not look first.
    EXPECT_TRUE(remove_tree(dir_ / "never there"));
}

TEST_F(Folders, NamesInAnyScriptCrossTheSystemLineUnchanged) {
    const std::string names[] = {"Ünïcödé", "日本語", "Ελληνικά"};
    for (const std::string& name : names) ASSERT_TRUE(make_folders(dir_ / utf8_path(name) / "inner")) << name;
    put(dir_ / utf8_path(names[0]) / "inner" / utf8_path("ß.txt"), "x");
    std::vector<std::string> expected(std::begin(names), std::end(names));
    // names_in sorts the same way, by bytes, so both sides agree whatever order a reader of these
    // scripts would expect.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir_), expected);
    EXPECT_EQ(names_in(dir_ / utf8_path(names[0]) / "inner"), std::vector<std::string>{"ß.txt"});
    auto info = link_info(dir_ / utf8_path(names[1]));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, FileType::folder);
    ASSERT_TRUE(remove_tree(dir_ / utf8_path(names[0])));
    EXPECT_EQ(names_in(dir_).size(), 2u);
}

TEST_F(Folders, AFileInTheWayIsAFailureAndStaysAsItWas) {
    put(dir_ / "Data", "a file");
    auto made = make_folders(dir_ / "Data" / "inner");
    EXPECT_FALSE(made);
    // The same call succeeds when a folder stands at the name, so make_folders has to tell a
    // folder from a file there and not take every existing name as done.
    auto over = make_folders(dir_ / "Data");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.kind(), ErrorKind::exists);
    auto read = read_file(dir_ / "Data");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "a file");

    // make_folder makes one level only: with its parent absent it fails, where make_folders would
    // make both.
    auto one = make_folder(dir_ / "missing" / "inner");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.kind(), ErrorKind::not_found);

    ASSERT_TRUE(remove_tree(dir_ / "Data")) << "a plain file is removed as a tree of one";
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{});
}

TEST_F(Folders, ALinkInATreeIsRemovedAndWhatItNamesIsLeft) {
    const fs::path kept = dir_ / "kept";
    ASSERT_TRUE(make_folders(kept));
    put(kept / "precious", "the player's");
    ASSERT_TRUE(make_folders(dir_ / "tree"));
    std::error_code error;
    // The error_code form does not throw, so a system that refuses to make links skips the test
    // and does not fail it.
    fs::create_directory_symlink(kept, dir_ / "tree" / "link", error);
    if (error) GTEST_SKIP() << "links cannot be made here: " << error.message();
    ASSERT_TRUE(remove_tree(dir_ / "tree"));
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"kept"});
    // If remove_tree went through the link, "precious" would be gone, though the tree itself would
    // look rightly removed.
    EXPECT_EQ(names_in(kept), std::vector<std::string>{"precious"});
}

}  // namespace
