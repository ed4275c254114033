// What one save of launcher.json costs while an update installs 5,000 files: the text of 5,000
// records (encode_saved), reading it back (decode_saved), writing it and renaming it over the
// previous copy (write_saved), and the whole read-modify-write of one save (save_saved). An
// update of 5,000 files saves after every 100 installed files: 50 saves, so 50 times the figure
// of one iteration is what the saves of such an update cost at their largest.
//
//   bench/saved_bench [--benchmark_filter=...]
// The files go to a new folder under the system's temporary folder (TMPDIR), removed at the end.

#include "saved.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

using namespace brelix::app;

constexpr std::size_t records = 5'000;

// A state as the small-file profile leaves it: lower-cased paths over 50 folders, a SHA-256 in
// hex, a size and a modification time in nanoseconds for every file.
Saved five_thousand_records() {
    Saved saved;
    saved.serial = 1;
    saved.lang = "en";
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < records; ++i) {
        std::string hex;
        for (int part = 0; part < 4; ++part) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            char text[17];
            std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(state));
            hex += text;
        }
        Rec rec{hex, 1024 + state % 60'000, 1'765'000'000'000'000'000ull + i * 1'000'003};
        saved.files.emplace("data/p" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".dat", std::move(rec));
    }
    return saved;
}

// A fresh folder for one benchmark, removed when it ends.
struct Folder {
    std::filesystem::path path;
    Folder() {
        path = std::filesystem::temp_directory_path() /
               ("brelix-saved-bench." + std::to_string(static_cast<unsigned long long>(::getpid())));
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

void BM_encode_saved(benchmark::State& state) {
    const Saved saved = five_thousand_records();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = encode_saved(saved);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_decode_saved(benchmark::State& state) {
    const std::string text = encode_saved(five_thousand_records());
    for (auto _ : state) {
        auto decoded = decode_saved(text);
        if (!decoded) {
            state.SkipWithError("decode_saved failed");
            break;
        }
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each write renames over the copy the previous one left, as every save but the first does.
void BM_write_saved(benchmark::State& state) {
    const Saved saved = five_thousand_records();
    Folder folder;
    write_saved(folder.path, saved);
    for (auto _ : state) {
        if (!write_saved(folder.path, saved)) {
            state.SkipWithError("write_saved failed");
            break;
        }
    }
}

// One save as the update makes it: one new record laid over the 5,000 on disk.
void BM_save_saved(benchmark::State& state) {
    Saved saved = five_thousand_records();
    Folder folder;
    write_saved(folder.path, saved);
    std::mutex saved_lock;
    SaveGate gate;
    SavedChanges changes;
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard held(saved_lock);
            SavedChanges change;
            change.files["data/new/f" + std::to_string(round++ % 100) + ".dat"] = Rec{std::string(64, 'a'), round, 0};
            change_saved(saved, changes, std::move(change));
        }
        state.ResumeTiming();
        save_saved(folder.path, saved_lock, saved, changes, gate);
    }
}

BENCHMARK(BM_encode_saved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_saved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_saved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_save_saved)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
