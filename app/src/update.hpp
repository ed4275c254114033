#pragma once
// Bringing the game folder in line with the kept manifest, and replacing the launcher itself.

#include "app.hpp"

#include <chrono>
#include <cstdint>

namespace brelix::app {

// Deletes what the saved language no longer needs, downloads every wanted content once (up to
// 16 at a time, three attempts each; a large file with an older version on disk by chunk reuse
// first, chunked.hpp) and installs it. Fails with "busy", "check first",
// "in use: close the game and try again", "disk: ..." or a download text.
Status update(App& app, const EventSink& events);

// Whether an update saves launcher.json now, having installed `unsaved` files since its last save
// `elapsed` ago, when that save wrote `saved_records` records. A save writes every record, so
// saving after a fixed count of files would make the bytes written grow with the square of the
// files installed. A save is due once at least 100 files, `interval` and a quarter of the records
// already saved have gone by: each save then holds at least a quarter more than the one before,
// so all saves of an update together write about six times the final file at most. An
// interruption loses the records of the files installed since the last save, at most the largest
// of those three amounts; a lost record costs only a hash of its file at the next check.
bool update_save_due(std::uint64_t unsaved, std::chrono::nanoseconds elapsed, std::uint64_t saved_records,
                     std::chrono::nanoseconds interval);

// Replaces the launcher's executable with the published build, starts it and asks the front end
// to end. A failed swap or start leaves the running build at its path. Fails with "busy",
// "no launcher update", "disk: ...", a download text or the system's text for the start.
Status self_update(App& app);

}  // namespace brelix::app
