#pragma once
// Removing what no recent manifest needs: objects named by none of the last N history manifests
// (nor by the current manifest.json), and the history files beyond those N.

#include <brelix/result.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brelix::publish {

// A file of the store, by its path inside the store ("o/ab/ab12...", "history/3.json").
struct StoreFile {
    std::string path;
    std::uint64_t bytes = 0;
};

struct GcPlan {
    std::vector<std::uint64_t> kept_serials;  // the builds whose objects stay, newest first
    std::vector<StoreFile> objects;           // to remove, in path order
    std::vector<StoreFile> history;           // to remove, newest first
};

// Decides what gc removes, touching nothing. `keep` counts the newest history files (by serial)
// whose objects stay; the current manifest.json's and a pre-load's (preload.json) objects and
// history files always stay. Only
// names of the forms o/xx/<digest>, o/xx/<digest>.chunks (which goes with its object) and
// history/<serial>.json are considered. Fails, so that
// nothing is removed, when manifest.json, preload.json or a kept history file cannot be read as a manifest:
// "<path>: " and the system's or the manifest's text.
Result<GcPlan> plan_gc(const std::filesystem::path& store, std::size_t keep);

// Removes one planned file (and its object folder once empty). Fails with "<path>: " and the
// system's text.
Status remove_store_file(const std::filesystem::path& store, const StoreFile& file);

}  // namespace brelix::publish
