// Saves of launcher.json that overlap: threads of one process, a second process, and the gate
// that orders them.

#include "saved.hpp"
#include "test_files.hpp"
#include "test_saved.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using brelix::app::decode_saved;
using brelix::app::load_saved;
using brelix::app::SavedChanges;
using brelix::test::record;
using brelix::test::TempDir;
using Process = brelix::test::SavedProcess;

TEST(SavedFile, OverlappingSavesAlwaysLeaveOneCompleteNewestCopy) {
    TempDir dir;
    Process launcher(dir.path());
    constexpr int rounds = 50;
    constexpr int installed = 1000;  // a large file keeps each write long enough to overlap
    for (int i = 0; i < installed; ++i) launcher.change(record("base/" + std::to_string(i) + ".pak", i));
    launcher.save();
    Process other(dir.path());  // another process on the folder, with its own gate
    std::atomic<bool> writing{true};
    std::atomic<int> bad_reads{0};
    std::atomic<int> reads{0};

    // A reader keeps looking at the file as a restarting launcher would.
    std::thread reader([&] {
        while (writing) {
            std::ifstream in(dir.path() / "launcher.json", std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            ++reads;
            if (!decode_saved(bytes.str())) ++bad_reads;
        }
    });
    // In one process a thread plays set_music and another an update recording files; the other
    // process switches the language. Each saves after every change.
    std::thread music([&] {
        for (int i = 0; i < rounds; ++i) {
            launcher.change({.music = i % 2 == 0, .volume = i / double(rounds)});
            launcher.save();
        }
    });
    std::thread update([&] {
        for (int i = 0; i < rounds; ++i) {
            SavedChanges change = record("data/file" + std::to_string(i) + ".pak", i);
            change.serial = static_cast<std::uint64_t>(i);
            launcher.change(std::move(change));
            launcher.save();
        }
    });
    std::thread lang([&] {
        for (int i = 0; i < rounds; ++i) {
            other.change({.lang = "lang" + std::to_string(i)});
            other.save();
        }
    });
    music.join();
    update.join();
    lang.join();
    writing = false;
    reader.join();

    EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
    auto final_state = decode_saved(brelix::test::file_text(dir.path() / "launcher.json"));
    ASSERT_TRUE(final_state) << final_state.error();
    EXPECT_EQ(final_state->files.size(), std::size_t{installed + rounds});
    EXPECT_EQ(final_state->serial, std::uint64_t{rounds - 1});
    EXPECT_EQ(final_state->music, (rounds - 1) % 2 == 0);
    EXPECT_EQ(final_state->volume, (rounds - 1) / double(rounds));
    EXPECT_EQ(final_state->lang, "lang" + std::to_string(rounds - 1));
    EXPECT_FALSE(fs::exists(dir.path() / "launcher.json.tmp"));
}

TEST(SavedFile, SaveWaitsForTheGateAndCopiesOnlyOnceItHasIt) {
    TempDir dir;
    Process process(dir.path());
    process.change({.lang = "en"});
    std::unique_lock gate_held(process.gate.lock);  // another save is writing
    std::thread waiting([&] { process.save(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(dir.path() / "launcher.json"));
    process.change({.lang = "de"});  // changed while the save waited: the save must write this, not "en"
    gate_held.unlock();
    waiting.join();
    EXPECT_EQ(load_saved(dir.path()).lang, "de");
}

}  // namespace
