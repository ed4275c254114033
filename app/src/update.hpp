#pragma once
// Bringing the game folder in line with the kept manifest, and replacing the launcher itself.

#include "app.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace brelix::app {

// Deletes what the saved language no longer needs, downloads every wanted content once (up to
// 16 at a time, three attempts each; a large file with an older version on disk by chunk reuse
// first, chunked.hpp) and installs it. Fails with "busy", "check first", the expiry text of a
// kept manifest that expired (common::check_expiry),
// "in use: close the game and try again", "disk: ..." or a download text. All transfers together
// keep to `speed_limit` bytes per second (the saved limit when none is given; 0: no limit).
Status update(App& app, const EventSink& events, std::optional<std::uint64_t> speed_limit = std::nullopt);

// Refuses, before anything is written, a run that cannot fit on the file system of `folder`:
// every entry of `fetch` in whole blocks, once as its download and again as each copy, less what
// `staging` already holds of the contents it goes on with; the launcher's other leftovers there
// (`staged` names them) are removed when that makes it fit. Fails with
// "disk: not enough space: 2.10 GB needed, 300 MB free".
Status check_room(const std::filesystem::path& folder, const std::filesystem::path& staging,
                  const std::vector<common::FileEntry>& fetch,
                  const std::optional<std::unordered_set<std::string>>& staged);

// The player's saved speed limit in bytes per second, 0 for none; and setting it (0: none),
// saved at once and held by an update that runs within a second.
std::uint64_t saved_speed_limit(const App& app);
void set_speed_limit(App& app, std::uint64_t bytes_per_second);

// How far an update has gone since it last saved launcher.json, and what that save wrote.
struct SaveProgress {
    std::uint64_t unsaved_files = 0;      // installed since the last save
    std::uint64_t unsaved_bytes = 0;      // the bytes of those files
    std::chrono::nanoseconds elapsed{0};  // since the last save
    std::uint64_t saved_records = 0;      // records the last save wrote (or held at the start)
    std::uint64_t saved_bytes = 0;        // bytes of launcher.json after it (0: none on disk)
};

// Whether an update saves launcher.json now. A save writes every record, so saving after a fixed
// count of files would make the bytes written grow with the square of the files installed. A
// lost record costs only a hash of its file at the next check, so a save is due once at least
// 100 files and `interval` have gone by and the files installed since the last save hold at
// least four times the bytes the save would write. All saves of an update but the last then
// write at most a quarter of the game's bytes; an interruption loses the records of the files
// installed since the last save: at most the largest of 100 files, `interval` of installing and
// files holding four times launcher.json's size.
bool update_save_due(const SaveProgress& progress, std::chrono::nanoseconds interval);

// Replaces the launcher's executable with the published build, starts it and asks the front end
// to end. The download keeps to the saved speed limit. A failed swap or start leaves the running
// build at its path. Fails with "busy", "no launcher update", the expiry text of a kept
// manifest that expired, "disk: ...", a download text or the system's text for the start.
Status self_update(App& app);

}  // namespace brelix::app
