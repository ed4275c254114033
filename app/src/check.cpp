#include "check.hpp"

#include "files.hpp"

#include <brelix/digest.hpp>
#include <brelix/text.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace brelix::app {

namespace {

constexpr std::uint64_t verify_event_every = 200;
constexpr std::uint64_t large_file_bytes = 52'428'800;

using PathSet = std::unordered_set<std::string>;

Plan offline_plan(std::string reason) {
    Plan plan;
    plan.offline = true;
    plan.offline_reason = std::move(reason);
    return plan;
}

bool launcher_update_due(const App& app, const common::Manifest& manifest) {
    if (!manifest.launcher || !app.launcher_exe) return false;
    auto digest = platform::file_digest(*app.launcher_exe);
    return digest && *digest != manifest.launcher->h;
}

}  // namespace

namespace {

// Which files the workers have examined, and a wait for one of them that costs the workers no lock
// unless the waiting thread is asleep. Not std::atomic::wait: GCC 12's libstdc++ can lose its
// wake-ups where it has no futex (mingw-w64), and the check then never ends.
class FinishedFiles {
public:
    explicit FinishedFiles(std::size_t count) : done_(new std::atomic<bool>[count]) {
        for (std::size_t i = 0; i < count; ++i) done_[i].store(false, std::memory_order_relaxed);
    }
    // A worker has examined file `i`.
    void mark(std::size_t i) {
        done_[i].store(true);  // sequentially consistent with the load of `sleeping_` below
        if (sleeping_.load()) {
            const std::lock_guard lock(mutex_);
            woken_.notify_all();
        }
    }
    // Returns once file `i` is examined, its finding visible to this thread.
    void wait_for(std::size_t i) {
        if (done_[i].load()) return;
        std::unique_lock lock(mutex_);
        sleeping_.store(true);
        woken_.wait(lock, [&] { return done_[i].load(); });
        sleeping_.store(false);
    }

private:
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::atomic<bool> sleeping_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
};

}  // namespace

DiskSpellings other_spellings(const std::filesystem::path& game_dir, const PathSpellings& paths) {
    DiskSpellings found;
    if (paths.empty()) return found;
    PathSet folders;
    for (const auto& [key, spelling] : paths) {
        for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
            folders.emplace(key.substr(0, slash));
    }
    std::vector<std::string> pending = {""};  // relative folders still to read
    std::string relative;                     // one entry's relative path, reused from entry to entry
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        // A folder that cannot be read holds no spelling that counts.
        auto entries = platform::list_folder(folder.empty() ? game_dir : game_path(game_dir, folder));
        if (!entries) continue;
        for (const auto& entry : *entries) {
            relative.assign(folder);
            if (!folder.empty()) relative += '/';
            relative += entry.name;
            std::string key = common::to_lower(relative);
            if (entry.type == platform::FileType::folder) {
                if (folders.contains(key)) pending.push_back(relative);
                continue;
            }
            auto wanted = paths.find(key);
            if (wanted == paths.end() || wanted->second == relative) continue;
            // Where the folder tells no letter case apart, the manifest's spelling names this very
            // file: no other spelling, and nothing to fetch or remove for it.
            if (same_file(game_path(game_dir, relative), game_path(game_dir, wanted->second))) continue;
            found[std::move(key)].push_back(relative);
        }
    }
    return found;
}

namespace {

// What one wanted file needs, found by whichever worker examined it.
struct Finding {
    bool fetch = false;
    bool damaged = false;
    bool confirmed = false;
    bool recorded = false;  // launcher.json holds a record under its key (looked up unless repairing)
    FileTime modified = 0;
};

// Looks files up relative to their folder, which stays open while the files that follow are in
// the same folder, as they mostly are in list order: each look-up then resolves one name, not the
// whole path. One per worker.
class FolderCursor {
public:
    explicit FolderCursor(const platform::File& game) : game_(game) {}

    // What the file at `path`, a manifest path below the game folder, is; links are followed.
    std::optional<platform::FileInfo> info(const std::string& path) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) return answer(platform::file_info_at(game_, path.c_str()));
        const std::string_view folder(path.data(), slash);
        if (!tried_ || folder != relative_) {
            tried_ = true;
            relative_.assign(folder);
            auto opened = platform::open_folder_at(game_, relative_);
            held_ = opened ? std::move(opened).value() : platform::File{};
        }
        if (!held_.is_open()) return std::nullopt;
        return answer(platform::file_info_at(held_, path.c_str() + slash + 1));
    }

private:
    static std::optional<platform::FileInfo> answer(platform::OsResult<platform::FileInfo> info) {
        if (!info) return std::nullopt;
        return *info;
    }

    const platform::File& game_;
    bool tried_ = false;
    std::string relative_;  // the folder of the last file looked up
    platform::File held_;   // that folder, or nothing when it could not be opened
};

// What a file needs by its own state; a twin under another spelling adds a fetch later.
Finding examine(const common::FileEntry& entry, const std::string& key, const Saved& saved,
                const std::filesystem::path& game_dir, FolderCursor& folders, bool repair) {
    Finding found;
    const Rec* record = nullptr;
    if (!repair) {
        auto saved_record = saved.files.find(key);
        if (saved_record != saved.files.end()) record = &saved_record->second;
        found.recorded = record != nullptr;
    }
    auto info = folders.info(entry.p);
    if (!info || info->type != platform::FileType::regular) {
        found.fetch = true;
        return found;
    }
    if (entry.once) return found;
    if (info->size != entry.s) {
        found.fetch = true;
        return found;
    }
    found.modified = info->modified;
    if (record != nullptr && record->s == entry.s && record->m == found.modified) {
        // The record vouches for the file's digest either way: an older version is fetched
        // without reading it first, which for a large archive would cost as long as a check.
        found.fetch = record->h != entry.h;
        return found;
    }
    auto digest = platform::file_digest(game_path(game_dir, entry.p));
    if (!digest || *digest != entry.h) {
        found.fetch = true;
        found.damaged = true;
        return found;
    }
    found.confirmed = true;
    return found;
}

unsigned verify_workers(unsigned asked, std::size_t files) {
    // Two cores hash twice as fast; beyond four the disk, not the cores, sets the pace.
    unsigned workers = asked != 0 ? asked : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    return static_cast<unsigned>(std::min<std::size_t>(workers, files));
}

}  // namespace

Verification verify_files(const common::Manifest& manifest, const Saved& saved, const std::filesystem::path& game_dir,
                          bool repair, const EventSink& events, unsigned workers) {
    Verification result;
    const common::Lang& lang = chosen_language(manifest, saved.lang);

    // Named references, not a structured binding: the workers below capture them.
    const WantedFiles wanted_set = wanted_files(manifest, lang);
    const auto& wanted = wanted_set.entries;
    const auto& wanted_keys = wanted_set.keys;

    std::uint64_t total = 0;
    for (const auto* entry : wanted) total += entry->s;

    // Workers take the files in list order, one at a time: small files are shared out, and large
    // ones are hashed side by side, one per worker (a SHA-256 cannot be split). Each finding goes
    // to its file's own slot, so the result keeps the list order whoever examined what.
    const std::size_t count = wanted.size();
    std::vector<Finding> findings(count);
    FinishedFiles finished(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;  // of the first file in list order that threw
    std::size_t failed_file = count;

    // The game folder, open for the look-ups below it; when it cannot be opened, neither could any
    // file in it, and every look-up fails as a look-up by full path would.
    auto opened_game = platform::open_folder(game_dir);
    const platform::File game_folder = opened_game ? std::move(opened_game).value() : platform::File{};

    auto work = [&] {
        FolderCursor folders(game_folder);
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return;
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                findings[i] = examine(*wanted[i], wanted_keys[i], saved, game_dir, folders, repair);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (i < failed_file) {
                    failure = std::current_exception();
                    failed_file = i;
                }
            }
            finished.mark(i);
        }
    };

    std::vector<std::thread> threads;
    const unsigned wanted_workers = verify_workers(workers, count);
    try {
        for (unsigned w = 0; w < wanted_workers; ++w) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // The system refused another thread: those already started do the work, or none at all.
    }
    // Joins the workers however this function is left, an event sink that throws included.
    struct Joiner {
        std::vector<std::thread>& threads;
        std::atomic<bool>& stop;
        ~Joiner() {
            stop.store(true, std::memory_order_relaxed);
            for (auto& thread : threads) thread.join();
        }
    } joiner{threads, stop};
    if (threads.empty()) work();

    // A file the game folder also holds under another spelling is fetched whatever its own state;
    // the folders are read for those while the workers examine the files.
    PathSpellings manifest_spellings;
    manifest_spellings.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) manifest_spellings.emplace(wanted_keys[i], wanted[i]->p);
    const DiskSpellings twins = other_spellings(game_dir, manifest_spellings);

    // Events are sent from this thread, in list order, each once the files before it are examined:
    // the same events, with the same figures, as a walk of one file at a time.
    std::uint64_t done = 0;
    std::size_t examined = 0;  // files 0..examined-1 are known to be finished
    auto wait_for = [&](std::size_t files) {
        for (; examined < files; ++examined) finished.wait_for(examined);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const common::FileEntry& entry = *wanted[i];
        if (events && (i % verify_event_every == 0 || entry.s > large_file_bytes)) {
            wait_for(i);
            events(Progress{"verify", done, total, i, count, entry.p});
        }
        done += entry.s;
    }
    wait_for(count);
    {
        std::lock_guard lock(failure_mutex);
        if (failure) std::rethrow_exception(failure);
    }

    std::size_t recorded = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Finding& found = findings[i];
        if (found.recorded) ++recorded;
        if (found.confirmed)
            result.confirmed.emplace_back(wanted_keys[i], Rec{wanted[i]->h, wanted[i]->s, found.modified});
        if (found.damaged) result.damaged.push_back(wanted_keys[i]);
        if (found.fetch || (!twins.empty() && twins.contains(wanted_keys[i]))) result.fetch.push_back(*wanted[i]);
    }

    // The manifest's other paths (other languages' files) are gathered only when some record is
    // not wanted: in the usual check every record is. The wanted paths are the spellings' keys.
    // The manifest lists no lower-cased path twice, so when as many wanted files have a record as
    // there are records, each record is wanted and none needs looking up again.
    if (!repair && recorded == saved.files.size()) return result;
    PathSet known_paths;
    bool known_gathered = false;
    for (const auto& [key, record] : saved.files) {
        if (manifest_spellings.contains(key)) continue;
        if (!known_gathered) {
            common::for_each_entry(
                manifest, [&](const common::FileEntry& entry) { known_paths.insert(common::to_lower(entry.p)); });
            known_gathered = true;
        }
        if (known_paths.contains(key)) result.remove.push_back(key);
    }
    return result;
}

namespace {

// The manifest the check goes on with: fetched, or the kept one when the server says the kept
// pair is current.
struct CurrentManifest {
    std::shared_ptr<const common::Manifest> manifest;
    std::optional<FetchedManifest> fetched;  // what to keep; none when the kept pair is current
    std::string server;                      // the base URL that answered
};

// Asks only for what changed when the validators beside the kept pair name the kept manifest (the
// pair on disk may be another process's newer one than this process's kept manifest).
Result<CurrentManifest> current_manifest(App& app) {
    const auto validators = kept_validators(app.launcher_dir);
    const std::string key_hex = trusted_key_hex(app);
    auto fetched = fetch_manifest(app.http, key_hex, validators ? &*validators : nullptr);
    if (!fetched) return fail(fetched.error());
    if (fetched->not_modified) {
        KeptPair kept = app.manifest.pair();
        if (kept.manifest && kept.signature_digest == validators->signature_digest)
            return CurrentManifest{std::move(kept.manifest), std::nullopt, validators->base_url};
        fetched = fetch_manifest_from(app.http, validators->base_url, key_hex);
        if (!fetched) return fail(fetched.error());
    }
    auto manifest = std::make_shared<const common::Manifest>(std::move(fetched->manifest));
    std::string server = fetched->validators.base_url;
    return CurrentManifest{std::move(manifest), std::move(fetched).value(), std::move(server)};
}

}  // namespace

Result<Plan> check(App& app, bool repair, const EventSink& events) {
    auto busy = take_busy(app, false);
    if (!busy) return fail("busy");

    // The manifest is fetched on a thread of its own while this one takes in launcher.json (still
    // being decoded, at the first command of a process) and what other processes saved, and copies
    // the saved records. Those stay as they are while this check holds the folder (no other long
    // command runs, in this process or another, and quick commands change only preferences); the
    // language, which a quick command may change meanwhile, is taken again after the fetch.
    std::future<Result<CurrentManifest>> fetching;
    try {
        fetching = std::async(std::launch::async, [&app] { return current_manifest(app); });
    } catch (const std::system_error&) {
        // No thread to spare: fetched below, after the copy.
    }
    app.saved.refresh(app.launcher_dir);
    Saved saved_copy = app.saved.copy();
    auto current = fetching.valid() ? fetching.get() : current_manifest(app);
    std::string failure;
    if (!current) {
        failure = current.error();
    } else {
        const std::uint64_t saved_serial = app.saved.read([](const Saved& saved) { return saved.serial; });
        if (current->manifest->serial < saved_serial) {
            failure = "the patch server offered older files (serial " + std::to_string(current->manifest->serial) +
                      " < " + std::to_string(saved_serial) + "); try again later";
        } else if (auto fresh = common::check_expiry(*current->manifest, common::now_seconds()); !fresh) {
            // A server that keeps offering a manifest past its expiry would freeze players on it.
            failure = fresh.error();
        }
    }
    if (!failure.empty()) {
        if (game_installed(app)) return offline_plan(std::move(failure));
        return fail(failure);
    }

    std::shared_ptr<const common::Manifest> manifest = current->manifest;
    if (current->fetched) {
        // The key goes to launcher.json before the pair it verifies, so that a pair on disk is one
        // the next start can verify, or the one before it.
        if (auto change = trusted_key_change(app, current->fetched->key_hex)) {
            change_saved(app, SavedChanges{.manifest_key = std::move(change)});
            save(app);
        }
        keep_manifest(app, *current->fetched, manifest);
    }

    app.saved.change_by([&](const Saved& saved) {
        bool offered = false;
        for (const auto& lang : manifest->langs) offered = offered || lang.code == saved.lang;
        return offered ? SavedChanges{} : SavedChanges{.lang = manifest->langs.front().code};
    });

    bool launcher_update = launcher_update_due(app, *manifest);

    saved_copy.lang = app.saved.read([](const Saved& saved) { return saved.lang; });

    Verification verification;
    try {
        verification = verify_files(*manifest, saved_copy, app.game_dir, repair, events);
    } catch (const std::exception& error) {
        return fail(std::string("verification failed: ") + error.what());
    }

    SavedChanges found;
    for (auto& [key, record] : verification.confirmed) found.files[key] = std::move(record);
    // A file whose digest was just found wrong loses its record, so the update that follows
    // fetches it even when its size and time still match that record.
    for (const auto& key : verification.damaged) found.files[key] = std::nullopt;
    change_saved(app, std::move(found));
    save(app);

    Plan plan;
    plan.serial = manifest->serial;
    plan.get_files = verification.fetch.size();
    for (const auto& entry : verification.fetch) {
        plan.get_bytes += entry.s;
        // What chunk reuse would build on: any spelling of the file, of any content but empty.
        if (entry.s < common::chunk_index_threshold) continue;
        const auto installed = find_any_spelling(app.game_dir, entry.p);
        if (!installed) continue;
        const auto info = platform::file_info(*installed);
        if (info && info->size > 0) plan.reusable_bytes += entry.s;
    }
    plan.delete_files = verification.remove.size();
    plan.launcher_update = launcher_update;
    if (plan.get_files == 0 && plan.delete_files == 0 && !launcher_update) {
        auto preload = look_for_preload(app, *manifest, current->server);
        plan.preload = std::move(preload.status);
        plan.preload_ignored = std::move(preload.ignored);
    }
    return plan;
}

}  // namespace brelix::app
