// The update report of brelix-publish build: what it says an update from the previous build costs,
// and that its bytes to fetch are the bytes a real launcher then fetches from nginx.

#include "app.hpp"
#include "publish/report.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_game.hpp"
#include "test_manifest.hpp"
#include "test_process.hpp"

#include <brelix/chunks.hpp>
#include <brelix/digest.hpp>
#include <brelix/manifest.hpp>
#include <brelix/text.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brelix::common::Rounding;
using brelix::test::pseudo_random_bytes;
using brelix::test::write_file;

const fs::path tool = BRELIX_BINARY_DIR "/tools/publish/brelix-publish";
const fs::path test_key = BRELIX_SOURCE_DIR "/tests/support/test-manifest-key.pem";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The body bytes nginx sent for objects and indexes (o/...), from the access log's last field.
std::uint64_t store_bytes_sent(const std::vector<std::string>& log) {
    std::uint64_t sent = 0;
    for (const std::string& line : log) {
        if (line.find("\"GET /o/") == std::string::npos) continue;
        sent += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    return sent;
}

constexpr std::size_t big_size = 8 << 20, replaced_size = 2 << 20, grown_from = 700'000, grown_to = 1'100'000;
constexpr std::size_t front_size = 6 << 20, front_new = 4'500'000;

// One chunk repeated past the index threshold, a chunk that ends its group: every chunk is a group
// of its own, so the group table runs past the launcher's first request for the index's head.
std::string repeated_chunk() {
    brelix::common::Sha256 state;
    for (unsigned seed = 100;; ++seed) {
        const std::string bytes = pseudo_random_bytes(brelix::common::chunk_max_size, seed);
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t length = brelix::common::cut_point(std::span(data, bytes.size()));
        if (length == bytes.size() || !brelix::common::ends_group(brelix::common::chunk_hash(state, {data, length})))
            continue;
        std::string repeated;
        while (repeated.size() < 1'200'000) repeated.append(bytes, 0, length);
        return repeated;
    }
}

// Two builds of a game in two languages, published with the real tool into one store. From the
// first to the second: a large file with a small change in its middle, one rewritten but for its
// first quarter, one replaced whole, one rewritten in its first 4.5 MB (past where the launcher
// stops looking for shared parts), one grown past the index threshold (its old version has no
// index), one repeating a chunk with a change in its middle, a small file changed, two paths sharing a changed content,
// a file removed, a file unchanged, and a change in the other language only.
class PatchReport : public ::testing::Test {
protected:
    brelix::test::TempDir dir;
    fs::path game() const { return dir.path() / "game"; }
    fs::path english() const { return dir.path() / "en"; }
    fs::path store() const { return dir.path() / "store"; }

    brelix::test::Ran build(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{tool.string(), "build",
                                      "--game",      game().string(),
                                      "--lang",      "en=English=" + english().string(),
                                      "--lang",      "de=Deutsch=" + (dir.path() / "de").string(),
                                      "--store",     store().string(),
                                      "--key",       test_key.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto ran = brelix::test::run_captured(args, dir.path());
        EXPECT_EQ(ran.status, 0) << ran.err;
        return ran;
    }
    void write_first() {
        write_file(game() / "Brelix.exe", "game");
        write_file(game() / "Data/big.pak", big);
        write_file(game() / "Data/rewritten.pak", pseudo_random_bytes(replaced_size, 2));
        write_file(game() / "Data/replaced.pak", pseudo_random_bytes(replaced_size, 3));
        write_file(game() / "Data/front.pak", front);
        write_file(game() / "Data/grown.pak", pseudo_random_bytes(grown_from, 4));
        write_file(game() / "Data/repeat.pak", repeat);
        write_file(game() / "Data/one.dat", "shared 1");
        write_file(game() / "Data/two.dat", "shared 1");
        write_file(game() / "readme.txt", "small 1");
        write_file(game() / "old.txt", "removed");
        write_file(english() / "Data/lang.pak", "english");
        write_file(dir.path() / "de/Data/lang.pak", "deutsch 1");
    }
    void write_second() {
        std::string changed = big;
        changed.replace(big_size / 2, 100, pseudo_random_bytes(100, 10));
        write_file(game() / "Data/big.pak", changed);
        const std::string rewritten = pseudo_random_bytes(replaced_size, 2);
        write_file(game() / "Data/rewritten.pak",
                   rewritten.substr(0, replaced_size / 4) + pseudo_random_bytes(replaced_size * 3 / 4, 11));
        write_file(game() / "Data/replaced.pak", pseudo_random_bytes(replaced_size, 12));
        write_file(game() / "Data/front.pak", pseudo_random_bytes(front_new, 14) + front.substr(front_new));
        write_file(game() / "Data/grown.pak",
                   pseudo_random_bytes(grown_from, 4) + pseudo_random_bytes(grown_to - grown_from, 13));
        write_file(game() / "Data/repeat.pak",
                   std::string(repeat).replace(repeat.size() / 2, 20'000, pseudo_random_bytes(20'000, 15)));
        write_file(game() / "Data/one.dat", "shared 2");
        write_file(game() / "Data/two.dat", "shared 2");
        write_file(game() / "readme.txt", "small 2");
        fs::remove(game() / "old.txt");
        write_file(dir.path() / "de/Data/lang.pak", "deutsch 2");
    }
    brelix::common::Manifest current() const {
        auto manifest = brelix::common::read_manifest(brelix::test::file_text(store() / "manifest.json"));
        if (!manifest) throw std::runtime_error(manifest.error());
        return *manifest;
    }
    brelix::publish::UpdateCost cost() const {
        auto cost = brelix::publish::update_cost(store(), current());
        if (!cost || !*cost) throw std::runtime_error(cost ? "no previous build" : cost.error());
        return **cost;
    }

    const std::string big = pseudo_random_bytes(big_size, 1);
    const std::string front = pseudo_random_bytes(front_size, 5);
    const std::string repeat = repeated_chunk();
};

TEST_F(PatchReport, CountsTheChangedFilesAndWarnsOfThoseMostlyFetched) {
    write_first();
    const auto first = build();
    EXPECT_THAT(first.out, ::testing::Not(::testing::HasSubstr("update from")));  // nothing to update from
    write_second();
    const auto second = build();

    const auto cost = this->cost();
    EXPECT_EQ(cost.from_serial, 1u);
    EXPECT_EQ(cost.lang, "en");
    EXPECT_EQ(cost.changed, 9u);  // not the German file
    EXPECT_EQ(cost.removed, 1u);
    const std::uint64_t whole = big_size + 2 * replaced_size + front_size + grown_to + repeat.size() + 8 + 7;
    EXPECT_EQ(cost.whole, whole);        // the shared content once
    EXPECT_EQ(cost.written, whole + 8);  // at both of its paths
    ASSERT_EQ(cost.reused.size(), 6u);
    const auto fetched = [&](const std::string& p) {
        for (const auto& file : cost.reused) {
            if (file.p == p) return file.fetched;
        }
        return std::uint64_t{0};
    };
    // The change and the chunks and records around it; the new part and what the index costs.
    EXPECT_GE(fetched("Data/big.pak"), 100u);
    EXPECT_LT(fetched("Data/big.pak"), 40'000u);
    EXPECT_GT(fetched("Data/grown.pak"), grown_to - grown_from);
    EXPECT_LT(fetched("Data/grown.pak"), (grown_to - grown_from) + 40'000);
    EXPECT_GT(fetched("Data/repeat.pak"), 20'000u);
    EXPECT_LT(fetched("Data/repeat.pak"), 60'000u);
    const std::string repeat_index = brelix::test::file_text(
        store() /
        (brelix::common::object_path(brelix::test::sha256_hex(brelix::test::file_text(game() / "Data/repeat.pak"))) +
         ".chunks"));
    EXPECT_GT(brelix::common::chunk_index_head_length(repeat_index),
              brelix::common::chunk_index_head_guess(repeat.size()));
    // Nothing of the old contents, or nothing found before the launcher stops looking: the index's
    // head, then the object whole.
    EXPECT_GT(fetched("Data/replaced.pak"), replaced_size);
    EXPECT_LT(fetched("Data/replaced.pak"), replaced_size + 1'000);
    EXPECT_GT(fetched("Data/front.pak"), front_size);
    EXPECT_LT(fetched("Data/front.pak"), front_size + 2'000);
    EXPECT_EQ(cost.fetched, fetched("Data/big.pak") + fetched("Data/grown.pak") + fetched("Data/replaced.pak") +
                                fetched("Data/rewritten.pak") + fetched("Data/front.pak") + fetched("Data/repeat.pak") +
                                8 + 7);

    const auto lines = lines_of(second.out);
    ASSERT_GE(lines.size(), 5u) << second.out;
    EXPECT_EQ(lines[1], "update from serial 1 (language en): 9 files changed, 1 removed; to fetch " +
                            brelix::common::byte_text(cost.fetched, Rounding::nearest) +
                            " with chunk reuse (21.2 MB without); 21.2 MB written to disk");
    EXPECT_EQ(lines[2],
              "warning: Data/front.pak (6.29 MB) changed so much that 100 % of it must be fetched; chunk reuse "
              "saves little for it");
    EXPECT_EQ(lines[3],
              "warning: Data/replaced.pak (2.10 MB) changed so much that 100 % of it must be fetched; chunk reuse "
              "saves little for it");
    EXPECT_THAT(lines[4], ::testing::MatchesRegex("warning: Data/rewritten.pak \\(2.10 MB\\) changed so much that "
                                                  "7[5-7] % of it must be fetched; chunk reuse saves little for it"));
    EXPECT_THAT(second.out, ::testing::Not(::testing::HasSubstr("big.pak")));

    // Nothing changed since: nothing to fetch; and the report can be left out.
    EXPECT_THAT(build().out, ::testing::HasSubstr("update from serial 2 (language en): 0 files changed, 0 removed; "
                                                  "to fetch 0 bytes with chunk reuse (0 bytes without)"));
    EXPECT_THAT(build({"--no-report"}).out, ::testing::Not(::testing::HasSubstr("update from")));
}

// The build is published whatever becomes of its report.
TEST_F(PatchReport, AReportThatCannotBeMadeLeavesTheBuildStanding) {
    write_file(game() / "Brelix.exe", "game 1");
    write_file(english() / "Data/lang.pak", "english");
    write_file(dir.path() / "de/Data/lang.pak", "deutsch");
    build();
    write_file(store() / "history/1.json", "{");
    write_file(game() / "Brelix.exe", "game 2");
    const auto ran = build();
    EXPECT_THAT(ran.err, ::testing::StartsWith("brelix-publish: no update report: "));
    EXPECT_THAT(ran.err, ::testing::HasSubstr("1.json: manifest: "));
    EXPECT_THAT(ran.out, ::testing::Not(::testing::HasSubstr("update from")));
    EXPECT_EQ(current().serial, 2u);
}

// The report's bytes to fetch against a launcher with the first build installed updating to the
// second from nginx: the bytes of objects and indexes it was sent (the manifest pair aside, which
// the report leaves out) are the report's, to the byte.
TEST_F(PatchReport, BytesToFetchAreWhatTheLauncherFetches) {
    write_first();
    build();
    brelix::test::NginxServer nginx(store());
    brelix::test::TempDir launcher;
    const auto config = brelix::test::start_config(launcher.path() / "brelix-launcher", nginx.base_url(),
                                                   nginx.ca_pem(), brelix::test::test_manifest_key_hex());
    auto app = brelix::test::start_or_fail(config);
    const auto update = [&] {
        const auto checked = brelix::test::run_command(app, "check", R"({"repair":false})");
        ASSERT_NE(checked.kind, brelix::app::Outcome::Kind::error) << checked.body;
        EXPECT_EQ(brelix::test::run_command(app, "update", "{}").body, "null");
        // A file no build has any more is the player's to keep: only the other language's go.
        if (!fs::exists(game() / "old.txt")) fs::remove(launcher.path() / "Game/old.txt");
        EXPECT_EQ(brelix::test::first_difference({game(), english()}, launcher.path() / "Game"), "");
    };
    update();
    write_second();
    build();
    const auto cost = this->cost();
    const std::size_t before = nginx.access_log().size();
    update();

    const auto log = nginx.access_log();
    EXPECT_EQ(store_bytes_sent({log.begin() + static_cast<std::ptrdiff_t>(before), log.end()}), cost.fetched);
    EXPECT_EQ(app->last_update.fetched, cost.fetched);
}

}  // namespace
