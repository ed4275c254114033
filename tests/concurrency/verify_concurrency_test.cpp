// The verification walk with its workers: many small files and a few large ones, some damaged,
// give the same answer and the same events on any number of threads as on one.

#include "check.hpp"
#include "platform/file.hpp"
#include "sha256_hex.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace brelix::app;
using brelix::common::FileEntry;
using brelix::common::Lang;
using brelix::common::Manifest;
using brelix::test::pseudo_random_bytes;
using brelix::test::TempDir;
using brelix::test::write_file;
namespace fs = std::filesystem;

struct Walk {
    std::vector<std::string> fetch;
    std::vector<std::string> remove;
    std::vector<std::string> confirmed;
    std::vector<std::string> damaged;
    std::vector<Progress> events;
    bool operator==(const Walk&) const = default;
};

Walk walk(const Manifest& manifest, const Saved& saved, const fs::path& game, bool repair, unsigned workers) {
    Walk answer;
    auto result = verify_files(
        manifest, saved, game, repair, [&](const Progress& progress) { answer.events.push_back(progress); }, workers);
    for (const auto& file : result.fetch) answer.fetch.push_back(file.p);
    answer.remove = result.remove;
    for (const auto& [key, record] : result.confirmed) answer.confirmed.push_back(key + " " + record.h);
    answer.damaged = result.damaged;
    return answer;
}

class VerifyWorkers : public ::testing::Test {
protected:
    void SetUp() override {
        manifest.format = 1;
        manifest.langs = {Lang{"en", "English", {}}};
        // Files 3 MiB and up are a large file's size here; the ones damaged differ in one byte in the
        // middle, the small ones are damaged, cut short, missing or in the wrong case.
        for (int i = 0; i < 700; ++i) {
            const bool large = i % 100 == 7;
            std::string bytes = pseudo_random_bytes(large ? (3u << 20) + i : 100 + i % 37, i);
            const std::string name = "data/" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".pak";
            manifest.files.push_back(FileEntry{name, brelix::test::sha256_hex(bytes), bytes.size()});
            if (i % 23 == 0 || (large && i % 200 == 7)) {
                bytes[bytes.size() / 2] ^= 1;
                damaged.push_back(name);
            }
            if (i % 41 == 0) bytes.pop_back();
            if (i % 97 != 0) write_file(game.path() / name, bytes);
            // Records that vouch for a third of the files spare them the hashing of a plain check.
            auto info = platform::file_info(game.path() / name);
            if (i % 3 == 0 && info) saved.files[name] = Rec{manifest.files.back().h, bytes.size(), info->modified};
        }
        manifest.files.back().s = 60u << 20;  // sends an event of its own
        manifest.files.push_back(FileEntry{"Config.ini", brelix::test::sha256_hex("defaults"), 8, true});
        write_file(game.path() / "Config.ini", "player's");
        manifest.files.push_back(FileEntry{"Data/Twice.pak", brelix::test::sha256_hex("twice"), 5});
        write_file(game.path() / "Data/Twice.pak", "twice");
        write_file(game.path() / "data/twice.pak", "twice");
        Lang old{"de", "Deutsch", {FileEntry{"de.pak", brelix::test::sha256_hex("de"), 2}}};
        manifest.langs.push_back(old);
        saved.files["de.pak"] = Rec{"x", 2, 0};
    }

    TempDir game;
    Manifest manifest;
    Saved saved;
    std::vector<std::string> damaged;
};

TEST_F(VerifyWorkers, AnyNumberOfWorkersGivesTheSingleThreadedAnswer) {
    for (bool repair : {true, false}) {
        SCOPED_TRACE(repair ? "repair" : "check");
        const Walk one = walk(manifest, saved, game.path(), repair, 1);
        EXPECT_EQ(one.events.size(), 5u);  // at 0, 200, 400, 600 and before the large last file
        EXPECT_EQ(one.remove, std::vector<std::string>{"de.pak"});
        if (repair) {
            std::vector<std::string> found;  // a file cut short is fetched unhashed
            for (const auto& name : damaged) {
                const int i = std::stoi(name.substr(name.rfind('f') + 1));
                if (i % 41 != 0 && i % 97 != 0) found.push_back(name);
            }
            EXPECT_EQ(one.damaged, found);
        }
        for (unsigned workers : {2u, 3u, 4u, 0u}) {
            SCOPED_TRACE(workers);
            EXPECT_EQ(walk(manifest, saved, game.path(), repair, workers), one);
        }
    }
}

TEST_F(VerifyWorkers, AnEventSinkThatThrowsLeavesNoWorkerBehind) {
    int sent = 0;
    auto sink = [&](const Progress&) {
        if (++sent == 2) throw std::runtime_error("window closed");
    };
    EXPECT_THROW(verify_files(manifest, saved, game.path(), true, sink, 2), std::runtime_error);
    EXPECT_EQ(sent, 2);
}

}  // namespace
