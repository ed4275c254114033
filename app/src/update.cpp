#include "update.hpp"

#include "check.hpp"
#include "files.hpp"
#include "preload.hpp"
#include "ticker.hpp"
#include "transfers.hpp"

#include <brelix/digest.hpp>
#include <brelix/text.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

namespace brelix::app {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t save_every_files = 100;
constexpr std::uint64_t unsaved_bytes_per_saved_byte = 4;
// The bytes of one record of launcher.json when no save has told it yet: a path, a digest, a
// size and a time.
constexpr std::uint64_t typical_record_bytes = 128;
const std::string in_use_text = "in use: close the game and try again";

Status placing_failed(const platform::OsStatus& moved) {
    if (moved.kind() == platform::ErrorKind::access_denied) return fail(in_use_text);
    return fail("disk: " + moved.error());
}

// Moves `source` to `destination`, making the folders it needs. The rename is tried first: the
// folders are there for every file but the first of each, and a rename needs no look before it.
Status place_file(const fs::path& source, const fs::path& destination) {
    if (auto moved = platform::replace_file(source, destination); moved) {
        return {};
    } else if (moved.kind() != platform::ErrorKind::not_found || !destination.has_parent_path()) {
        return placing_failed(moved);
    }
    if (auto made = platform::make_folders(destination.parent_path()); !made) return fail("disk: " + made.error());
    if (auto moved = platform::replace_file(source, destination); !moved) return placing_failed(moved);
    return {};
}

// A folder stands where the file `p` must go (a build turned the folder into a file). It is
// removed, with the records of its files, when it holds nothing but empty folders and files the
// launcher installed that are still as their records say; otherwise nothing is touched and the
// answer names the path.
Status clear_folder_for_file(App& app, const std::string& p, const fs::path& folder) {
    struct Found {
        std::string key;
        std::uint64_t size;
        FileTime time;
    };
    const std::string refusal =
        "disk: " + common::quoted_form(p) + " is a folder holding files the launcher did not install";
    std::vector<Found> found;
    std::vector<fs::path> unread{folder};
    while (!unread.empty()) {
        const fs::path at = std::move(unread.back());
        unread.pop_back();
        auto entries = platform::list_folder(at);
        if (!entries) return fail("disk: " + entries.error());
        for (const platform::FolderEntry& entry : *entries) {
            const fs::path path = at / platform::utf8_path(entry.name);
            auto info = platform::link_info(path);
            if (!info) return fail("disk: " + info.error());
            if (info->type == platform::FileType::folder) {
                unread.push_back(path);
                continue;
            }
            if (info->type != platform::FileType::regular) return fail(refusal);
            const std::string relative = platform::generic_path_text(path.lexically_relative(app.game_dir));
            found.push_back({common::to_lower(relative), info->size, info->modified});
        }
    }
    const bool vouched = app.saved.read([&](const Saved& saved) {
        for (const Found& file : found) {
            auto record = saved.files.find(file.key);
            if (record == saved.files.end() || record->second.s != file.size || record->second.m != file.time)
                return false;
        }
        return true;
    });
    if (!vouched) return fail(refusal);
    if (auto removed = platform::remove_tree(folder); !removed) return fail("disk: " + removed.error());
    // No file under the folder is left, so no record under it can vouch for one.
    const std::string prefix = common::to_lower(p) + "/";
    SavedChanges dropped;
    app.saved.read([&](const Saved& saved) {
        const auto& files = saved.files;
        for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it)
            dropped.files.emplace(it->first, std::nullopt);
    });
    change_saved(app, std::move(dropped));
    return {};
}

// What bringing a run's paths to the manifest's spelling leaves to do: the other spellings to
// remove once an entry is installed, and the folder spellings to merge at the end.
struct Respelling {
    std::unordered_map<std::string, std::vector<std::string>> leftovers;  // key -> other spellings
    std::set<std::pair<std::string, std::string>> folders;                // (other spelling, manifest's)
};

// Removes the other spellings of an installed path. On a folder that tells no case apart the other
// spelling is the file itself: it is renamed to the manifest's spelling instead. Failures are left
// for the next check to find.
void remove_other_spellings(const App& app, const std::vector<std::string>& others, const fs::path& destination) {
    for (const auto& other : others) {
        const fs::path path = game_path(app, other);
        if (same_file(path, destination)) {
            (void)platform::replace_file(path, destination);
        } else {
            (void)platform::remove_file(path);
        }
    }
}

// What one update run shares between its groups and its progress ticker.
struct RunState {
    explicit RunState(const TransferTally& run_tally) : tally(run_tally) {}
    const TransferTally& tally;  // the network's bytes
    std::uint64_t total_bytes = 0;
    std::uint64_t total_files = 0;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> files{0};
    std::mutex current_lock;
    std::string current_file;

    void set_current(const std::string& file) {
        std::lock_guard lock(current_lock);
        current_file = file;
    }
    Progress snapshot() {
        std::lock_guard lock(current_lock);
        return Progress{"download",  bytes.load(), total_bytes,           files.load(),
                        total_files, current_file, tally.received.load(), std::nullopt};
    }
};

class Installer {
public:
    Installer(App& app, RunState& run, fs::path staging, const Respelling& respelling)
        : app_(app),
          run_(run),
          staging_(std::move(staging)),
          respelling_(respelling),
          saved_records_(app.saved.read([](const Saved& saved) { return saved.files.size(); })),
          saved_bytes_(launcher_json_bytes()) {}

    // Puts every entry of a finished group in its place, recording each one.
    Status install(const std::vector<common::FileEntry>& entries, const fs::path& part_file) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& entry = entries[i];
            const fs::path destination = game_path(app_, entry.p);
            fs::path source = part_file;
            if (i + 1 < entries.size()) {
                source = staging_ / (entry.h + "." + std::to_string(i) + ".copy");
                if (auto copied = copy_to_fresh_file(part_file, source); !copied)
                    return fail("disk: " + copied.error());
                run_.bytes += entry.s;
            }
            if (auto placed = place_over_anything(entry, source, destination); !placed) return placed;
            auto others = respelling_.leftovers.find(common::to_lower(entry.p));
            if (others != respelling_.leftovers.end()) remove_other_spellings(app_, others->second, destination);
            record(entry, destination);
        }
        return {};
    }

private:
    // place_file, and when a folder stands where the file must go (a build turned the folder into
    // a file) and refused the rename, clear_folder_for_file and a second try. The folder is looked
    // for only then, not before every file.
    Status place_over_anything(const common::FileEntry& entry, const fs::path& source, const fs::path& destination) {
        Status placed = place_file(source, destination);
        if (placed) return placed;
        const auto info = platform::link_info(destination);
        if (!info || info->type != platform::FileType::folder) return placed;
        if (auto cleared = clear_folder_for_file(app_, entry.p, destination); !cleared) return cleared;
        return place_file(source, destination);
    }

    void record(const common::FileEntry& entry, const fs::path& destination) {
        SavedChanges installed;
        installed.files.emplace(common::to_lower(entry.p), Rec{entry.h, entry.s, modified_time_ns(destination)});
        change_saved(app_, std::move(installed));
        ++run_.files;
        ++unsaved_files_;
        unsaved_bytes_ += entry.s;
        const auto now = std::chrono::steady_clock::now();
        const SaveProgress progress{.unsaved_files = unsaved_files_,
                                    .unsaved_bytes = unsaved_bytes_,
                                    .elapsed = now - last_save_,
                                    .saved_records = saved_records_,
                                    .saved_bytes = saved_bytes_};
        if (!update_save_due(progress, app_.update_save_interval)) return;
        save(app_);
        unsaved_files_ = 0;
        unsaved_bytes_ = 0;
        last_save_ = now;
        saved_records_ = app_.saved.read([](const Saved& saved) { return saved.files.size(); });
        saved_bytes_ = launcher_json_bytes();
    }

    [[nodiscard]] std::uint64_t launcher_json_bytes() const {
        const auto info = platform::file_info(app_.launcher_dir / "launcher.json");
        return info ? info->size : 0;
    }

    App& app_;
    RunState& run_;
    fs::path staging_;
    const Respelling& respelling_;
    std::uint64_t saved_records_;      // written by the last save (or held in memory at the start)
    std::uint64_t saved_bytes_;        // launcher.json's size after the last save (or at the start)
    std::uint64_t unsaved_files_ = 0;  // installed since the last save
    std::uint64_t unsaved_bytes_ = 0;
    std::chrono::steady_clock::time_point last_save_ = std::chrono::steady_clock::now();
};

// The manifest spellings of each lower-cased path, so a deletion finds the file on a folder
// that tells letter case apart.
std::unordered_multimap<std::string, std::string> spellings_of(const common::Manifest& manifest) {
    std::unordered_multimap<std::string, std::string> spellings;
    const auto add = [&](const common::FileEntry& entry) {
        auto key = common::to_lower(entry.p);
        auto [first, last] = spellings.equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (it->second == entry.p) return;
        }
        spellings.emplace(std::move(key), entry.p);
    };
    common::for_each_entry(manifest, add);
    return spellings;
}

Status delete_unwanted(App& app, const common::Manifest& manifest, const std::vector<std::string>& keys) {
    if (keys.empty()) return {};
    auto spellings = spellings_of(manifest);
    // The game folder may also hold a path under a spelling no manifest gives it.
    PathSpellings every_spelling;
    for (const auto& key : keys) every_spelling.emplace(key, std::string_view());
    std::unordered_multimap<std::string, std::string> others;
    for (auto& [key, on_disk] : other_spellings(app.game_dir, every_spelling)) {
        for (auto& spelling : on_disk) others.emplace(key, std::move(spelling));
    }
    for (const auto& key : keys) {
        auto [first, last] = spellings.equal_range(key);
        for (auto it = first; it != last; ++it) {
            auto removed = platform::remove_path(game_path(app, it->second));
            if (!removed && removed.kind() != platform::ErrorKind::not_found) return fail(in_use_text);
        }
        auto [other, other_last] = others.equal_range(key);
        for (; other != other_last; ++other) {
            const fs::path path = game_path(app, other->second);
            auto removed = platform::remove_file(path);
            if (!removed && removed.kind() != platform::ErrorKind::not_found) return fail(in_use_text);
            // A folder spelled otherwise that this emptied goes too, so that no second spelling is left.
            for (fs::path folder = path.parent_path();
                 folder != app.game_dir && platform::remove_empty_folder(folder).has_value();)
                folder = folder.parent_path();
        }
        SavedChanges deleted;
        deleted.files.emplace(key, std::nullopt);
        change_saved(app, std::move(deleted));
    }
    return {};
}

bool holds_content(const fs::path& path, const common::FileEntry& entry) {
    auto info = platform::link_info(path);
    if (!info || info->type != platform::FileType::regular || info->size != entry.s) return false;
    auto digest = platform::file_digest(path);
    return digest && *digest == entry.h;
}

// The folder spellings on the way to `other` that differ from the manifest's path `p`.
void note_folder_spellings(const std::string& other, const std::string& p, Respelling& respelling) {
    for (std::size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        if (other.compare(0, slash, p, 0, slash) != 0)
            respelling.folders.emplace(other.substr(0, slash), p.substr(0, slash));
    }
}

// A folder that the manifest itself spells in more than one way keeps each of those spellings:
// merging one into another would move files away from the paths the manifest names, and the next
// update would move them back.
void keep_manifest_folder_spellings(const common::Manifest& manifest, Respelling& respelling) {
    std::set<std::string> spelled;
    const auto add = [&](const common::FileEntry& entry) {
        for (auto slash = entry.p.find('/'); slash != std::string::npos; slash = entry.p.find('/', slash + 1))
            spelled.insert(entry.p.substr(0, slash));
    };
    common::for_each_entry(manifest, add);
    std::erase_if(respelling.folders, [&](const auto& folder) { return spelled.contains(folder.first); });
}

// Brings each fetched entry held under another spelling to the manifest's: a copy whose content
// is the entry's (any copy, for a once entry) is moved into place and recorded, so it is not
// downloaded; the other spellings are removed once the entry is in place. Answers the entries
// still to download.
std::vector<common::FileEntry> respell(App& app, std::vector<common::FileEntry> fetch, Respelling& respelling) {
    std::vector<std::string> keys;
    keys.reserve(fetch.size());
    for (const auto& entry : fetch) keys.push_back(common::to_lower(entry.p));
    PathSpellings manifest_spellings;
    for (std::size_t i = 0; i < fetch.size(); ++i) manifest_spellings.emplace(keys[i], fetch[i].p);
    DiskSpellings spellings = other_spellings(app.game_dir, manifest_spellings);
    if (spellings.empty()) return fetch;

    std::vector<common::FileEntry> download;
    for (std::size_t i = 0; i < fetch.size(); ++i) {
        const common::FileEntry& entry = fetch[i];
        auto found = spellings.find(keys[i]);
        std::vector<std::string> others;
        if (found != spellings.end()) others = std::move(found->second);
        if (others.empty()) {
            download.push_back(entry);
            continue;
        }
        for (const auto& other : others) note_folder_spellings(other, entry.p, respelling);
        const fs::path destination = game_path(app, entry.p);
        const auto info = platform::link_info(destination);
        const bool in_place = info && info->type == platform::FileType::regular &&
                              !(others.size() == 1 && same_file(game_path(app, others.front()), destination));
        bool settled = in_place && (entry.once || holds_content(destination, entry));
        for (std::size_t at = 0; !settled && at < others.size(); ++at) {
            const fs::path path = game_path(app, others[at]);
            if (entry.once ? !is_plain_file(path) : !holds_content(path, entry)) continue;
            if (!place_file(path, destination)) break;
            others.erase(others.begin() + static_cast<std::ptrdiff_t>(at));
            settled = true;
        }
        if (!settled) {
            respelling.leftovers[keys[i]] = std::move(others);
            download.push_back(entry);
            continue;
        }
        remove_other_spellings(app, others, destination);
        if (!entry.once) {  // a once entry's file is the player's to change; its record stays as it was
            SavedChanges moved;
            moved.files.emplace(keys[i], Rec{entry.h, entry.s, modified_time_ns(destination)});
            change_saved(app, std::move(moved));
        }
    }
    return download;
}

// Merges each other spelling of a folder into the manifest's: what it holds moves over unless the
// manifest's folder has something of that name in any case, and the folder goes once empty.
// Deepest first, so that an emptied inner folder no longer holds up its parent. Housekeeping:
// failures leave the folder for the next run.
void merge_folder_spellings(const App& app, const Respelling& respelling) {
    std::vector<std::pair<std::string, std::string>> folders(respelling.folders.begin(), respelling.folders.end());
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return std::count(a.first.begin(), a.first.end(), '/') > std::count(b.first.begin(), b.first.end(), '/');
    });
    for (const auto& [other, own] : folders) {
        const fs::path from = game_path(app, other), to = game_path(app, own);
        const auto kind = platform::link_info(from);
        if (!kind || kind->type != platform::FileType::folder) continue;
        if (same_file(from, to)) {
            (void)platform::replace_file(from, to);
            continue;
        }
        (void)platform::make_folders(to);
        auto present = platform::list_folder(to);
        auto moving = platform::list_folder(from);
        if (!present || !moving) continue;
        std::set<std::string> taken;
        for (const platform::FolderEntry& entry : *present) taken.insert(common::to_lower(entry.name));
        for (const platform::FolderEntry& entry : *moving) {
            const fs::path name = platform::utf8_path(entry.name);
            if (taken.insert(common::to_lower(entry.name)).second) (void)platform::replace_file(from / name, to / name);
        }
        (void)platform::remove_empty_folder(from);
    }
}

// A file the launcher left in the staging folder, named by the digest of the content it holds or
// builds: a part file ("<h>.part"), an assembly file ("<h>.chunked") or a copy ("<h>.<n>.copy").
struct Leftover {
    enum Kind { part, assembly, copy } kind = part;
    std::string digest;
    fs::path path;
    platform::FileInfo info;
};

bool is_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<Leftover> leftover_named(const fs::path& staging, const std::string& name) {
    if (name.size() <= 64 || name[64] != '.' || !is_digest(std::string_view(name).substr(0, 64))) return std::nullopt;
    const std::string_view rest = std::string_view(name).substr(65);
    Leftover leftover;
    if (rest == "part") {
        leftover.kind = Leftover::part;
    } else if (rest == "chunked") {
        leftover.kind = Leftover::assembly;
    } else if (rest.size() > 5 && rest.ends_with(".copy") &&
               std::all_of(rest.begin(), rest.end() - 5, [](char c) { return c >= '0' && c <= '9'; })) {
        leftover.kind = Leftover::copy;
    } else {
        return std::nullopt;
    }
    leftover.path = staging / name;
    auto info = platform::link_info(leftover.path);
    if (!info || info->type != platform::FileType::regular) return std::nullopt;
    leftover.digest = name.substr(0, 64);
    leftover.info = *info;
    return leftover;
}

// The groups of `fetch` (entries sharing a digest, in order) whose content the pre-load store
// holds, taken out of `fetch`.
std::vector<std::vector<common::FileEntry>> split_preloaded(const App& app, const PreloadStoreHold& hold,
                                                            std::vector<common::FileEntry>& fetch) {
    std::vector<std::vector<common::FileEntry>> groups;
    if (!hold.held()) return groups;
    std::unordered_map<std::string, std::size_t> group_of;
    std::vector<common::FileEntry> rest;
    for (auto& entry : fetch) {
        auto found = group_of.find(entry.h);
        if (found == group_of.end()) {
            if (!holds_preloaded(app, hold, entry.h, entry.s)) {
                rest.push_back(std::move(entry));
                continue;
            }
            found = group_of.emplace(entry.h, groups.size()).first;
            groups.emplace_back();
        }
        groups[found->second].push_back(std::move(entry));
    }
    fetch = std::move(rest);
    return groups;
}

// Installs each pre-loaded group from the store, checked against its signed entry first; a group
// whose copy fails the check goes back to `fetch`. Answers the failures of the installs.
std::vector<std::string> install_preloaded(App& app, const PreloadStoreHold& hold, const fs::path& staging,
                                           std::vector<std::vector<common::FileEntry>> groups, Installer& installer,
                                           RunState& run, std::vector<common::FileEntry>& fetch) {
    std::vector<std::string> failures;
    for (auto& group : groups) {
        run.set_current(group.front().p);
        auto taken = take_preloaded(app, hold, staging, group.front());
        if (!taken) {
            fetch.insert(fetch.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
            continue;
        }
        run.bytes += group.front().s;
        app.last_update.preloaded += group.front().s;
        if (auto installed = installer.install(group, *taken); !installed) failures.push_back(installed.error());
    }
    return failures;
}

}  // namespace

// Refuses, before anything is written, a run that cannot fit. What the run will hold at its peak:
// every fetched entry, once as its download and again as each copy, in whole blocks, less what the
// staging folder already holds of the content it continues: the assembly file where there is one
// (chunk reuse goes on with it, and a fallback to the whole download removes it first), otherwise
// the part file. The launcher's other leftovers (another build's part and assembly files, copies,
// a part file beside an assembly) are room it can free: when the run does not fit without them,
// they are removed, the least useful and the oldest first, until it does. A file system that
// cannot tell its room is not a reason to refuse.
Status check_room(const fs::path& game_dir, const fs::path& staging, const std::vector<common::FileEntry>& fetch,
                  const std::optional<std::unordered_set<std::string>>& staged) {
    if (fetch.empty()) return {};
    auto room = platform::disk_space(game_dir);
    if (!room) return {};
    const std::uint64_t block = room->block_size;
    const auto in_blocks = [block](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };

    std::uint64_t needed = 0;
    std::unordered_map<std::string, std::uint64_t> wanted;  // digest -> size
    for (const auto& entry : fetch) {
        needed += in_blocks(entry.s);
        wanted.try_emplace(entry.h, entry.s);
    }
    // The staging folder is looked at only where it names something: mostly it is empty or new.
    std::unordered_map<std::string, Leftover> continued;  // digest -> the file the run goes on with
    std::vector<Leftover> freeable;
    static const std::unordered_set<std::string> no_names;
    for (const std::string& name : staged ? *staged : no_names) {
        auto leftover = leftover_named(staging, name);
        if (!leftover) continue;
        const auto size = wanted.find(leftover->digest);
        const bool goes_on =
            size != wanted.end() && leftover->kind != Leftover::copy && leftover->info.size <= size->second;
        if (!goes_on) {
            freeable.push_back(std::move(*leftover));
            continue;
        }
        const auto [held, fresh] = continued.try_emplace(leftover->digest, *leftover);
        if (fresh) continue;
        if (leftover->kind == Leftover::assembly) std::swap(held->second, *leftover);
        freeable.push_back(std::move(*leftover));  // a part file beside an assembly
    }
    for (const auto& [digest, leftover] : continued) {
        needed -= std::min(leftover.info.allocated, in_blocks(wanted.at(digest)));
    }
    if (needed <= room->available) return {};

    std::uint64_t can_free = 0;
    for (const Leftover& leftover : freeable) can_free += leftover.info.allocated;
    if (needed > room->available + can_free) {
        return fail("disk: not enough space: " + common::byte_text(needed, common::Rounding::up) + " needed, " +
                    common::byte_text(room->available + can_free, common::Rounding::down) + " free");
    }
    // Another build's files first (nothing of this run uses them), then the part files beside an
    // assembly (a chunk source at most); the oldest first within each.
    const auto rank = [&wanted](const Leftover& leftover) { return wanted.contains(leftover.digest) ? 1 : 0; };
    std::sort(freeable.begin(), freeable.end(), [&rank](const Leftover& a, const Leftover& b) {
        return std::pair(rank(a), a.info.modified) < std::pair(rank(b), b.info.modified);
    });
    std::uint64_t available = room->available;
    for (const Leftover& leftover : freeable) {
        if (needed <= available) break;
        if (platform::remove_file(leftover.path)) available += leftover.info.allocated;
    }
    if (needed <= available) return {};
    return fail("disk: not enough space: " + common::byte_text(needed, common::Rounding::up) + " needed, " +
                common::byte_text(available, common::Rounding::down) + " free");
}

bool update_save_due(const SaveProgress& progress, std::chrono::nanoseconds interval) {
    const std::uint64_t record_bytes = progress.saved_records > 0 && progress.saved_bytes > 0
                                           ? progress.saved_bytes / progress.saved_records
                                           : typical_record_bytes;
    const std::uint64_t save_bytes = (progress.saved_records + progress.unsaved_files) * record_bytes;
    return progress.unsaved_files >= save_every_files && progress.elapsed >= interval &&
           progress.unsaved_bytes >= save_bytes * unsaved_bytes_per_saved_byte;
}

std::uint64_t saved_speed_limit(const App& app) {
    return app.saved.read([](const Saved& saved) { return saved.speed_limit; });
}

void set_speed_limit(App& app, std::uint64_t bytes_per_second) {
    change_saved(app, SavedChanges{.speed_limit = bytes_per_second});
    save(app);
    app.update_speed_limit = bytes_per_second;
}

Status update(App& app, const EventSink& events, std::optional<std::uint64_t> speed_limit) {
    auto busy = take_busy(app);
    if (!busy) return fail("busy");

    auto manifest = kept_manifest(app);
    if (!manifest) return fail("check first");
    // The kept manifest may have expired since the check that accepted it (or at a start that
    // restored it): nothing is installed from it then.
    if (auto fresh = common::check_expiry(*manifest, common::now_seconds()); !fresh) return fresh;
    const Saved saved = app.saved.copy();

    Verification verification;
    try {
        verification = verify_files(*manifest, saved, app.game_dir, false, events);
    } catch (const std::exception& error) {
        return fail(std::string("verification failed: ") + error.what());
    }

    if (auto deleted = delete_unwanted(app, *manifest, verification.remove); !deleted) return deleted;
    Respelling respelling;
    verification.fetch = respell(app, std::move(verification.fetch), respelling);
    keep_manifest_folder_spellings(*manifest, respelling);

    // What a pre-load fetched for this build is taken from its store instead of the network.
    const PreloadStoreHold preload_hold = hold_preload_store(app);
    auto preloaded = split_preloaded(app, preload_hold, verification.fetch);

    const fs::path staging = app.game_dir / ".brelix-tmp";
    const auto staged = names_in_folder(staging);
    if (auto room = check_room(app.game_dir, staging, verification.fetch, staged); !room) {
        save(app);  // the deletions and moves above stand
        return room;
    }

    if (auto made = platform::make_folders(staging); !made) return fail("disk: " + made.error());

    app.pause_update = false;  // a stop asked for already (brelixctl's Ctrl-C) still holds
    app.update_speed_limit = speed_limit ? *speed_limit : saved_speed_limit(app);
    app.last_update.reused = 0;
    app.last_update.shared = 0;
    app.last_update.fetched = 0;
    app.last_update.received = 0;
    app.last_update.preloaded = 0;
    RunState run(app.last_update);
    for (const auto& entry : verification.fetch) run.total_bytes += entry.s;
    run.total_files = verification.fetch.size();
    for (const auto& group : preloaded) {
        for (const auto& entry : group) run.total_bytes += entry.s;
        run.total_files += group.size();
    }

    app.log.write("update: " + std::to_string(run.total_files) + " files (" + std::to_string(run.total_bytes) +
                  " bytes) to install, " + std::to_string(verification.remove.size()) + " deleted");
    Installer installer(app, run, staging, respelling);
    const TransferRun transfers{app.http,
                                app.game_dir,
                                staging,
                                staged,
                                run.bytes,
                                app.last_update,
                                [&run](const std::string& p) { run.set_current(p); },
                                [&installer](const std::vector<common::FileEntry>& entries, const fs::path& file) {
                                    return installer.install(entries, file);
                                },
                                &app.update_speed_limit,
                                &app.pause_update,
                                &app.stop_update,
                                &app.log};
    Ticker ticker([&run, &events] {
        if (events) events(run.snapshot());
    });
    std::vector<std::string> failures;
    try {
        failures =
            install_preloaded(app, preload_hold, staging, std::move(preloaded), installer, run, verification.fetch);
        auto transferred = run_transfers(transfers, std::move(verification.fetch));
        failures.insert(failures.end(), transferred.begin(), transferred.end());
    } catch (const std::exception& failure) {
        failures.push_back(std::string("internal error: ") + failure.what());
    }
    ticker.stop();
    merge_folder_spellings(app, respelling);

    if (failures.empty()) change_saved(app, SavedChanges{.serial = manifest->serial});
    save(app);
    if (!failures.empty()) return fail(failures.front());

    (void)platform::remove_tree(staging);  // a leftover staging folder is emptied by the next good run
    settle_preload_store(app, preload_hold, manifest->serial);
    if (events) {
        Progress done{"done",
                      run.total_bytes,
                      run.total_bytes,
                      run.total_files,
                      run.total_files,
                      "",
                      app.last_update.fetched.load(),
                      app.last_update.reused.load()};
        if (app.last_update.preloaded != 0) done.preloaded = app.last_update.preloaded.load();
        events(done);
    }
    return {};
}

Status self_update(App& app) {
    auto busy = take_busy(app);
    if (!busy) return fail("busy");

    std::optional<common::Launcher> launcher;
    auto manifest = kept_manifest(app);
    if (manifest) launcher = manifest->launcher;
    if (!launcher) return fail("no launcher update");
    if (auto fresh = common::check_expiry(*manifest, common::now_seconds()); !fresh) return fresh;
    if (!app.launcher_exe) return fail(platform::kind_text(platform::ErrorKind::not_found));
    const fs::path exe = *app.launcher_exe;

    app.log.write("self-update: fetching the published build " + launcher->h + " (" + std::to_string(launcher->s) +
                  " bytes)");
    std::atomic<std::uint64_t> bytes{0};
    common::FileEntry wanted{"launcher", launcher->h, launcher->s, false};
    auto part_file = download_object(app.http, app.launcher_dir, wanted, bytes, saved_speed_limit(app));
    if (!part_file) return fail(part_file.error());
    // The new build arrives as plain data: it must be runnable, by everyone who could run the old
    // one, before it takes the old one's place.
    if (auto runnable = platform::copy_permissions(exe, *part_file); !runnable)
        return fail("disk: " + runnable.error());

    const fs::path previous = with_old_extension(exe);
    (void)platform::remove_file(previous);  // a leftover of an earlier update; the rename below says if it stayed
    if (auto moved = platform::replace_file(exe, previous); !moved) return fail("disk: " + moved.error());
    if (auto placed = platform::replace_file(*part_file, exe); !placed) {
        (void)platform::replace_file(previous, exe);  // best effort: the running build goes back
        return fail("disk: " + placed.error());
    }
    app.log.write("self-update: the new build is in place");
    if (app.restart_after_self_update) {
        app.log.write("self-update: starting the new build");
        app.log.flush();  // the window ends as soon as it has started
        if (auto started = platform::spawn(exe, app.launcher_dir); !started) {
            // A build that cannot start would not start next time either: the running one, which
            // can, goes back to its place (best effort) and the next self-update fetches anew.
            (void)platform::replace_file(previous, exe);
            return fail(started.error());
        }
        if (app.request_exit) app.request_exit(0);
    }
    return {};
}

}  // namespace brelix::app
