#pragma once
// One launcher process's side of a folder's saved state, for the tests of saving.

#include "saved.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

namespace brelix::test {

// The saved state held as the App holds it. Two of them on one folder behave as two processes do:
// the save lock is taken per open file.
struct SavedProcess {
    explicit SavedProcess(std::filesystem::path folder) : dir(std::move(folder)), saved(app::load_saved(dir)) {}
    void change(app::SavedChanges change) {
        const std::lock_guard held(lock);
        app::change_saved(saved, changes, std::move(change));
    }
    void save() { app::save_saved(dir, lock, saved, changes, gate); }
    void refresh() { app::refresh_saved(dir, lock, saved, changes, gate); }
    app::Saved known() {
        const std::lock_guard held(lock);
        return saved;
    }

    std::filesystem::path dir;
    std::mutex lock;
    app::Saved saved;
    app::SavedChanges changes;
    app::SaveGate gate;
};

// A change that records one installed file `key` of `size` bytes (its time the same number),
// with a made-up digest.
inline app::SavedChanges record(const std::string& key, std::uint64_t size) {
    app::SavedChanges change;
    change.files.emplace(key, app::Rec{std::string(64, 'a'), size, size});
    return change;
}

}  // namespace brelix::test
