#pragma once
// Pre-loading: fetching a build the patch server announces ahead of its release (preload.json and
// preload.sig beside the manifest pair) into a store of the launcher's own, while the installed
// build stays playable, so that at release the update takes it from there instead of the network.

#include "app.hpp"

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brelix::app {

// The pre-load store, "preload" in the launcher folder: the announced pair as it was fetched
// (preload.json, preload.sig), every content fetched for it, whole and checked, at o/<digest>,
// and the part and assembly files of a pre-load under way in tmp/. Nothing in the game folder is
// written for it; an update, a repair or a language switch does not clear it.
std::filesystem::path preload_store(const std::filesystem::path& launcher_dir);

// What the launcher holds of an announced build, for the chosen language.
struct PreloadStatus {
    std::uint64_t serial = 0;
    std::string release_at;         // as the manifest carries it; empty when it carries none
    std::uint64_t total_bytes = 0;  // what an update to it needs, each content once
    std::uint64_t here_bytes = 0;   // of those, what the store holds
    std::uint64_t total_files = 0;  // contents
    std::uint64_t here_files = 0;
    bool operator==(const PreloadStatus&) const = default;
};

// What a check found out about a pre-load.
struct PreloadLookup {
    std::optional<PreloadStatus> status;  // an announced build, kept
    std::string ignored;                  // why the server's pair was not taken; empty when it was
};

// After a check found the installed build current (`current`, from `server`): asks `server` for
// preload.sig (one small request; its absence is the normal case) and, only when it names
// another pair than the kept one, for preload.json, which must hold under the trusted key (or
// along the server's key statement) exactly as a manifest must, not have expired, and announce a
// serial above the installed and current ones. A new
// pair is kept and the store keeps only what it names; a pair the server withdrew (gone while
// the manifest stayed as it was) or replaced by one that announces no later build is discarded
// with everything fetched for it. Never fails: a pair that cannot be fetched or does not hold is
// ignored, the kept one stays, and `ignored` says why.
PreloadLookup look_for_preload(App& app, const common::Manifest& current, const std::string& server);

// The pre-load command: fetches, in the background of play, what an update from the installed
// build to the kept announced one needs for the chosen language (whole contents, and by chunk
// reuse only the changed ranges of a large file that has a version installed) into the store,
// under the disk-space rule, the speed limit and the pause of update. Sends "progress" events with
// phase "preload" (done and total in bytes, files_done and files_total in contents). Ends with
// null once the store holds all of it. Fails with "busy" (another pre-load, here or in another
// process), "no pre-load", "stopped" (asked to by an update or a check: what arrived is kept),
// "disk: ..." or a download text.
Status preload(App& app, const EventSink& events);

// The kept announced build and how much of it the store holds; none when there is none.
std::optional<PreloadStatus> preload_status(App& app);

// The store held for an update or a check: this process's pre-load has stopped and no other
// starts until the hold ends. `held()` is false when another process pre-loads into it: the store
// is then left alone.
class PreloadStoreHold {
public:
    [[nodiscard]] bool held() const { return folder_.has_value(); }

private:
    friend PreloadStoreHold hold_preload_store(App& app);
    std::unique_lock<std::mutex> lock_;
    std::optional<platform::FolderLock> folder_;
};

PreloadStoreHold hold_preload_store(App& app);

// The content `entry` names, taken from the store into `staging` (moved, or copied where the
// store lies on another file system) and checked there against the entry's size and digest
// before it is used. Fails (the store's copy is gone either way) when there is none or it does
// not hold the signed content.
Result<std::filesystem::path> take_preloaded(const App& app, const PreloadStoreHold& hold,
                                             const std::filesystem::path& staging, const common::FileEntry& entry);

// Whether the store holds a content of digest `h` and size `s`.
bool holds_preloaded(const App& app, const PreloadStoreHold& hold, std::string_view h, std::uint64_t s);

// After an update that installed `serial`: a pre-load of that serial or below has served, and the
// store goes with everything in it.
void settle_preload_store(App& app, const PreloadStoreHold& hold, std::uint64_t serial);

}  // namespace brelix::app
