#pragma once
// The check command: what must happen before the player can play.

#include "app.hpp"
#include "preload.hpp"

#include <brelix/manifest.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brelix::app {

struct Plan {
    std::uint64_t serial = 0;
    std::uint64_t get_files = 0;
    std::uint64_t get_bytes = 0;
    std::uint64_t delete_files = 0;
    bool launcher_update = false;
    bool offline = false;
    // Of get_bytes, the bytes of large files with a version on disk: chunk reuse may take part of
    // them from there. Sent only when not 0.
    std::uint64_t reusable_bytes = 0;
    // With the installed build current: a build the server announces ahead of its release, kept
    // for the pre-load; and why a pair the server offers was not taken (never an error).
    std::optional<PreloadStatus> preload{};
    std::string preload_ignored{};
    // The offline plan's: why the server could not be used (a fetch, signature, key statement,
    // older-serial or expiry text). Sent only when not empty; the page does not show it.
    std::string offline_reason{};
    bool operator==(const Plan&) const = default;
};

// What the game folder lacks for the saved language, what it holds that no longer belongs,
// and the records of files whose digest was just computed and matched.
struct Verification {
    std::vector<common::FileEntry> fetch;
    std::vector<std::string> remove;  // keys of the saved records, lower-cased paths
    std::vector<std::pair<std::string, Rec>> confirmed;
    std::vector<std::string> damaged;  // keys of files whose digest was computed and did not match
};

// The spellings under which the game folder holds paths, other than the manifest's. `paths` maps
// lower-cased paths to the manifest's spelling, or to an empty text when every spelling counts.
// Answers lower-cased path -> spellings found, relative and "/"-separated. Only folders on the
// way to one of the paths are read; folders themselves and anything below a link are not listed.
// The game runs on a system that tells no letter case apart: every other spelling is one too many.
using DiskSpellings = std::unordered_map<std::string, std::vector<std::string>>;
using PathSpellings = std::unordered_map<std::string_view, std::string_view>;
DiskSpellings other_spellings(const std::filesystem::path& game_dir, const PathSpellings& paths);

// The files the game folder should hold for a language (brelix/manifest.hpp: the publisher's update
// report picks them the same way).
using common::chosen_language;
using common::wanted_files;
using common::WantedFiles;

// Walks the wanted files in order, hashing only what the saved records cannot vouch for
// (everything when `repair`). Never fails: a file that cannot be examined is to be fetched, and so
// is a file that the game folder also holds under another spelling. `workers` threads examine the
// files (0: one per core, at most 4); the answer and the events, all sent from the calling thread,
// are the same for any number.
Verification verify_files(const common::Manifest& manifest, const Saved& saved, const std::filesystem::path& game_dir,
                          bool repair, const EventSink& events, unsigned workers = 0);

// The check command. Fails with "busy", the fetch, manifest and key statement texts, the
// older-serial text or the expiry text (common::check_expiry); any of them while the game is
// installed answers the offline plan instead, with the text as its reason. A manifest accepted
// along a key statement makes the key it verified under the trusted one (trusted_key_change). When the
// installed build is current it looks for a pre-load (look_for_preload).
Result<Plan> check(App& app, bool repair, const EventSink& events);

}  // namespace brelix::app
