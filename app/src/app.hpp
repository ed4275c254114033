#pragma once
// The one application record every command shares, and the start-up that builds it.

#include "log.hpp"
#include "patch_server.hpp"
#include "platform/platform.hpp"
#include "saved.hpp"

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brelix::app {

// The payload of the one event, "progress".
struct Progress {
    std::string phase;  // "verify", "download", "done", "setup" or "preload"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::string file;
    // An update's: the bytes received from the network so far ("download", "done"), and the bytes
    // reused from files on disk ("done"); absent from other events.
    std::optional<std::uint64_t> fetched{};
    std::optional<std::uint64_t> reused{};
    std::optional<std::uint64_t> preloaded{};  // an update's "done": the bytes taken from the pre-load store
    bool operator==(const Progress&) const = default;
};

// Sends one event to the page; never waits for it, and a failure to deliver is ignored.
using EventSink = std::function<void(const Progress&)>;

// Bytes of the last update run: copied from files already on disk into the files it installed,
// and received from the server (every response body, the failed ones included).
struct TransferTally {
    std::atomic<std::uint64_t> reused{0};
    std::atomic<std::uint64_t> shared{0};     // of the reused bytes, those whose blocks the file system shared
    std::atomic<std::uint64_t> fetched{0};    // of the transfers that ended
    std::atomic<std::uint64_t> received{0};   // so far, the transfers still running included
    std::atomic<std::uint64_t> preloaded{0};  // taken from the pre-load store
};

// What this process knows of the saved state and what it changed since its last save, behind
// one lock that is held only to copy, to read or to make one small change, never across file
// work. A save lays the changes over the file.
class SavedState {
public:
    // Calls `reader` with the state under the lock and answers what it answers. `reader` must not
    // reach this state again (the lock is not recursive) nor keep the reference.
    template <class Read>
    auto read(Read&& reader) const {
        const std::lock_guard held(lock_);
        settle();
        return std::forward<Read>(reader)(saved_);
    }

    // A copy of the whole state, for work that runs without the lock.
    [[nodiscard]] Saved copy() const;

    // Makes `change` in memory and keeps it for the next save.
    void change(SavedChanges change);

    // Calls `decide` with the state under the lock and makes the change it answers in the same
    // step, so nothing changes between the look and the change. `decide` must not reach this state.
    void change_by(const std::function<SavedChanges(const Saved&)>& decide);

    // Makes `saved` the state in memory without recording a change: what launcher.json held.
    void replace(Saved saved);

    // Makes what launcher_dir/launcher.json holds the state in memory (the defaults when it is
    // missing or damaged), and remembers its bytes, so the next refresh finds nothing new to decode.
    void load(const std::filesystem::path& launcher_dir);

    // Like load, on a thread of its own: every other operation waits for it to finish first. A
    // large file is decoded while the caller goes on (a check meanwhile fetches the manifest).
    void load_in_background(const std::filesystem::path& launcher_dir);

    // Saves the changes over what launcher_dir/launcher.json holds and takes in what other
    // processes saved there; silent on failure. The caller must not be inside `read`.
    void save(const std::filesystem::path& launcher_dir);

    // Takes in what other processes saved since this one last looked, and saves pending changes.
    void refresh(const std::filesystem::path& launcher_dir);

private:
    // Waits for a load in the background and takes its state in; the caller holds lock_.
    void settle() const;
    // Like settle, taking lock_ itself: before a save or a refresh, which take the gate first.
    void settle_before_gate() const;

    mutable std::mutex lock_;
    mutable Saved saved_;                 // under lock_
    SavedChanges changes_;                // under lock_
    SaveGate gate_;                       // one save of this process at a time
    mutable std::future<Saved> loading_;  // a load still running; under lock_
};

// A kept manifest and the SHA-256 (hexadecimal) of the signature text it was verified with, which
// names the pair it came from.
struct KeptPair {
    std::shared_ptr<const common::Manifest> manifest;  // null when there is none
    std::string signature_digest;
};

// The kept manifest: only ever one that passed the signature check; replaced, never changed.
class KeptManifest {
public:
    // Shared; null when there is none. The first call restores the pair named by restore_later,
    // unless a manifest was put in place before.
    [[nodiscard]] std::shared_ptr<const common::Manifest> get() const { return pair().manifest; }
    [[nodiscard]] KeptPair pair() const;
    void replace(std::shared_ptr<const common::Manifest> manifest, std::string signature_digest = {});

    // Restores the pair kept in `launcher_dir` (see restore_pair; another pair's file names may
    // be given) when it is first asked for, not now: reading and verifying a large manifest is as
    // slow as the check that would replace it, and a check never looks at the kept one. The key
    // is asked of `trusted_key_hex` then, once the saved state that may name it is loaded.
    void restore_later(std::filesystem::path launcher_dir, std::function<std::string()> trusted_key_hex,
                       std::string manifest_name = "manifest.json", std::string signature_name = "manifest.sig");

private:
    struct Pending {
        std::filesystem::path launcher_dir;
        std::function<std::string()> trusted_key_hex;
        std::string manifest_name;
        std::string signature_name;
        std::uint64_t generation = 0;
    };
    mutable std::mutex lock_;
    mutable KeptPair kept_;                   // under lock_
    mutable std::optional<Pending> pending_;  // the pair still to restore; under lock_
    std::uint64_t generation_ = 0;            // of the last restore_later; under lock_
    // Held across a restore, which the manifest lock is not: finding the key reads the saved state,
    // and the two locks are never held together. A second caller waits here for the first.
    mutable std::mutex restoring_;
};

struct App {
    std::filesystem::path launcher_dir;
    // launcher.log in the launcher folder, shared with every other process on it.
    Log log;
    std::filesystem::path game_dir;
    // The launcher's own executable: the one compared with the published build and replaced by
    // a self-update. None when the system cannot tell.
    std::optional<std::filesystem::path> launcher_exe;
    std::string manifest_key_hex;
    HttpClient http;

    SavedState saved;
    KeptManifest manifest;

    std::atomic<bool> busy{false};
    // Asked of the update that runs (each update starts with both clear): pause its transfers until
    // cleared, or end it cleanly, keeping what it fetched.
    std::atomic<bool> pause_update{false};
    std::atomic<bool> stop_update{false};
    // The running update's (or pre-load's) speed limit in bytes per second (0: none); either sets
    // it as it starts, and a change holds within a second.
    std::atomic<std::uint64_t> update_speed_limit{0};
    TransferTally last_update;  // reset when an update starts its transfers
    // The build announced ahead of its release, kept in the pre-load store (preload.hpp), and the
    // one pre-load run at a time, which holds `preload_lock` while it works on that store;
    // `stop_preload` asks it to end, keeping what it fetched. The pause above holds it too.
    KeptManifest preload;
    std::mutex preload_lock;
    std::atomic<bool> stop_preload{false};
    // Asks the front end to end the application (the window closes, brelixctl exits).
    std::function<void(int exit_code)> request_exit;
    // Hands an allowed address to the desktop's browser; tests put a recorder here.
    std::function<Status(const std::string& address)> link_opener;
    // The window starts the new launcher build after replacing it; brelixctl only replaces it.
    bool restart_after_self_update = true;
    // The least time between two saves during an update. Tests that show the every-100-files
    // part of the rule on its own, in runs far shorter than this, set it to zero.
    std::chrono::milliseconds update_save_interval{2000};
    // Where Debian's dxvk package puts its DLLs (wine64/ and wine32/ below it); tests give a
    // folder of the same layout.
    std::filesystem::path dxvk_dir = "/usr/lib/dxvk";
    // The longest the runner may take to make the Wine prefix (10-60 s is usual): a runner that
    // hangs is then stopped, so play answers and every other command can run again.
    std::chrono::milliseconds prefix_time_limit{std::chrono::minutes(3)};
};

// What start-up needs that is not found on disk: compiled in for the real programs,
// given by tests.
struct StartConfig {
    std::optional<std::filesystem::path> exe_path;      // the running executable
    std::optional<std::filesystem::path> launcher_exe;  // defaults to exe_path
    HttpConfig http;
    std::string manifest_key_hex;
    std::string program = "window";  // names this process's lines in the log ("brelixctl" for brelixctl)
};

// The configuration compiled into this build, for the running executable.
StartConfig compiled_config();

// Start-up: launcher folder, the self-update leftover removed, the game folder created, the
// saved state loaded, the HTTP client built, the kept manifest restored. Fails only when the
// HTTP client cannot be built, with "http client" and the error.
Result<std::shared_ptr<App>> start_app(const StartConfig& config);

// A "/"-separated relative path joined onto the game folder component by component.
std::filesystem::path game_path(const std::filesystem::path& game_dir, std::string_view relative);
std::filesystem::path game_path(const App& app, std::string_view relative);

// Makes `change` to the saved state in memory and keeps it for the next save (SavedState::change).
void change_saved(App& app, SavedChanges change);

// Saves this process's changes over what launcher.json holds and takes in what other processes
// saved there; silent on failure. Not to be called from inside SavedState::read.
void save(App& app);

// Holds `busy` (and the launcher folder's lock against other processes) for one long command,
// and gives both back on every way out. Taking it also takes in what other processes saved,
// unless the command does that itself, later (`refresh` false).
class BusyGuard {
public:
    BusyGuard(BusyGuard&& other) noexcept;
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    BusyGuard& operator=(BusyGuard&&) = delete;
    ~BusyGuard();

    // None when another long command runs here or in another process on the same folder.
    friend std::optional<BusyGuard> take_busy(App& app, bool refresh);

private:
    BusyGuard(App& app, platform::FolderLock lock) : app_(&app), lock_(std::move(lock)) {}
    App* app_;
    platform::FolderLock lock_;
};

std::optional<BusyGuard> take_busy(App& app, bool refresh = true);

// The game's executable, in the game folder.
inline constexpr std::string_view game_exe_name = "Brelix.exe";

// Where a launcher build replaced by a self-update waits until the next start removes it: `exe`
// with the extension ".old".
std::filesystem::path with_old_extension(std::filesystem::path exe);

// True when `path` is a regular file, links followed. A program of the game counts as present
// only as one: a folder, pipe or device under its name is not the program.
bool is_regular_file_at(const std::filesystem::path& path);

// True when the game folder holds "Brelix.exe" as a regular file: what info reports as
// installed, and what check and play go by.
bool game_installed(const App& app);

// The kept manifest, shared; null when there is none.
std::shared_ptr<const common::Manifest> kept_manifest(App& app);

// Restores the kept manifest from the pair in the launcher folder; none on any problem. A pair
// whose signature does not match the key is taken when a key statement kept beside it
// (keys.json) hands trust from that key to the one that signed it.
std::shared_ptr<const common::Manifest> restore_manifest(const std::filesystem::path& launcher_dir,
                                                         std::string_view manifest_key_hex);
KeptPair restore_pair(const std::filesystem::path& launcher_dir, std::string_view manifest_key_hex,
                      std::string_view manifest_name = "manifest.json",
                      std::string_view signature_name = "manifest.sig");

// The manifest key this launcher trusts: the one a key statement handed it (launcher.json's
// manifest_key) while it started from the compiled-in key, otherwise the compiled-in key.
std::string trusted_key_hex(const App& app);

// The saved change that makes `key_hex`, which a manifest just accepted verified under, the
// trusted key (clearing the saved one when it is the compiled-in key, or was reached from another
// compiled-in key); none when nothing changes.
std::optional<TrustedKey> trusted_key_change(const App& app, std::string_view key_hex);

// The SHA-256 (hexadecimal) of a signature text, which names the pair it belongs to.
std::string signature_digest(std::string_view signature_text);

// Writes the pair and what the server said of it (the validators, in "manifest.validators", after
// the pair, so that they never name a pair that is not on disk) to the launcher folder, failures
// ignored, and replaces the kept manifest.
void keep_manifest(App& app, const FetchedManifest& fetched, std::shared_ptr<const common::Manifest> manifest);

// The validators kept beside the pair; none when the file is missing or not of this form.
std::optional<PairValidators> kept_validators(const std::filesystem::path& launcher_dir);

}  // namespace brelix::app
