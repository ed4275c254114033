// Ten players behind one caching edge (Apache Traffic Server set up as docs/operating.md says, in
// front of nginx as its origin), each with the real brelixctl in a folder of its own: all install
// a game of the real game's shape at the same moment, then all patch 1 % of one of its archives
// at the same moment. Every run succeeds the first time with the whole build, and the origin
// sends each object, and each distinct byte range of the patch, once for all ten.

#include "servers.hpp"
#include "test_files.hpp"
#include "test_game.hpp"
#include "test_process.hpp"

#include <brelix/config.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brelix::test::Served;
using brelix::test::TempDir;

constexpr int players = 10;

// Every player's check and update; the failures, by player.
std::vector<std::string> check_and_update_all(const std::vector<fs::path>& folders) {
    std::vector<std::string> failures;
    const auto ended = brelix::test::check_and_update_each(folders);
    for (std::size_t i = 0; i < ended.size(); ++i) {
        if (ended[i].status != 0) failures.push_back("player " + std::to_string(i) + ": " + ended[i].err);
    }
    return failures;
}

// How often the origin answered each (object, Range) pair; Range empty for a whole object.
std::map<std::pair<std::string, std::string>, int> object_requests(const std::vector<Served>& answers) {
    std::map<std::pair<std::string, std::string>, int> count;
    for (const Served& answer : answers) {
        if (answer.target.starts_with("/o/")) ++count[{answer.target.substr(1), answer.range}];
    }
    return count;
}

// Overwrites `length` bytes at each of `offsets` with other bytes.
void change_in_place(const fs::path& file, const std::vector<std::uint64_t>& offsets, std::size_t length) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        out.seekp(static_cast<std::streamoff>(offsets[i]));
        const std::string bytes = brelix::test::pseudo_random_bytes(length, 100 + static_cast<unsigned>(i));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_TRUE(out.flush()) << file;
}

TEST(Herd, InstallsAndPatchesThroughOneEdgeWhileTheOriginSendsEachPieceOnce) {
    if (!brelix::config::patch_url.starts_with("https://127.0.0.1:")) {
        GTEST_SKIP() << "this build's brelixctl does not dial a loopback test server";
    }
    if (!brelix::test::traffic_server_installed()) GTEST_SKIP() << "traffic_server is not installed";
    TempDir work;
    const fs::path game = work.path() / "game", english = work.path() / "en", store = work.path() / "store";
    // 3 archives of 6 MiB beside 300 files of 1-60 KB.
    const brelix::test::GameShape shape{
        .large_files = 3, .large_bytes = std::size_t{6} << 20, .small_files = 300, .small_max = 60'000, .seed = 4};
    brelix::test::write_game(game, shape);
    brelix::test::write_file(english / "Data/en.pak", "english");
    const std::uint64_t build_bytes = brelix::test::publish_game(game, english, store);

    brelix::test::NginxServer origin(store, brelix::test::NginxOptions{.cdn_origin = true});
    brelix::test::TrafficServer edge({.origin_url = origin.base_url(),
                                      .origin_ca_pem = origin.ca_pem(),
                                      .port = brelix::test::compiled_port(),
                                      .pki = brelix::test::committed_test_pki()});
    std::vector<fs::path> folders;
    for (int i = 0; i < players; ++i) {
        folders.push_back(work.path() / ("player" + std::to_string(i)));
        fs::create_directories(folders.back());
        fs::copy_file(BRELIX_BINARY_DIR "/app/brelixctl", folders.back() / "brelixctl");
    }

    // The install: each object whole, once.
    EXPECT_EQ(check_and_update_all(folders), std::vector<std::string>{});
    for (int i = 0; i < players; ++i) {
        EXPECT_EQ(brelix::test::first_difference({game, english}, folders[i] / "Game"), "") << "player " << i;
    }
    const auto installed = origin.served();
    std::size_t objects = 0;
    const auto sent = object_requests(installed);
    for (const auto& item : fs::recursive_directory_iterator(store / "o")) {
        if (!item.is_regular_file() || item.path().extension() == ".chunks") continue;
        ++objects;
        const std::string object = item.path().lexically_relative(store).generic_string();
        EXPECT_EQ(sent.contains({object, ""}) ? sent.at({object, ""}) : 0, 1) << object;
    }
    EXPECT_EQ(sent.size(), objects) << "the origin answered requests for other objects or ranges";
    std::uint64_t object_bytes = 0;
    for (const Served& answer : installed) object_bytes += answer.target.starts_with("/o/") ? answer.body_bytes : 0;
    EXPECT_EQ(object_bytes, build_bytes);

    // The patch: 1 % of one archive in 6 stretches of 10 KiB; the rest of it, and every other
    // file, are already installed.
    change_in_place(game / "Data/Archive1.pak", {100'000, 1'200'000, 2'300'000, 3'400'000, 4'500'000, 5'600'000},
                    10 * 1024);
    brelix::test::publish_game(game, english, store);
    EXPECT_EQ(check_and_update_all(folders), std::vector<std::string>{});
    for (int i = 0; i < players; ++i) {
        EXPECT_EQ(brelix::test::first_difference({game, english}, folders[i] / "Game"), "") << "player " << i;
    }
    const auto everything = origin.served();
    const std::vector<Served> patched(everything.begin() + static_cast<std::ptrdiff_t>(installed.size()),
                                      everything.end());
    std::uint64_t patch_bytes = 0, ranges = 0;
    for (const auto& [request, count] : object_requests(patched)) {
        EXPECT_EQ(count, 1) << request.first << " " << request.second;
        EXPECT_FALSE(request.second.empty()) << "the new archive's " << request.first << " went out whole";
        ranges += !request.first.ends_with(".chunks");
    }
    for (const Served& answer : patched) patch_bytes += answer.target.starts_with("/o/") ? answer.body_bytes : 0;
    EXPECT_GT(ranges, 0u);
    EXPECT_LT(patch_bytes, shape.large_bytes / 10);
    std::printf("origin: install %.1f MiB for a build of %.1f MiB; patch %.2f MiB in %llu ranges of the archive\n",
                static_cast<double>(object_bytes) / 1048576, static_cast<double>(build_bytes) / 1048576,
                static_cast<double>(patch_bytes) / 1048576, static_cast<unsigned long long>(ranges));
}

}  // namespace
