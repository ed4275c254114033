#pragma once
// What the update from the store's previous build to the one just built costs a player who has the
// previous build installed: what the launcher fetches with chunk reuse and without it, and what it
// writes. Worked out from the two manifests and the chunk indexes in the store with the launcher's
// own chunk planning (brelix/chunk_plan.hpp), so no game file is read again when the previous
// versions have their indexes.

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brelix::publish {

// A changed file with a chunk index whose previous version the player holds.
struct ReusedFile {
    std::string p;
    std::uint64_t size = 0;
    std::uint64_t fetched = 0;  // index and object bytes, with chunk reuse
};

struct UpdateCost {
    std::uint64_t from_serial = 0;
    std::string lang;                // the previous build's default language, which the player keeps
    std::size_t changed = 0;         // files the update fetches, a new launcher build included
    std::size_t removed = 0;         // files of the previous build the new one does not have
    std::uint64_t fetched = 0;       // with chunk reuse
    std::uint64_t whole = 0;         // without: each changed content once, whole
    std::uint64_t written = 0;       // every changed file, whole
    std::vector<ReusedFile> reused;  // in manifest order
    std::size_t gone = 0;            // previous versions no longer in the store, counted as fetched whole
};

// The cost of the update to `built` from the newest history/<serial>.json below its serial in
// `store`, whose objects and indexes are written; none when there is no such build. Fails with a
// text naming the store file at fault.
Result<std::optional<UpdateCost>> update_cost(const std::filesystem::path& store, const common::Manifest& built);

// More than this share of a reused file fetched is worth a warning: chunk reuse saves little there.
inline constexpr double reuse_warning_share = 0.5;

// The report's lines: the summary, then a warning for each reused file that is mostly fetched, then
// a note when previous versions were missing.
std::vector<std::string> report_lines(const UpdateCost& cost, bool several_languages);

}  // namespace brelix::publish
