#pragma once
// Running the attempts of download.hpp and chunked.hpp: one on its own, or an update's on one
// libcurl multi handle in the calling thread. libcurl stays inside transfers.cpp.

#include "app.hpp"
#include "patch_server.hpp"

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace brelix::app {

// One attempt at one object, run to its end in the calling thread: begin_download, the transfer,
// finish_download, with their failure texts; answers the part file in `folder`. A server's failure
// moves it on to the next mirror; when all fail, the first failure is the answer.
// `speed_limit` in bytes per second, 0 for none.
Result<std::filesystem::path> download_object(const HttpClient& client, const std::filesystem::path& folder,
                                              const common::FileEntry& entry, std::atomic<std::uint64_t>& done,
                                              std::uint64_t speed_limit = 0);

// What an update hands its transfers. `started` runs on the calling thread, inside the loop;
// `install` on the thread that finishes groups (one group at a time, never two at once), or on the
// calling thread when no second thread can be had.
struct TransferRun {
    const HttpClient& client;
    std::filesystem::path game_dir;  // where chunk reuse looks for installed files
    std::filesystem::path staging;   // the part and assembly files
    // The names in `staging` when the update began (names_in_folder): a part file is looked for
    // only where one is named, or once an attempt of this run may have left one.
    const std::optional<std::unordered_set<std::string>>& staged;
    std::atomic<std::uint64_t>& done;  // the run's bytes, read concurrently by the progress ticker
    TransferTally& tally;
    // A group takes a slot; `p` is its first entry's path.
    std::function<void(const std::string& p)> started;
    // A group's object is in `file`, exactly `s` bytes with digest `h`: puts every entry of the
    // group in its place. A failure ends the group with its text.
    std::function<Status(const std::vector<common::FileEntry>& entries, const std::filesystem::path& file)> install;
    // The most all transfers together may receive, in bytes per second; 0 for no limit. Read
    // again as the run goes, so that a new limit holds within a second. May be null: no limit.
    const std::atomic<std::uint64_t>* speed_limit = nullptr;
    // While `paused` holds, no transfer runs: large objects' transfers stop (their part files keep
    // every byte), small ones and a chunk range in flight run to their end, nothing new starts, and
    // no time limit runs out. Once `stopping` holds as well the run ends that way, with "stopped".
    // Either may be null.
    const std::atomic<bool>* paused = nullptr;
    const std::atomic<bool>* stopping = nullptr;
    // Each retry and give-up, a server set aside and an unreachable server get a line here.
    Log* log = nullptr;
};

// Fetches and installs every entry of `fetch`. Entries sharing a digest form one group, downloaded
// once, largest first; at most 16 groups hold a slot at a time. A group tries chunk reuse once,
// then up to three whole downloads, the retries after 2 s and 4 s. Once the patch server is out of
// reach (a group used up its attempts on network failures and nothing was received for the read
// timeout) no more groups start and the transfers in flight are dropped; their part files stay for
// the next run. A server that refuses connections is out of reach sooner: as soon as a group has
// used its attempts on refused connections with nothing heard from the server since the first. A failing call of the
// multi handle ends the run the same way, with "network: cannot start transfers" or "network: " and libcurl's text.
// With mirrors (HttpConfig::mirrors) the base URL serves first; a server that fails an attempt
// (no answer, an error status, a stall past the read timeout, bytes that fail their check) while a
// mirror is left after it is set aside for the rest of the run, and its transfers start again on
// the next, uncounted; the last one left gets the attempts above.
// Answers the failure texts in the order they happened; when every server failed, the one that set
// the first aside comes first.
std::vector<std::string> run_transfers(const TransferRun& run, std::vector<common::FileEntry> fetch);

}  // namespace brelix::app
